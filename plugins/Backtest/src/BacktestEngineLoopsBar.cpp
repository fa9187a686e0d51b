#include <cstring>

#include "BacktestEngineLoops.h"
#include "krv/exceptions.h"
#include "krv/type_traits.h"

namespace krv {
namespace BacktestPlugin {

using namespace loops;

void BacktestEngine::appendQuotationMsgHelper(Heap* heap, const TableSP& table, int& cachedRows) {
    struct Running {
        BacktestEngine& engine;
        explicit Running(BacktestEngine& e) : engine(e) { engine.setIsRunning(true); }
        ~Running() { engine.setIsRunning(false); }
    } running(*this);
    callbackHeap = heap;
    const int dataType = config_.dataType;
    if (isSnapshot(dataType)) {
        if (snapshotMode.callbackForSnapshot == 2)
            handleSnapshotQuotationFrequencyMsg(heap, table, cachedRows);
        else
            handleSnapshotQuotationMsg(heap, table, cachedRows);
    } else {
        handleMinuteAndDayQuotationMsg(heap, table, cachedRows);
    }
}

void BacktestEngine::handleMinuteAndDayQuotationMsg(Heap* heap, const TableSP& table, int& cachedRows) {
    AppendState state;
    prepareAppend(*this, heap, table, state);
    const KindRules& rule = rules();
    const bool trackSymbols = config_.dataType == DATA_MINUTE_BAR && !universe_.empty();
    for (int start = 0; start < state.rowCount; start += BACKTEST_BATCH) {
        readChunk(*this, state, start);
        for (int i = 0; i < state.chunkLength; ++i) {
            const int r = start + i;
            // Every symbol of the universe has delivered its bar of this minute.
            if (trackSymbols && barSymbols.size() >= universe_.size())
                updateBarQuotation(heap, table, state.firstIdx, r, false);
            const char* symbol = state.symbols[i];
            if (isEndMarker(symbol)) {
                endMarker(*this, heap, state, r, [&](int& first, int last) {
                    updateBarQuotation(heap, table, first, last, false);
                });
                return;
            }
            const long long timestamp = state.times[i];
            if (timestamp == 0) throw RuntimeException("[PLUGIN::BACKTEST] Quotation timestamp can'te be zero.");
            const bool byTradeDate = rule.tradeDateWindow && state.dates != nullptr;
            const int date = byTradeDate ? state.dates[i] : static_cast<int>(timestamp / MILLIS_PER_DAY);
            if (handleQuotationTime(r, byTradeDate ? date : timestamp, state.firstIdx, state.lastIdx, cachedRows))
                continue;
            if (date != lastRowDay) {
                if (date < lastRowDay)
                    throw RuntimeException("[PLUGIN::BACKTEST] The dates of quotation must be increasive.");
                if (lastRowDay != 0) {
                    updateBarQuotation(heap, table, state.firstIdx, r, false);
                    settleDay(*this, heap, state, date);
                }
                if (rule.calendarCatchUp && tradeDate == 0) checkFirstCalendarDay(*this, date);
                openDay(*this, heap, state, date, timestamp, 0);
                if (rule.refreshReferenceEveryBarDay || (rule.refreshReferenceOnChangeBar && referenceDataChanged))
                    refreshReference(*this, date);
            }
            if (lastMsgTime != 0 && lastMsgTime != timestamp) updateBarQuotation(heap, table, state.firstIdx, r, false);
            lastMsgTime = timestamp;
            if (rule.accountHooks) updateAccountLastMsgTime(timestamp);
            lastRowDay = date;
            advanceTradeTime(*this, state, timestamp);
            // Only members of the universe count towards a complete minute.
            if (trackSymbols) {
                std::string text(symbol);
                if (universe_.count(text) != 0) barSymbols.insert(std::move(text));
            }
        }
    }
    handleUntriggeredQuotation(heap, table, state.firstIdx, state.lastIdx, state.rowCount, true, false);
}

}  // namespace BacktestPlugin
}  // namespace krv
