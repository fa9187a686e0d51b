// Level-2 tick rows of data types 5 and 6 into the simulator's Shanghai and
// Shenzhen tick handlers, and the dispatch of a finished tick batch.
#include <algorithm>
#include <cmath>

#include "SimulatorPlugin.h"
#include "Stock/StockEngine.h"
#include "Stock/StockTickEngine.h"
#include "krv/exceptions.h"
#include "krv/util.h"
#include "util/TableHelpers.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// The parse sorts tick rows into entrusts, trades and snapshots, lists their row numbers and feeds
// entrusts and trades to the handler of their exchange. Once the batch is parsed,
// updateTickQuotation runs the callbacks on the listed rows, or on snapshots built from the
// simulator at the end of a period. BLOCK sizes the buffers used here to write and sum columns in
// chunks.
constexpr int BLOCK = BACKTEST_BATCH;

// Schema positions of the tick tables (stockTickIntSourceCols, then the
// snapshot columns of stockTickSnapshotCols).
enum TickCol {
    // Position 10 is not read in this code. The columns from T_LAST on are not read for
    // DATA_TICK_FREQUENCY, which refuses snapshot rows.
    T_SOURCE = 1,
    T_TIME = 2,
    T_SOURCE_TYPE = 3,
    T_ORDER_TYPE = 4,
    T_PRICE = 5,
    T_QTY = 6,
    T_BUY_NO = 7,
    T_SELL_NO = 8,
    T_DIRECTION = 9,
    T_SEQ = 11,
    T_LAST = 12,
    T_UP = 13,
    T_DOWN = 14,
};

// Prices become whole thousandths, so 10.25 turns into 10250. NaN needs its own test because it
// equals nothing.
long long scaled(double price) {
    return price == NULL_DOUBLE || std::isnan(price) ? 0 : std::llround(price * 1000);
}
long long orZero(long long value) { return value == NULL_LONG ? 0 : value; }

void appendRow(const VectorSP& rows, long long row) { rows->appendLong(&row, 1); }

// Gives an empty pointer for a null or for a value that is not a table, so callers need a single
// isNull test.
TableSP asTable(const ConstantSP& value) {
    return value.isNull() || !value->isTable() ? TableSP() : TableSP(static_cast<Table*>(value.get()));
}

}  // namespace

