/*
 * Drives a backtest over one appended table of snapshot quotations and holds the set-up and
 * day-change steps such a loop calls. An append first has its table checked and its columns mapped
 * into an AppendState; a step object then says what runRows does at a new day, a new timestamp and
 * the end of a row. Rows wait as the range from firstIdx up to, but not including, the current row
 * until a step hands them to the quotation feed. The engine's cursor and clock carry the last day,
 * last time and calendar position from row to row, so the steps read them before rowEnd moves them
 * on. At the end of the table the rows still waiting are handed on as untriggered and recorded in
 * the tail tables.
 */
#include "engine/RunLoops.h"

#include <cstring>

#include "core/AccountPolicy.h"
#include "core/CreditInterest.h"
#include "core/DailyReferenceData.h"
#include "core/StockDividends.h"
#include "feed/TickQuotations.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/temporal.h"
#include "krv/type_traits.h"
#include "krv/util.h"
#include "util/SymbolFilters.h"
#include "util/TableHelpers.h"

namespace krv {
namespace BacktestPlugin {
namespace loops {

namespace {

// Goes through requireCapability, so an engine without this component refuses under the operation
// name given here.
StockDividends& stockDividends(BacktestEngine& engine) {
    return requireCapability(engine.capabilities().stockDividends, "handleStockDiviend");
}

DailyReferenceData& dailyReference(BacktestEngine& engine) {
    return requireCapability(engine.capabilities().dailyReference, "updateAllDatesSecurityReferenceData");
}

}  // namespace

// The order matters: the table is checked before it becomes the feed's data source, and the column
// map is parsed while the findings of that check still stand.
void prepareAppend(BacktestEngine& engine, Heap* heap, const TableSP& table, AppendState& state) {
    const BacktestConfig& config = engine.config();
    const bool byName = accountRules(config).quotationColumnsByName;
    state.columns = splitTableCols(table);
    // The columns the row check finds without nulls are noted for the
    // binding of this table, and for nothing after it.
    QuotationBuffer& buffer = engine.cursor().quotationBuffer();
    // The guard needs a name to live until the function returns. It then covers
    // parseQuotationColMap below, and it also clears the noted columns when a step in between
    // throws.
    const auto forget = onExit([&buffer] { buffer.forgetCheckedColumns(); });
    buffer.checkQuotationValid(table, false, byName, true, true);
    // The tail's empty tables are made once, at the first append.
    if (engine.cursor().tail().quotation.isNull()) engine.initQuotationTail(engine.cursor().tail(), getEmptyQuotationSchema(table));
    feedOf(engine, "setDataSource").setDataSource(heap, table);
    state.finalizeArgs = {engine.callbacks().contextDict()};
    // The context entries are looked up once per append and kept in the state, so the day and time
    // steps can pass them on without a lookup by name for each row.
    state.tradeDateValue = engine.callbacks().contextDict()->getMember(new String("tradeDate"));
    state.tradeTimeValue = engine.callbacks().contextDict()->getMember(new String("tradeTime"));
    state.barTimeValue = engine.callbacks().contextDict()->getMember(new String("barTime"));
    state.colMap = parseQuotationColMap(state.columns, config.strategy, engine.cursor().quotationBuffer(), byName,
                                        isSnapshot(config.dataType), isBar(config.dataType),
                                        isTick(config.dataType), config.bondMarket);
    // The row count comes from the first column; a table without columns gives 0, and runRows then
    // reads no chunk.
    state.rowCount = state.columns.empty() ? 0 : static_cast<int>(state.columns[0]->size());
    state.firstIdx = 0;
    // The value -1 means that no end of the waiting rows is fixed yet; endMarker and
    // handleUntriggeredQuotation then choose one themselves.
    state.lastIdx = -1;
}

// The pointers left in the state belong to this chunk alone, because the next call reuses the same
// scratch buffers. They are indexed from 0 within the chunk, while firstIdx and lastIdx count rows
// of the whole table.
void readChunk(BacktestEngine& engine, AppendState& state, int start) {
    BacktestBuffers& buffers = engine.cursor().buffers();
    state.chunkStart = start;
    // The last chunk may be shorter: if the batch were 1000 rows, a table of 2500 would give 500
    // at start 2000.
    state.chunkLength = std::min(BACKTEST_BATCH, state.rowCount - start);
    auto* symbols = static_cast<Vector*>(state.colMap.symbolCol.get());
    auto* times = static_cast<Vector*>(state.colMap.timeCol.get());
    state.symbols = symbols->getStringConst(start, state.chunkLength, buffers.syms);
    state.times = times->getLongConst(start, state.chunkLength, buffers.times);
    // Null dates tell rowDay to take the day from the row time, so a pointer from an earlier chunk
    // must not remain.
    state.dates = nullptr;
    if (!state.colMap.tradingDayCol.isNull()) {
        auto* dates = static_cast<Vector*>(state.colMap.tradingDayCol.get());
        state.dates = dates->getIntConst(start, state.chunkLength, buffers.dates);
    }
}

void checkFirstCalendarDay(BacktestEngine& engine, int date) {
    if (engine.cursor().tradingCalendar().isNull() || engine.cursor().tradingCalendar()->size() == 0)
        throw RuntimeException("[PLUGIN::BACKTEST] The num of trade days can't be zero");
    // The calendar index moves past the first day here, before the comparison, so the walk in
    // settleDay begins with the second trading day.
    int first = engine.cursor().tradingCalendar()->getInt(engine.cursor().calendarIndex()++);
    if (first != date)
        throw RuntimeException(
            "[PLUGIN::BACKTEST] The date of first quotation should be the same with first trade date, can't be "
            "empty.");
}

// On return the old day is settled, but the clock's trade date is not yet `date`: openDay sets it
// and needs the earlier value for the dividends.
void settleDay(BacktestEngine& engine, Heap* heap, AppendState& state, int date) {
    if (!engine.rules().calendarCatchUp) {
        daysOf(engine, "handleAfterTrade").handleAfterTrade(heap, false);
        daysOf(engine, "updateAllDates").updateAllDates(date);
        return;
    }
    // Every trading day of the calendar up to `date` is opened and settled in
    // order; the daily interest runs once per calendar day in between. A date
    // the remaining calendar does not hold fails before any day is walked.
    const int length = engine.cursor().tradingCalendar().isNull() ? 0 : static_cast<int>(engine.cursor().tradingCalendar()->size());
    bool found = false;
    // The search uses its own counter and leaves calendarIndex alone, so a refused date does not
    // move the calendar position.
    for (int i = engine.cursor().calendarIndex(); i < length && !found; ++i) found = engine.cursor().tradingCalendar()->getInt(i) == date;
    if (!found) throw RuntimeException("[PLUGIN::BACKTEST] Invalid trade date: " + Date(date).getString() + ".");
    while (engine.cursor().calendarIndex() < length) {
        int day = engine.cursor().tradingCalendar()->getInt(engine.cursor().calendarIndex()++);
        daysOf(engine, "handleAfterTrade").handleAfterTrade(heap, false);
        daysOf(engine, "updateAllDates").updateAllDates(day);
        // Covers the days strictly between the clock's trade date and `day`. With 100 and 103 it
        // runs for 101 and 102; with two consecutive days it does not run.
        for (int i = engine.clock().tradeDate() + 1; i < day; ++i)
            requireCapability(engine.capabilities().creditInterest, "updateInterestAndFee").updateInterestAndFee();
        // The target day leaves here, after its interest but before it is opened, because the
        // caller opens it through openDay with the real row time. Going on would run its dividends
        // and beforeTrade twice.
        if (day == date) return;
        const int previous = engine.clock().tradeDate();
        engine.clock().tradeDate() = day;
        // A walked day changes the trading date too: its corporate actions run.
        if (!engine.config().stockDividend.isNull()) stockDividends(engine).handleStockDiviend(previous);
        engine.setTradeDate(day, state.tradeDateValue);
        // A walked day has no quotation row, so 0 stands in for the time that openDay would pass.
        engine.beforeTrade(heap, day, 0);
        dailyReference(engine).updateAllDatesSecurityReferenceData(day);
    }
}

void openDay(BacktestEngine& engine, Heap* heap, AppendState& state, int date, long long time,
             long long beforeTradeTime) {
    // Must be read before the next line overwrites it: the dividend step needs the trade date
    // being left.
    const int previous = engine.clock().tradeDate();
    engine.clock().tradeDate() = date;
    if (engine.rules().accountHooks) engine.updateAccountDate(date);
    engine.initBottomPositionHelper(heap);
    if (!engine.config().stockDividend.isNull()) stockDividends(engine).handleStockDiviend(previous);
    engine.setTradeDate(date, state.tradeDateValue);
    engine.setTradeTime(time, state.tradeTimeValue);
    // Records that the context already holds this time, so advanceTradeTime at the end of the same
    // row checks the stop flag instead of writing the time again.
    state.writtenTime = time;
    engine.beforeTrade(heap, date, beforeTradeTime);
}

void refreshReference(BacktestEngine& engine, int date) {
    dailyReference(engine).updateAllDatesSecurityReferenceData(date);
    // The mark is cleared after the update, so an update that throws leaves it set.
    engine.setReferenceDataChanged(false);
}

}  // namespace loops

using namespace loops;

namespace {

// The end of the period of `frequency` that holds `time`.
long long periodEnd(long long time, long long frequency) { return time - time % frequency + frequency; }

}  // namespace

// Deals with a row that is not to be handled and returns true in both cases; in runRows a true
// result from the time check skips the rest of the row. Rows before the start time are dropped
// from the waiting range. The first skipped row at or after the start time fixes its end: if rows
// 5 and 6 are skipped so, lastIdx stays 5.
bool BacktestEngine::skipQuotationTime(int row, long long time, int& firstIdx, int& lastIdx, int cachedRows) {
    if (time < clock().startTime()) {
        firstIdx = row + 1;
        // Rows dropped here are never flushed, so when the dropped row is the last cached one the
        // next rows are fetched from this place.
        if (row + 1 == cachedRows) feedOf(*this, "cacheDataFromSource").cacheDataFromSource();
    } else if (lastIdx == -1) {
        lastIdx = row;
    }
    return true;
}

void BacktestEngine::handleSnapshotQuotationMsg(Heap* heap, const TableSP& table, int& cachedRows) {
    // callbackForSnapshot 0 and 1: the rows of one timestamp form a batch; in
    // mode 1 a batch past the end of a frequency period also closes that bar.
    struct SnapshotStep : LoopStep<> {
        // The fields up to `frequency` are filled by position where the step is built, and the
        // flags after them are read from `rule`. Their order is therefore part of the contract:
        // `rule` must stay ahead of the flags.
        BacktestEngine& engine;
        Heap* heap;
        const KindRules& rule;
        const bool barMode;
        const long long frequency;
        // The rule flags every row reads, kept by value.
        const bool tradeDateWindow = rule.tradeDateWindow;
        const bool marginStep = rule.marginStep;
        const bool accountHooks = rule.accountHooks;
        void end(int& first, int last) { feedOf(engine, "updateSnapshotQuotation").updateSnapshotQuotation(heap, first, last, 0, true, false, 0); }
        RowDay day(const AppendState& state, int i, long long time) const {
            return rowDay(state, i, time, tradeDateWindow);
        }
        // Compares with the last handled row, which rowEnd records, so a row skipped by the time
        // check does not start a day.
        bool isNewDay(int date) const { return date != engine.cursor().lastRowDay(); }
        void newDay(AppendState& state, int r, int date, long long time) {
            // A last day of 0 means no row has been handled yet, so there is nothing to flush or
            // settle. Otherwise the waiting rows go out first, since they belong to the day that
            // settleDay is about to close.
            if (engine.cursor().lastRowDay() != 0) {
                feedOf(engine, "updateSnapshotQuotation").updateSnapshotQuotation(heap, state.firstIdx, r, time, false, false, 0);
                settleDay(engine, heap, state, date);
            }
            // A trade date of 0 marks the first day of the run; later days find their calendar
            // entry in settleDay.
            if (rule.calendarCatchUp && engine.clock().tradeDate() == 0) checkFirstCalendarDay(engine, date);
            openDay(engine, heap, state, date, time, time);
            if (engine.referenceDataChanged() || rule.refreshReferenceEveryDay) refreshReference(engine, date);
        }
        // Runs before rowEnd, so lastMsgTime is still the time of the previous row. When the time
        // differs, the rows before `r` form a complete batch and are handed on; row `r` itself
        // waits for the next change.
        void timeChange(AppendState& state, int r, long long time) {
            SnapshotMode& mode = engine.cursor().snapshotMode();
            bool barEnd = false;
            long long barTime = 0;
            if (barMode) {
                // A time on a boundary gets the following end. With a frequency of 60000, both
                // 34200000 and 34205000 give 34260000.
                if (mode.nextBarTime == 0) mode.nextBarTime = periodEnd(time, frequency);
                // The test is strict, so a row exactly at the period end still belongs to that
                // bar. With an end of 34260000, a row at 34263000 closes the bar and moves the end
                // to 34320000.
                if (time > mode.nextBarTime) {
                    barTime = mode.nextBarTime;
                    barEnd = true;
                    engine.setBarTime(barTime, state.barTimeValue);
                    // The new end is computed from the row time, not by adding one frequency, so
                    // periods without rows are passed over and produce no bar of their own.
                    mode.nextBarTime = periodEnd(time, frequency);
                }
            }
            if (engine.clock().lastMsgTime() != 0 && engine.clock().lastMsgTime() != time)
                feedOf(engine, "updateSnapshotQuotation").updateSnapshotQuotation(heap, state.firstIdx, r, time, barEnd, false, barTime);
        }
        void rowEnd(AppendState& state, int /*i*/, int date, long long time) {
            if (marginStep) engine.computeMaxMarginRatioOnFrequency(time);
            // Set only after the day and time steps, which compare against the previous row;
            // runRows also uses it to refuse a time that runs backwards.
            engine.clock().lastMsgTime() = time;
            if (accountHooks) engine.updateAccountLastMsgTime(time);
            engine.cursor().lastRowDay() = date;
            advanceTradeTime(engine, state, time);
        }
    };
    AppendState state;
    prepareAppend(*this, heap, table, state);
    // The empty braces are for the LoopStep base; the other values follow the order in which the
    // fields are declared.
    SnapshotStep step{{}, *this, heap, rules(), cursor().snapshotMode().callbackForSnapshot == 1, cursor().snapshotMode().frequency};
    runRows(*this, heap, table, cachedRows, state, step);
}

void BacktestEngine::handleSnapshotQuotationFrequencyMsg(Heap* heap, const TableSP& table, int& cachedRows) {
    // callbackForSnapshot 2: the rows are handed on once per frequency period.
    struct FrequencyStep : LoopStep<> {
        BacktestEngine& engine;
        Heap* heap;
        const KindRules& rule;
        const long long frequency;
        // The rule flags every row reads, kept by value.
        const bool tradeDateWindow = rule.tradeDateWindowFrequency;
        const bool marginStep = rule.marginStepFrequency;
        const bool accountHooks = rule.accountHooks;
        // Unlike the step for modes 0 and 1, the rows before the END marker go out here with the
        // fifth argument false.
        void end(int& first, int last) { feedOf(engine, "updateSnapshotQuotation").updateSnapshotQuotation(heap, first, last, 0, false, false, 0); }
        RowDay day(const AppendState& state, int i, long long time) const {
            return rowDay(state, i, time, tradeDateWindow);
        }
        bool isNewDay(int date) const { return date != engine.cursor().lastRowDay(); }
        void newDay(AppendState& state, int /*r*/, int date, long long time) {
            if (engine.cursor().lastRowDay() != 0) {
                daysOf(engine, "handleAfterTrade").handleAfterTrade(heap, false);
                // The dates move straight to the day of the row; calendarCatchUp is not consulted
                // in this mode.
                daysOf(engine, "updateAllDates").updateAllDates(date);
            }
            openDay(engine, heap, state, date, time, time);
            if (engine.referenceDataChanged()) refreshReference(engine, date);
        }
        // A change of timestamp alone hands nothing on: rows gather until one lies past the period
        // end. With an end of 34260000, rows at 34210000, 34230000 and 34260000 go out together
        // when 34263000 arrives, under the bar time 34260000.
        void timeChange(AppendState& state, int r, long long time) {
            SnapshotMode& mode = engine.cursor().snapshotMode();
            if (mode.nextBarTime == 0) mode.nextBarTime = periodEnd(time, frequency);
            if (time > mode.nextBarTime) {
                const long long barTime = mode.nextBarTime;
                // The context receives the bar time before the rows are handed on, so it is in
                // place during the update.
                engine.setBarTime(barTime, state.barTimeValue);
                mode.nextBarTime = periodEnd(time, frequency);
                feedOf(engine, "updateSnapshotQuotation").updateSnapshotQuotation(heap, state.firstIdx, r, time, false, false, barTime);
            }
        }
        void rowEnd(AppendState& state, int /*i*/, int date, long long time) {
            if (marginStep) engine.computeMaxMarginRatioOnFrequency(time);
            engine.cursor().lastRowDay() = date;
            engine.clock().lastMsgTime() = time;
            if (accountHooks) engine.updateAccountLastMsgTime(time);
            advanceTradeTime(engine, state, time);
        }
    };
    AppendState state;
    prepareAppend(*this, heap, table, state);
    FrequencyStep step{{}, *this, heap, rules(), cursor().snapshotMode().frequency};
    runRows(*this, heap, table, cachedRows, state, step);
}

void BacktestEngine::handleUntriggeredQuotation(Heap* heap, const TableSP& table, int first, int last, int rowCount,
                                                bool isBar, bool isTick) {
    // The end is exclusive: the first row skipped at or after the start time if there was one,
    // otherwise the row count. When it equals `first`, nothing is waiting.
    const int end = last != -1 ? last : rowCount;
    if (end != first) {
        // The feed is given a copy, so `first` keeps its value for recordLastAppendMsg below,
        // which must record the same range.
        int from = first;
        if (isTick)
            requireCapability(capabilities().tickQuotations, "updateTickQuotation")
                .updateTickQuotation(heap, false, table, from, end, 0, true);
        else if (isBar)
            feedOf(*this, "updateBarQuotation").updateBarQuotation(heap, table, from, end, true);
        else
            feedOf(*this, "updateSnapshotQuotation").updateSnapshotQuotation(heap, from, end, 0, false, true, 0);
    }
    // The tail is recorded from `table` before the feed lets go of its source.
    recordLastAppendMsg(table, first, end);
    feedOf(*this, "clearDataSource").clearDataSource();
}

// Keeps the rows from `first` up to `end` that pass the universe, together with the matching
// indicator input. The row selections are cleared first because they hold row numbers of one table
// and mean nothing for another.
void BacktestEngine::recordLastAppendMsg(const TableSP& table, int first, int end) {
    const int dataType = config_.dataType;
    if (end > first) {
        cursor().tickIndex().clear();
        cursor().selectedRows()->clear();
        ConstantSP symbols = table->getColumn(0);
        // An empty universe lets every symbol through.
        auto passes = [&](int row) { return universe_.empty() || universe_.count(symbols->getString(row)) != 0; };
        if (isTick(dataType)) {
            ConstantSP sourceTypes = table->getColumn(cursor().quotationBuffer().sourceTypeIdx);
            std::vector<int> entrust, trade, snapshot;
            for (int row = first; row < end; ++row) {
                if (!passes(row)) continue;
                // Source type 0 goes to entrust, 1 to trade and every other value to snapshot.
                // Rows 10 to 13 with types 0, 1, 0, 2 give entrust 10 and 12, trade 11 and
                // snapshot 13.
                const int sourceType = sourceTypes->getInt(row);
                (sourceType == 0 ? entrust : sourceType == 1 ? trade : snapshot).push_back(row);
            }
            // The row numbers are stored even when `kept` is false; the flag decides only whether
            // the rows also enter the tail table. An empty pick changes neither, and the first
            // non-empty one creates the tail table.
            auto keep = [&](TableSP& tailTable, const VectorSP& rows, const std::vector<int>& picked, bool kept) {
                if (picked.empty()) return;
                rows->appendInt(picked.data(), static_cast<int>(picked.size()));
                if (!kept) return;
                TableSP view = new SubTable(table, rows);
                if (tailTable.isNull())
                    tailTable = view->getValue().staticCast<Table>();
                else
                    appendTable(tailTable, view);
            };
            keep(cursor().tickIndex().lastEntrustTb, cursor().tickIndex().entrustRows, entrust, true);
            keep(cursor().tickIndex().lastTradeTb, cursor().tickIndex().tradeRows, trade, true);
            keep(cursor().tickIndex().lastSnapshotTb, cursor().tickIndex().snapshotRows, snapshot, dataType == DATA_TICK_SNAPSHOT);
            // Must follow the three picks: it is passed no rows, and the selections of this table
            // are complete in tickIndex only now.
            appendAllComputationLastTb();
        } else {
            std::vector<int> picked;
            picked.reserve(end - first);
            for (int row = first; row < end; ++row)
                if (passes(row)) picked.push_back(row);
            if (!picked.empty()) {
                cursor().selectedRows()->appendInt(picked.data(), static_cast<int>(picked.size()));
                appendTable(cursor().tail().quotation, new SubTable(table, cursor().selectedRows()));
            }
            // The list holds pointers so that the changes land in the engine's own records. This
            // part also runs when no row passed, with an empty selection.
            for (IndicatorEngine* record : {&indicatorInfo().snapshotEngine, &indicatorInfo().klineEngine}) {
                IndicatorComputation& computation = record->computation;
                if (!computation.subscribed) continue;
                resetIndicatorComputeTb(computation, cursor().selectedRows());
                if (computation.lastTb.isNull())
                    computation.lastTb = computation.computeTb->getValue().staticCast<Table>();
                else
                    appendTable(computation.lastTb, computation.computeTb);
            }
        }
    }
    // Stands outside the range test above, so the first rows of the noted bars are saved even when
    // no quotation row is waiting. They are copied out before the map is cleared, as they number
    // rows of this table.
    if (!cursor().snapshotMode().barIdx.empty()) {
        std::vector<int> firstRows;
        for (const auto& entry : cursor().snapshotMode().barIdx) firstRows.push_back(static_cast<int>(entry.second.firstRow));
        cursor().snapshotMode().barIdx.clear();
        VectorSP rows = Util::createIndexVector(0, 0);
        rows->appendInt(firstRows.data(), static_cast<int>(firstRows.size()));
        appendTable(cursor().tail().indicator, new SubTable(table, rows));
    }
}

void BacktestEngine::appendComputationLastTb(IndicatorComputation& computation, bool second) {
    if (!computation.subscribed) return;
    resetTickIndicatorComputeTb(computation, second);
    // A reference, so the assignment below stores the new table in the computation itself.
    // `second` chooses between the two tables a computation can keep.
    TableSP& kept = second ? computation.tradeLastTb : computation.lastTb;
    if (kept.isNull())
        kept = computation.computeTb->getValue().staticCast<Table>();
    else
        appendTable(kept, computation.computeTb);
}

void BacktestEngine::appendAllComputationLastTb() {
    for (IndicatorEngine* record : {&indicatorInfo().snapshotEngine, &indicatorInfo().entrustEngine,
                                    &indicatorInfo().tradeEngine, &indicatorInfo().tickEngine})
        appendComputationLastTb(record->computation, false);
    // The tick engine is the one record filled twice: the loop fills its lastTb and this call its
    // tradeLastTb.
    appendComputationLastTb(indicatorInfo().tickEngine.computation, true);
}

// Ends a run without an END row: the same sequence as endMarker, but with no rows to flush. The
// last day is settled before finalize runs.
void BacktestEngine::appendEndMarker(Heap* heap) {
    setEnd(false, "");
    daysOf(*this, "handleAfterTrade").handleAfterTrade(heap, false);
    std::vector<ConstantSP> args{callbacks().contextDict()};
    finalize(heap, args);
}

}  // namespace BacktestPlugin
}  // namespace krv
