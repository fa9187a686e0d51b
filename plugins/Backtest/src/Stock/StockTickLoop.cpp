// The run loop of the level-2 tick data types 5 (entrust and trade rows,
// simulator snapshots per frequency period) and 6 (entrust, trade and
// snapshot rows, batches by timestamp), and its small helpers.
#include "BacktestEngineLoops.h"
#include "BacktestUtilTables.h"
#include "Schema.h"
#include "SimulatorPlugin.h"
#include "Stock/StockBacktestEngine.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/temporal.h"
#include "krv/type_traits.h"

namespace krv {
namespace BacktestPlugin {

using namespace loops;

int StockBacktestEngine::prevCloseDate() const { return tradeDate != 0 ? tradeDate : config_.startDate; }

void StockBacktestEngine::handleTickMsg(Heap* heap, const TableSP& table, int& cursor, long long& lastPeriod) {
    AppendState state;
    prepareAppend(*this, heap, table, state);
    // Each table hands over the previous closes of the day in progress.
    setXSHEPrevPrice(heap, prevCloseDate());
    const bool byFrequency = config_.dataType == DATA_TICK_FREQUENCY;
    const long long frequency = config_.frequency;
    for (int start = 0; start < state.rowCount; start += BACKTEST_BATCH) {
        readChunk(*this, state, start);
        for (int i = 0; i < state.chunkLength; ++i) {
            const int r = start + i;
            if (isEndMarker(state.symbols[i])) {
                endMarker(*this, heap, state, r, [&](int& first, int last) {
                    updateTickQuotation(heap, byFrequency, table, first, last, byFrequency ? lastPeriod : 0, false);
                });
                return;
            }
            const long long time = state.times[i];
            if (time == 0) throw RuntimeException("[PLUGIN::BACKTEST] Quotation timestamp can'te be zero.");
            if (handleQuotationTime(r, time, state.firstIdx, state.lastIdx, cursor)) continue;
            const int day = static_cast<int>(time / MILLIS_PER_DAY);
            const int lastDay = static_cast<int>(lastMsgTime / MILLIS_PER_DAY);
            if (byFrequency) {
                const long long period = (time - 1) / frequency;
                if (period < lastPeriod)
                    throw RuntimeException("[PLUGIN::BACKTEST] The timestamp of quotation must be incremental.");
                if (period > lastPeriod) {
                    updateTickQuotation(heap, true, table, state.firstIdx, r, lastPeriod, false);
                    lastPeriod = period;
                }
                if (day != lastDay && lastMsgTime != 0) {
                    handleAfterTrade(heap, false);
                    updateAllDates(day);
                }
            } else if (day != lastDay && lastMsgTime != 0) {
                updateTickQuotation(heap, false, table, state.firstIdx, r, 0, false);
                handleAfterTrade(heap, false);
                updateAllDates(day);
            }
            if (day != lastDay) {
                const int previous = tradeDate;
                tradeDate = day;
                initBottomPositionHelper(heap);
                setXSHEPrevPrice(heap, day);
                if (!config_.stockDividend.isNull()) handleStockDiviend(previous);
                setTradeDate(day, state.tradeDateValue);
                setTradeTime(time, state.tradeTimeValue);
                state.writtenTime = time;
                beforeTrade(heap, day, time);
            }
            // Data type 6: the rows of one timestamp form a batch.
            if (!byFrequency && lastMsgTime != 0 && time != lastMsgTime)
                updateTickQuotation(heap, false, table, state.firstIdx, r, 0, false);
            lastMsgTime = time;
            advanceTradeTime(*this, state, time);
        }
    }
    handleUntriggeredQuotation(heap, table, state.firstIdx, state.lastIdx, state.rowCount, false, true);
}

void StockBacktestEngine::appendTickMsgHelper(TickMsgDict& dict, const std::string& symbol, int row) {
    if (config_.msgAsTable || config_.isJIT) return;
    if (dict.count == dict.capacity) {
        if (!dict.initialized) dict.init(quotationBuffer, snapshotMode.callbackForSnapshot != 0, false);
        dict.expand();
    }
    const int tableRow = quotationSource.batchStart + row;
    if (config_.dataType == DATA_TICK_FREQUENCY)
        dict.appendStockTickSnapshot1(quotationSource, symbol, tableRow, row);
    else
        dict.appendStockTickSnapshot2(quotationSource, symbol, tableRow, row);
}

void StockBacktestEngine::updateTickLastPrice(const TableSP& snapshots) {
    if (snapshots.isNull()) return;
    ConstantSP symbols = snapshots->getColumn(0);
    ConstantSP prices = snapshots->getColumn(10);
    for (INDEX i = 0, n = snapshots->rows(); i < n; ++i) updateLastPrice(symbols->getString(i), prices->getDouble(i), true);
}

void StockBacktestEngine::setXSHEPrevPrice(Heap* heap, int date) {
    if (config_.prevClosePrice.isNull()) return;
    const std::string text = Date(date).getString();
    ConstantSP value = config_.prevClosePrice->getMember(new String(text));
    if (value.isNull() || value->isNothing() || value->isNull())
        throw RuntimeException("[PLUGIN::BACKTEST] Can't get previous price of day " + text + ".");
    std::vector<ConstantSP> args{stockEngines.xsheEngine, value};
    simulatorPlugin().setPrevClose(heap, args);
}

}  // namespace BacktestPlugin
}  // namespace krv
