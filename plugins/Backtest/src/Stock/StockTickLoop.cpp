// The run loop of the level-2 tick data types 5 (entrust and trade rows,
// simulator snapshots per frequency period) and 6 (entrust, trade and
// snapshot rows, batches by timestamp), and its small helpers.
#include "SimulatorPlugin.h"
#include "Stock/StockEngine.h"
#include "engine/RunLoops.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/temporal.h"
#include "krv/type_traits.h"
#include "util/Schema.h"
#include "util/TableHelpers.h"

namespace krv {
namespace BacktestPlugin {

using namespace loops;

long long StockBacktestEngine::tickRowPeriod(long long time, long long lastMsgTime) {
    const long long frequency = config().frequency;
    if (lastMsgTime == 0 || time / MILLIS_PER_DAY != lastMsgTime / MILLIS_PER_DAY) dayFirstTickTime = time;
    // The rows at the day's first time end their period at the first
    // multiple after it; a later row of the day falls in that period or a
    // later one by the common rule, and an earlier one is placed by it too,
    // so that a row going back past a period start is still refused.
    if (time == dayFirstTickTime) return time / frequency;
    return tickPeriodOf(time, frequency);
}

int StockBacktestEngine::prevCloseDate() const { return clock().tradeDate() != 0 ? clock().tradeDate() : config().startDate; }

void StockBacktestEngine::handleTickMsg(Heap* heap, const TableSP& table, int& cursor, long long& lastPeriod) {
    // Data type 5 hands the rows on once per frequency period, data type 6
    // once per timestamp; a day is the day of the row time.
    struct TickStep : LoopStep<false, /*Tick=*/true> {
        StockBacktestEngine& engine;
        Heap* heap;
        const TableSP& table;
        long long& lastPeriod;
        const bool byFrequency;
        // The day of the previous row handled.
        int lastDay = 0;
        void end(int& first, int last) {
            engine.updateTickQuotation(heap, byFrequency, table, first, last, byFrequency ? lastPeriod : 0, false);
        }
        RowDay day(const AppendState& /*state*/, int /*i*/, long long time) const {
            return {static_cast<int>(time / MILLIS_PER_DAY), time};
        }
        void row(AppendState& state, int r, long long time) {
            lastDay = static_cast<int>(engine.clock().lastMsgTime() / MILLIS_PER_DAY);
            if (!byFrequency) return;
            const long long period = engine.tickRowPeriod(time, engine.clock().lastMsgTime());
            if (period < lastPeriod)
                throw RuntimeException("[PLUGIN::BACKTEST] The timestamp of quotation must be incremental.");
            if (period > lastPeriod) {
                engine.updateTickQuotation(heap, true, table, state.firstIdx, r, lastPeriod, false);
                lastPeriod = period;
            }
        }
        bool isNewDay(int date) const { return date != lastDay; }
        void newDay(AppendState& state, int r, int day, long long time) {
            if (engine.clock().lastMsgTime() != 0) {
                if (!byFrequency) engine.updateTickQuotation(heap, false, table, state.firstIdx, r, 0, false);
                engine.handleAfterTrade(heap, false);
                engine.updateAllDates(day);
            }
            const int previous = engine.clock().tradeDate();
            engine.clock().tradeDate() = day;
            engine.initBottomPositionHelper(heap);
            engine.setXSHEPrevPrice(heap, day);
            if (!engine.config().stockDividend.isNull()) engine.account_.handleStockDiviend(previous);
            engine.setTradeDate(day, state.tradeDateValue);
            engine.setTradeTime(time, state.tradeTimeValue);
            state.writtenTime = time;
            engine.beforeTrade(heap, day, time);
        }
        void timeChange(AppendState& state, int r, long long time) {
            // Data type 6: the rows of one timestamp form a batch.
            if (!byFrequency && engine.clock().lastMsgTime() != 0 && time != engine.clock().lastMsgTime())
                engine.updateTickQuotation(heap, false, table, state.firstIdx, r, 0, false);
        }
        void rowEnd(AppendState& state, int /*i*/, int /*date*/, long long time) {
            engine.clock().lastMsgTime() = time;
            advanceTradeTime(engine, state, time);
        }
    };
    AppendState state;
    prepareAppend(*this, heap, table, state);
    // Each table hands over the previous closes of the day in progress.
    setXSHEPrevPrice(heap, prevCloseDate());
    TickStep step{{}, *this, heap, table, lastPeriod, config().dataType == DATA_TICK_FREQUENCY};
    runRows(*this, heap, table, cursor, state, step);
}

void StockBacktestEngine::appendTickMsgHelper(TickMsgDict& dict, const std::string& symbol, int row) {
    if (dict.count == dict.capacity) {
        if (!dict.initialized) dict.init(cursor().quotationBuffer(), cursor().snapshotMode().callbackForSnapshot != 0, false);
        dict.expand();
    }
    const int tableRow = quotationSource.batchStart + row;
    if (config().dataType == DATA_TICK_FREQUENCY)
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
    if (config().prevClosePrice.isNull()) return;
    const std::string text = Date(date).getString();
    ConstantSP value = config().prevClosePrice->getMember(new String(text));
    if (value.isNull() || value->isNothing() || value->isNull())
        throw RuntimeException("[PLUGIN::BACKTEST] Can't get previous price of day " + text + ".");
    std::vector<ConstantSP> args{stockEngines().xsheEngine, value};
    simulatorPlugin().setPrevClose(heap, args);
}

}  // namespace BacktestPlugin
}  // namespace krv
