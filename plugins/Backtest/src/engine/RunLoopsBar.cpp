/*
 * Entry point and step rules for feeding appended quotation rows to the engine. The append helper
 * marks the engine running and picks a snapshot or bar handler. For bars, the row loop drives a
 * step object that gathers rows from the state's first index and hands them to the feed when the
 * minute is complete, the time changes or the day changes. The cursor's last row day and the
 * clock's last message time carry over from row to row, so they are updated only after a row's
 * checks are done.
 */
#include <cstring>

#include "engine/RunLoops.h"
#include "krv/exceptions.h"
#include "krv/type_traits.h"

namespace krv {
namespace BacktestPlugin {

using namespace loops;

void BacktestEngine::appendQuotationMsgHelper(Heap* heap, const TableSP& table, int& cachedRows) {
    // The destructor resets the flag when a handler throws too; trade-detail rows are batched only
    // while it is set.
    struct Running {
        BacktestEngine& engine;
        explicit Running(BacktestEngine& e) : engine(e) { engine.setIsRunning(true); }
        ~Running() { engine.setIsRunning(false); }
    } running(*this);
    callbackHeap_ = heap;
    const int dataType = config_.dataType;
    if (isSnapshot(dataType)) {
        if (cursor().snapshotMode().callbackForSnapshot == 2)
            handleSnapshotQuotationFrequencyMsg(heap, table, cachedRows);
        else
            handleSnapshotQuotationMsg(heap, table, cachedRows);
    } else {
        handleMinuteAndDayQuotationMsg(heap, table, cachedRows);
    }
}

void BacktestEngine::handleMinuteAndDayQuotationMsg(Heap* heap, const TableSP& table, int& cachedRows) {
    // Minute and day bars: the rows of one timestamp form a step; with a
    // universe, minute rows are handed on as soon as every symbol of the
    // universe has delivered its bar.
    struct BarStep : LoopStep</*Bar=*/true> {
        BacktestEngine& engine;
        Heap* heap;
        const TableSP& table;
        const KindRules& rule;
        const bool trackSymbols;
        // The rule flags every row reads, kept by value.
        const bool tradeDateWindow = rule.tradeDateWindow;
        const bool accountHooks = rule.accountHooks;
        // With a universe of 3 and its bars in rows 0 to 2, row 3 finds three symbols and hands on
        // rows before 3.
        void rowStart(AppendState& state, int r) {
            // Every symbol of the universe has delivered its bar of this minute.
            if (trackSymbols && engine.cursor().barSymbols().size() >= engine.universe_.size())
                feedOf(engine, "updateBarQuotation").updateBarQuotation(heap, table, state.firstIdx, r, false);
        }
        void end(int& first, int last) { feedOf(engine, "updateBarQuotation").updateBarQuotation(heap, table, first, last, false); }
        RowDay day(const AppendState& state, int i, long long time) const {
            return rowDay(state, i, time, tradeDateWindow);
        }
        bool isNewDay(int date) const { return date != engine.cursor().lastRowDay(); }
        void newDay(AppendState& state, int r, int date, long long time) {
            if (date < engine.cursor().lastRowDay())
                throw RuntimeException("[PLUGIN::BACKTEST] The dates of quotation must be increasive.");
            // Zero means no row has been seen yet, so there is nothing to settle. Otherwise the
            // old day's pending bars go out before its settlement.
            if (engine.cursor().lastRowDay() != 0) {
                feedOf(engine, "updateBarQuotation").updateBarQuotation(heap, table, state.firstIdx, r, false);
                settleDay(engine, heap, state, date);
            }
            if (rule.calendarCatchUp && engine.clock().tradeDate() == 0) checkFirstCalendarDay(engine, date);
            openDay(engine, heap, state, date, time, 0);
            if (rule.refreshReferenceEveryBarDay || (rule.refreshReferenceOnChangeBar && engine.referenceDataChanged()))
                refreshReference(engine, date);
        }
        // A last time of zero marks the first row, which has no earlier step to hand on.
        void timeChange(AppendState& state, int r, long long time) {
            if (engine.clock().lastMsgTime() != 0 && engine.clock().lastMsgTime() != time)
                feedOf(engine, "updateBarQuotation").updateBarQuotation(heap, table, state.firstIdx, r, false);
        }
        void rowEnd(AppendState& state, int i, int date, long long time) {
            engine.clock().lastMsgTime() = time;
            if (accountHooks) engine.updateAccountLastMsgTime(time);
            engine.cursor().lastRowDay() = date;
            advanceTradeTime(engine, state, time);
            // Only members of the universe count towards a complete minute.
            if (trackSymbols) {
                std::string text(state.symbols[i]);
                if (engine.universe_.count(text) != 0) engine.cursor().barSymbols().insert(std::move(text));
            }
        }
    };
    AppendState state;
    prepareAppend(*this, heap, table, state);
    // An empty universe must not track symbols: zero delivered would already equal its size, and
    // every row would trigger a hand-over.
    BarStep step{{}, *this, heap, table, rules(), config_.dataType == DATA_MINUTE_BAR && !universe_.empty()};
    runRows(*this, heap, table, cachedRows, state, step);
}

}  // namespace BacktestPlugin
}  // namespace krv