// Parses the batch, then runs the callbacks in a fixed order: entrusts, trades, snapshots. With
// `onFrequency` the snapshots are made for the period that just ended; otherwise they are the
// snapshot rows of the batch.
void StockBacktestEngine::updateTickQuotation(Heap* heap, bool onFrequency, const TableSP& table, int& cursor,
                                              int target, long long period, bool parseOnly) {
    prepareUpdateQuotation(cursor, target, quotationSource.batchStart, quotationSource.cachedNum);
    // The parse appends to these indexes and row lists, so they are emptied first; otherwise rows
    // of the last batch would be handed out again.
    clearAllTickIndicatorComputeIndex();
    this->cursor().tickIndex().clear();
    if (updateQuotationHelper(heap, cursor, target, parseOnly)) return;
    IndicatorInfo& info = indicatorInfo();
    // Without an onTick callback the parse lists no entrust or trade rows, so there is nothing to
    // hand out.
    if (!callbacks().functions().onTick.isNull()) {
        bool entrustCarried = false;
        bool tradeCarried = false;
        resetTickIndicatorComputeTb(info.tickEngine.computation, false);
        resetTickIndicatorComputeTb(info.entrustEngine.computation, false);
        handleTick(heap, selectRows(table, this->cursor().tickIndex().entrustRows, this->cursor().tickIndex().lastEntrustTb, entrustCarried), true);
        // The tick indicators cover entrusts and trades alike, so their computation is set up once
        // for each of the two callbacks.
        resetTickIndicatorComputeTb(info.tickEngine.computation, true);
        resetTickIndicatorComputeTb(info.tradeEngine.computation, false);
        handleTick(heap, selectRows(table, this->cursor().tickIndex().tradeRows, this->cursor().tickIndex().lastTradeTb, tradeCarried), false);
        // The flag from selectRows says whether this table is to be emptied. That waits until both
        // callbacks have run.
        if (entrustCarried) this->cursor().tickIndex().lastEntrustTb->clear();
        if (tradeCarried) this->cursor().tickIndex().lastTradeTb->clear();
    }
    if (onFrequency) {
        const long long time = tickPeriodEnd(period, config().frequency);
        // The simulator engines' snapshots take their last prices as they are made.
        TableSP xshg = xshgTickEngine != nullptr
                           ? periodSnapshots(periodSnapshotTables[0], *xshgTickEngine, this->cursor().tickIndex().xshgSymbols, time)
                           : asTable(this->cursor().tickIndex().getSnapshot(heap, stockEngines().xshgEngine, true, time));
        // Needed only for snapshots that came from getSnapshot, since periodSnapshots has already
        // stored the last prices of its rows.
        if (!xshg.isNull() && xshgTickEngine == nullptr) updateTickLastPrice(xshg);
        TableSP xshe = xsheTickEngine != nullptr
                           ? periodSnapshots(periodSnapshotTables[1], *xsheTickEngine, this->cursor().tickIndex().xsheSymbols, time)
                           : asTable(this->cursor().tickIndex().getSnapshot(heap, stockEngines().xsheEngine, false, time));
        if (!xshe.isNull() && xsheTickEngine == nullptr) updateTickLastPrice(xshe);
        // Lives to the end of this branch, so it spans the callbacks of both exchanges.
        SnapshotBookTime seen(snapshotBookTime, time);
        // By now both tables are made and both exchanges' last prices are stored, so the first
        // callback does not see stale prices of the other exchange.
        if (!xshg.isNull()) handleTickSnapshot(heap, xshg, true);
        if (!xshe.isNull()) handleTickSnapshot(heap, xshe, true);
    } else {
        bool snapshotCarried = false;
        resetTickIndicatorComputeTb(info.snapshotEngine.computation, false);
        handleTickSnapshot(heap, selectRows(table, this->cursor().tickIndex().snapshotRows, this->cursor().tickIndex().lastSnapshotTb, snapshotCarried),
                           false);
        if (snapshotCarried) this->cursor().tickIndex().lastSnapshotTb->clear();
    }
    dropSimulatorSnapshotRows();
    cursor = target;
}

// Empties the snapshot output of both simulator engines after each batch, so rows do not pile up
// there over the run. An engine that is not held is passed over.
void StockBacktestEngine::dropSimulatorSnapshotRows() {
    for (MatchingEnginePlugin::StockTickEngine* engine : {xshgTickEngine, xsheTickEngine}) {
        if (engine == nullptr) continue;
        const TableSP& rows = engine->getArgument().outputTables.snapshotOutput;
        if (!rows.isNull() && rows->rows() > 0) rows->clear();
    }
}

// Readies the table that the period's snapshots are appended to and sets firstRow to where they
// begin. A table is reused as long as the message form stays the same, with different rules for a
// lent table and a copied one.
void StockBacktestEngine::startPeriodSnapshots(PeriodSnapshotTable& period,
                                               MatchingEnginePlugin::StockTickEngine& engine) {
    // The message is the table itself in interpreted mode with msgAsTable;
    // otherwise the strategy gets copies of its rows.
    const bool lent = callbackMode().messageForm(config()) == MessageForm::TABLES;
    if (!period.table.isNull() && lent == period.lent) {
        if (!lent) {
            // The strategy has only copies, so the old rows can go. The table is built on these
            // same columns and becomes empty with them.
            for (const ConstantSP& column : period.columns) static_cast<Vector&>(*column).clear();
            period.firstRow = 0;
            return;
        }
        // The strategy may still hold a view of earlier rows, so they stay and the new ones go
        // behind them. With 300 rows already there, the new period starts at row 300.
        period.firstRow = period.table->rows();
        // Past this size a new table is begun, which keeps a lent one from growing without end.
        // Views handed out before still refer to the old table.
        if (period.firstRow < PERIOD_RUN_ROWS) return;
    }
    period.columns = engine.newSnapshotColumns();
    // The table shares its columns with period.columns, so whatever is appended to the columns
    // shows in the table's row count.
    period.table = Util::createTable(MatchingEnginePlugin::SimulatorManager::SNAPSHOT_OUTPUT_NAMES, period.columns);
    period.firstRow = 0;
    period.lent = lent;
}

// Totals and times are written before the table is handed over. A lent table is passed as a view
// of the new rows only: with firstRow 300 and 320 rows in all, it starts at 300 and has 20 rows.
TableSP StockBacktestEngine::finishPeriodSnapshots(PeriodSnapshotTable& period, long long time) {
    writeBookTotals(period);
    stampSnapshots(period.table, time, period.firstRow);
    if (!period.lent) return period.table;
    return new SubTable(period.table, period.firstRow, period.table->rows() - period.firstRow);
}

TableSP StockBacktestEngine::periodSnapshots(PeriodSnapshotTable& period, MatchingEnginePlugin::StockTickEngine& engine,
                                             TickSymbolSet& symbols, long long time) {
    // No symbol had a tick in the period, and the null table makes the caller skip the callback.
    if (symbols.empty()) return TableSP();
    startPeriodSnapshots(period, engine);
    engine.appendSnapshots(symbols.members(), period.columns);
    // Emptied only after the engine has read the members, so the next period covers just the
    // symbols that tick from now on.
    symbols.clear();
    // The period's last prices, read from its rows where they lie.
    const ConstantSP& names = period.columns[0];
    // The columns are picked by position, so this depends on the order in which newSnapshotColumns
    // returns them.
    const ConstantSP& prices = period.columns[10];
    for (INDEX i = period.firstRow, n = period.table->rows(); i < n; ++i)
        updateLastPrice(names->getString(i), prices->getDouble(i), true);
    return finishPeriodSnapshots(period, time);
}

// Replaces the two totals in the period's new rows with the sum of the quantities over the levels
// of each side. Rows before firstRow are left alone because they may already be lent.
void StockBacktestEngine::writeBookTotals(PeriodSnapshotTable& period) {
    // The simulator's rows carry the period's buyer- and seller-initiated
    // trade volumes in these two columns; the strategy's snapshot gives the
    // quantities resting on each side of the book it shows.
    static constexpr int TOTALS[2] = {4, 5};
    // Paired with TOTALS by index: the levels in column 7 are summed into column 4, and those in
    // column 9 into column 5.
    static constexpr int LEVELS[2] = {7, 9};
    const INDEX rows = period.table->rows();
    if (period.firstRow >= rows) return;
    for (int side = 0; side < 2; ++side) {
        auto* levels = dynamic_cast<FastArrayVector*>(period.columns[LEVELS[side]].get());
        auto* totals = dynamic_cast<Vector*>(period.columns[TOTALS[side]].get());
        // A side whose columns are not of the expected kind keeps the totals it has.
        if (levels == nullptr || totals == nullptr) continue;
        const VectorSP ends = levels->getIndexVector();
        const VectorSP values = levels->getValueVector();
        // The index vector holds running ends, so a row begins where the one before it ends. With
        // ends 10, 20 and 25 and firstRow 1, the first row summed takes the values from 10 up to
        // 20.
        INDEX begin = period.firstRow == 0 ? 0 : ends->getInt(period.firstRow - 1);
        long long buffer[BLOCK];
        for (INDEX r = period.firstRow; r < rows; ++r) {
            const INDEX end = ends->getInt(r);
            long long sum = 0;
            // A row longer than the buffer is read in pieces; with a buffer of 1024, 2500 levels
            // take reads of 1024, 1024 and 452. A row without levels skips the loop and gets a
            // total of 0.
            for (INDEX at = begin; at < end; at += BLOCK) {
                const int n = static_cast<int>(std::min<INDEX>(BLOCK, end - at));
                const long long* qty = values->getLongConst(at, n, buffer);
                // Null quantities must be left out, or the null marker would be added as a number.
                for (int k = 0; k < n; ++k) sum += qty[k] == NULL_LONG ? 0 : qty[k];
            }
            totals->setLong(r, sum);
            begin = end;
        }
    }
}

// Overwrites the time column from firstRow to the end with one time. Earlier rows keep the time of
// their own period.
void StockBacktestEngine::stampSnapshots(const TableSP& table, long long time, INDEX firstRow) {
    auto* times = static_cast<Vector*>(table->getColumn(1).get());
    long long stamp[BLOCK];
    std::fill(stamp, stamp + BLOCK, time);
    // The buffer is filled once and written repeatedly, the last write being cut to what remains:
    // with a buffer of 1024, 3000 rows take 1024, 1024 and 952.
    for (INDEX start = firstRow, rows = times->size(); start < rows; start += BLOCK) {
        const int n = static_cast<int>(std::min<INDEX>(BLOCK, rows - start));
        times->setLong(start, n, stamp);
    }
}

// Source type 0 is an entrust, 1 a trade and 2 a snapshot. Entrusts and trades are matched in the
// simulator, while a snapshot only updates prices and limits and checks algorithm orders.
void StockBacktestEngine::parseTickQuotationAndUpdateStatus(Heap* heap, int from, int to) {
    StockQuotationSource& source = quotationSource;
    const ConstantSP& symbols = source.cols[0];
    const int dataType = config().dataType;
    const bool withTick = !callbacks().functions().onTick.isNull();
    IndicatorInfo& info = indicatorInfo();
    GeneralQuotationCache cache;
    // Only these price columns are set, and they are used just by the snapshot rows of matching
    // mode three.
    if (dataType == DATA_TICK_SNAPSHOT) {
        cache.lastPrice = source.cachedDoubles(T_LAST);
        cache.upLimitPrice = source.cachedDoubles(T_UP);
        cache.downLimitPrice = source.cachedDoubles(T_DOWN);
    }
    MatchingEnginePlugin::HqTickOrderInfo record;
    const MessageForm form = callbackMode().messageForm(config());
    for (int i = from; i < to; ++i) {
        const int r = source.batchStart + i;
        // Rows outside the universe are left out here, before their other fields are read or
        // checked.
        if (parseHelper(symbols, source.batchStart, i, rowSymbol)) continue;
        const std::string& symbol = rowSymbol;
        const long long time = source.cachedLong(T_TIME, i);
        const int sourceType = source.cachedInt(T_SOURCE_TYPE, i);
        if (sourceType == 0 || sourceType == 1) {
            const int symbolSource = source.cachedInt(T_SOURCE, i);
            // 0 leads to the xshg engine and 1 to the xshe one. The symbol is noted under its
            // exchange even in matching mode three, and the period snapshots are later made from
            // these sets.
            if (symbolSource != 0 && symbolSource != 1)
                throw RuntimeException("[PLUGIN::BACKTEST] invalid symbol source value.");
            (symbolSource == 0 ? cursor().tickIndex().xshgSymbols : cursor().tickIndex().xsheSymbols).insert(symbol);
            const int orderType = source.cachedInt(T_ORDER_TYPE, i);
            const bool trade = sourceType == 1;
            // Trades and entrusts allow different order types: 0 is valid only for a trade, and 2,
            // 3 and 10 only for an entrust. The check comes before the row is listed or matched.
            if (trade && orderType != 0 && orderType != 1)
                throw RuntimeException("[PLUGIN::BACKTEST] orderType must be 0 or 1 in trade quotation.");
            if (!trade && orderType != 1 && orderType != 2 && orderType != 3 && orderType != 10)
                throw RuntimeException("[PLUGIN::BACKTEST] orderType must be 1, 2, 3, 10 in entrust quotation.");
            if (withTick) {
                // The list keeps the row's number in the whole source, because the rows are later
                // selected from the full table rather than from the block.
                appendRow(trade ? cursor().tickIndex().tradeRows : cursor().tickIndex().entrustRows, r);
                if (form == MessageForm::DICTIONARIES)
                    appendTickMsgHelper(trade ? callbacks().tickMsgs().trade : callbacks().tickMsgs().entrust, symbol, i);
                else if (form == MessageForm::JIT_RECORDS)
                    (trade ? jit().tickTradeMsgs() : jit().tickEntrustMsgs()).appendStockTickSnapshot(source, symbol, r, i, dataType);
                // A row counts for the indicators of its own kind and, separately, for the tick
                // indicators that take both kinds.
                IndicatorComputation& own = trade ? info.tradeEngine.computation : info.entrustEngine.computation;
                if (own.subscribed) appendIndicatorIdx(own);
                if (info.tickEngine.computation.subscribed) appendIndicatorIdx(info.tickEngine.computation);
            }
            // This mode does not use the tick engines, so the row ends here and a missing engine
            // is no error.
            if (isMatchingModeThree()) continue;
            // One record serves the whole loop, so every field set here must be set again for each
            // row or it would keep the last row's value.
            record.timestamp = time;
            record.sourceType = sourceType;
            record.orderType = orderType;
            record.price = scaled(source.cachedDouble(T_PRICE, i));
            record.qty = orZero(source.cachedLong(T_QTY, i));
            record.buyNo = orZero(source.cachedLong(T_BUY_NO, i));
            record.sellNo = orZero(source.cachedLong(T_SELL_NO, i));
            // Any direction other than 1, a null included, counts as not a buy.
            record.isBuy = source.cachedInt(T_DIRECTION, i) == 1;
            record.seqNum = orZero(source.cachedLong(T_SEQ, i));
            MatchingEnginePlugin::StockTickEngine* engine = symbolSource == 0 ? xshgTickEngine : xsheTickEngine;
            if (engine == nullptr) throw RuntimeException("[PLUGIN::BACKTEST] The tick matching engine is missing.");
            engine->deliverQuoteTo(symbol, record, time);
            // Runs after each tick, before the next one reaches the engine.
            orders().deliverEach();
        } else if (sourceType == 2) {
            // Data type 5 gets its snapshots from the simulator at period ends, so a snapshot row
            // in its input is an error.
            if (dataType == DATA_TICK_FREQUENCY)
                throw RuntimeException("[PLUGIN::BACKTEST] Invalid snapshot quotation in data type 5.");
            // Listed whether or not there is an onTick callback, since these rows go to the
            // snapshot callback.
            appendRow(cursor().tickIndex().snapshotRows, r);
            if (form == MessageForm::DICTIONARIES)
                appendTickMsgHelper(callbacks().tickMsgs().snapshot, symbol, i);
            else if (form == MessageForm::JIT_RECORDS)
                jit().tickSnapshotMsgs().appendStockTickSnapshot(source, symbol, r, i, dataType);
            if (info.snapshotEngine.computation.subscribed) appendIndicatorIdx(info.snapshotEngine.computation);
            const double lastPrice = source.cachedDouble(T_LAST, i);
            // Stored before updatePriceTradeInfo and the algorithm order check, so both work with
            // this row's price.
            updateLastPrice(symbol, lastPrice, true);
            if (isMatchingModeThree()) updatePriceTradeInfo(symbol, cache, i);
            const double up = source.cachedDouble(T_UP, i);
            const double down = source.cachedDouble(T_DOWN, i);
            // The exchange is not read for a snapshot row, so the limits go to whichever engines
            // are held. They are passed as plain prices, unlike the scaled price in a tick record.
            if (xshgTickEngine != nullptr) xshgTickEngine->setLimitDataWithSymbol(symbol, up, down);
            if (xsheTickEngine != nullptr) xsheTickEngine->setLimitDataWithSymbol(symbol, up, down);
            monitorAlgorithmOrder(heap, symbol, time, lastPrice);
        } else {
            throw RuntimeException("[PLUGIN::BACKTEST] Invalid source type " + std::to_string(sourceType) + ".");
        }
    }
}

}  // namespace BacktestPlugin
}  // namespace krv
