// Data type 0: the groups buffered by the quotation handlers go to the
// simulator ("appendMsg") and to the strategy (onTick, onSnapshot), with the
// subscribed indicators; last prices come from the snapshot messages.
#include <algorithm>

#include "SimulatorPlugin.h"
#include "Stock/StockEngine.h"
#include "Stock/StockTickEngine.h"
#include "callbacks/StrategyCall.h"
#include "krv/exceptions.h"
#include "krv/quotation_handler.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "util/PluginTypeUtils.h"
#include "util/Schema.h"
#include "util/TableHelpers.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// Drains the buffered quotation groups. Ticks go one exchange at a time to the simulator and then
// to onTick, while snapshot rows go straight to onSnapshot. With a frequency, closing a period
// flushes both exchanges and then builds the onSnapshot message from the matching engines' own
// snapshots. A subscribed indicator engine is fed the group's rows, its output is joined to the
// message, and the output is emptied so that the next group starts clean.
TableSP stateEngineTable(const IndicatorEngine& record) {
    return record.engine.isNull() || !record.engine->isTable() ? TableSP()
                                                               : TableSP(static_cast<Table*>(record.engine.get()));
}

// The output table of a subscription with a reactive state engine, else null.
TableSP outputOf(const IndicatorEngine& record) {
    return record.engine.isNull() ? TableSP() : record.outputTable;
}

// A null message counts as zero rows, so one test covers both a missing and an empty group.
INDEX rowsOf(const ConstantSP& message) { return message.isNull() ? 0 : message->size(); }

}  // namespace

void StockBacktestEngine::flushTicks(Heap* heap, bool isXSHG) {
    QuotationHandler& handler = isXSHG ? *xshgQuotationHandler : *xsheQuotationHandler;
    // Callers flush both exchanges without looking, so a group with Shanghai rows alone ends here
    // on the second call.
    if (handler.size() == 0) return;
    TableSP ticks = handler.getTable();
    // The simulator reads its tick columns by position: it gets the table
    // without channelNo, over the same vectors.
    static const ConstantSP TICK_MESSAGE(new Int(1));
    // A member vector is reused for the arguments; assign() replaces what the last flush left in
    // it.
    std::vector<ConstantSP>& args = appendTickArgs;
    args.assign({isXSHG ? stockEngines().xshgEngine : stockEngines().xsheEngine,
                 isXSHG ? xshgSimulatorTicks : xsheSimulatorTicks, TICK_MESSAGE});
    // The simulator comes first and its orders are delivered next, so by the time onTick runs the
    // strategy has been told of the results these ticks caused.
    callbacks().functions().appendMsg->call(heap, args);
    orders().deliverEach();
    dropSimulatorSnapshotRows();
    handleTick(heap, isXSHG, ticks);
    // Must stay last: the simulator's table and the strategy's message can share the handler's
    // column vectors, and clearing sooner would empty them while in use.
    handler.clear();
}

void StockBacktestEngine::handleTick(Heap* heap, bool isXSHG, const TableSP& ticks) {
    // Without an onTick callback no message is built, and the tick, entrust and trade indicator
    // engines get no rows either.
    if (isEmptyCallback(callbacks().functions().onTick)) return;
    QuotationHandler& handler = isXSHG ? *xshgQuotationHandler : *xsheQuotationHandler;
    IndicatorEngine& tick = indicatorInfo().tickEngine;
    IndicatorEngine& entrust = indicatorInfo().entrustEngine;
    IndicatorEngine& trade = indicatorInfo().tradeEngine;
    ConstantSP message;
    // A tick subscription wins over entrust and trade ones. The output is merged before it is
    // cleared, and clearing keeps its rows in step with the next group.
    if (!tick.engine.isNull()) {
        appendTable(stateEngineTable(tick), ticks);
        message = config().msgAsTable ? ConstantSP(handler.getTickTableWithIndicator(tick.outputTable))
                                     : ConstantSP(handler.getTickDictWithIndicator(tick.outputTable));
        tick.outputTable->clear();
    } else if (config().msgAsTable) {
        message = ticks;
    } else if (!entrust.engine.isNull() || !trade.engine.isNull()) {
        // The column position is taken from the Shanghai handler for either exchange, which holds
        // because both handlers are given the same schema.
        inputEntrustTradeReactiveState(ticks, xshgQuotationHandler->sourceTypeColumn());
        message = handler.getEntrustTradeDictWithIndicator(outputOf(entrust), outputOf(trade));
        if (!outputOf(entrust).isNull()) entrust.outputTable->clear();
        if (!outputOf(trade).isNull()) trade.outputTable->clear();
    } else {
        message = handler.getTickDict();
    }
    std::vector<ConstantSP> args{callbacks().contextDict(), message, callbacks().voidArg()};
    callStrategy(heap, callbacks().functions().onTick, args);
}

// Splits a group by source type, 0 being entrust and any other value trade, and feeds each part to
// its engine if there is one. Source types 0, 1, 0 give entrust rows 0 and 2 and trade row 1.
void StockBacktestEngine::inputEntrustTradeReactiveState(const TableSP& ticks, int sourceTypeColumn) {
    VectorSP entrustRows = Util::createIndexVector(0, 0);
    VectorSP tradeRows = Util::createIndexVector(0, 0);
    auto* sourceTypes = static_cast<Vector*>(ticks->getColumn(sourceTypeColumn).get());
    int values[BACKTEST_BATCH];
    const INDEX rows = ticks->rows();
    for (INDEX start = 0; start < rows; start += BACKTEST_BATCH) {
        const int n = static_cast<int>(std::min<INDEX>(BACKTEST_BATCH, rows - start));
        const int* sourceType = sourceTypes->getIntConst(start, n, values);
        for (int i = 0; i < n; ++i) {
            // The index i restarts in each chunk, so the chunk's start is added to get the row in
            // the whole table.
            INDEX row = start + i;
            (sourceType[i] == 0 ? entrustRows : tradeRows)->appendInt(&row, 1);
        }
    }
    if (!indicatorInfo().entrustEngine.engine.isNull())
        appendTable(stateEngineTable(indicatorInfo().entrustEngine), new SubTable(ticks, entrustRows));
    if (!indicatorInfo().tradeEngine.engine.isNull())
        appendTable(stateEngineTable(indicatorInfo().tradeEngine), new SubTable(ticks, tradeRows));
}

void StockBacktestEngine::handleSnapshot(Heap* heap) {
    // The snapshot handler gets its schema only for some configurations; without one there are no
    // rows to deliver.
    if (!combineQuotationHandler || !combineQuotationHandler->hasSchema()) return;
    QuotationHandler& handler = *combineQuotationHandler;
    IndicatorEngine& record = indicatorInfo().snapshotEngine;
    ConstantSP message;
    if (!record.engine.isNull()) {
        appendTable(stateEngineTable(record), handler.getTable());
        message = config().msgAsTable ? ConstantSP(handler.getSnapshotBarTableWithIndicator(record.outputTable))
                                     : ConstantSP(handler.getSnapshotBarDictWithIndicator(record.outputTable));
        record.outputTable->clear();
    } else {
        message = config().msgAsTable ? ConstantSP(handler.getTable()) : ConstantSP(handler.getDict());
    }
    // Day changes and the end of a run call this even when no snapshot is pending, so an empty
    // group leaves before the timers and the callback.
    if (rowsOf(message) == 0) return;
    // Prices are updated before the timers and onSnapshot, so both work with the prices of this
    // group.
    updateStockLastPrice(message, false);
    std::vector<ConstantSP> args{callbacks().contextDict(), message, callbacks().voidArg()};
    if (hasTimers()) fireSnapshotTimers(heap, tickSnapshotTime(handler.getTable()), args);
    callStrategy(heap, callbacks().functions().onSnapshot, args);
    // The message may be the handler's own table, so it is cleared after the callback has
    // returned.
    handler.clear();
}

// Closes one period. The ticks are flushed first because the snapshots are read from the matching
// engines, which must have taken in the whole period by then.
void StockBacktestEngine::handleTickOnFrequency(Heap* heap, long long periodIndex) {
    flushTicks(heap, true);
    flushTicks(heap, false);
    // One table of both exchanges' snapshots, Shanghai first.
    PeriodSnapshotTable& period = periodSnapshotTables[0];
    MatchingEnginePlugin::StockTickEngine* engines[2] = {xshgTickEngine, xsheTickEngine};
    if (engines[0] == nullptr || engines[1] == nullptr)
        throw RuntimeException("[PLUGIN::BACKTEST] The tick matching engine is missing.");
    startPeriodSnapshots(period, *engines[0]);
    for (int e = 0; e < 2; ++e) {
        // The set names the symbols that had rows in this period, so a quiet symbol adds no
        // snapshot. Clearing it lets the next period start its own list.
        TickSymbolSet& symbols = e == 0 ? xshgPeriodSymbols : xshePeriodSymbols;
        engines[e]->appendSnapshots(symbols.members(), period.columns);
        symbols.clear();
    }
    const long long time = tickPeriodEnd(periodIndex, config().frequency);
    TableSP snapshots = finishPeriodSnapshots(period, time);
    IndicatorEngine& record = indicatorInfo().snapshotEngine;
    ConstantSP message;
    if (record.engine.isNull()) {
        message = config().msgAsTable ? ConstantSP(snapshots) : ConstantSP(parseTableMsgToDict(snapshots));
    } else {
        appendTable(stateEngineTable(record), snapshots);
        TableSP output = record.outputTable;
        // Indicator rows are joined to snapshots by row number, without comparing symbols, so a
        // differing count would pair figures with the wrong symbol.
        if (output->rows() != snapshots->rows())
            throw RuntimeException("[PLUGIN::BACKTEST] Wrong indicator size.");
        if (config().msgAsTable) {
            std::vector<std::string> names;
            std::vector<ConstantSP> columns;
            for (INDEX c = 0; c < snapshots->columns(); ++c) {
                names.push_back(snapshots->getColumnName(c));
                columns.push_back(snapshots->getColumn(c));
            }
            for (INDEX c = 1; c < output->columns(); ++c) {
                // Column 0 is skipped and a name already in the snapshot keeps the snapshot's
                // column. With symbol, lastPrice and an output of symbol, lastPrice, ma, just ma
                // is added.
                if (snapshots->getColumnIndex(output->getColumnName(c)) >= 0) continue;
                names.push_back(output->getColumnName(c));
                // Taken through getValue() because the output is cleared below, before the message
                // reaches the strategy.
                columns.push_back(output->getColumn(c)->getValue());
            }
            message = Util::createTable(names, columns);
        } else {
            DictionarySP dict = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
            ConstantSP symbols = snapshots->getColumn(0);
            for (INDEX r = 0; r < snapshots->rows(); ++r) {
                ConstantSP row = snapshots->get(r);
                auto* rowDict = static_cast<Dictionary*>(row.get());
                for (INDEX c = 1; c < output->columns(); ++c)
                    rowDict->set(new String(output->getColumnName(c)), output->getColumn(c)->get(r));
                dict->set(new String(symbols->getString(r)), row);
            }
            message = dict;
        }
        output->clear();
    }
    updateStockLastPrice(message, true);
    callbacks().callbackArgs().resize(3);
    callbacks().callbackArgs()[0] = callbacks().contextDict();
    callbacks().callbackArgs()[1] = message;
    callbacks().callbackArgs()[2] = callbacks().voidArg();
    {
        // The inner block limits this object's lifetime to the strategy call, with the period's
        // end as its time.
        SnapshotBookTime seen(snapshotBookTime, time);
        callStrategy(heap, callbacks().functions().onSnapshot, callbacks().callbackArgs());
    }
    // The message is not kept past the call, so that its table can be refilled.
    callbacks().callbackArgs()[1] = callbacks().voidArg();
}

// Accepts either message form. A table is read by position, with the symbol in column 0 and the
// price in column 10 for simulator snapshots or column 3 for quotation rows; a dictionary is read
// by key and ignores the flag.
void StockBacktestEngine::updateStockLastPrice(const ConstantSP& message, bool simulatorTable) {
    if (message->isTable()) {
        auto* table = static_cast<Table*>(message.get());
        ConstantSP symbols = table->getColumn(0);
        ConstantSP prices = table->getColumn(simulatorTable ? 10 : 3);
        for (INDEX i = 0, n = table->rows(); i < n; ++i)
            updateLastPrice(symbols->getString(i), prices->getDouble(i), true);
        return;
    }
    if (!message->isDictionary()) throw RuntimeException("[PLUGIN::BACKTEST] Invalid data form.");
    ConstantSP rows = message->values();
    const ConstantSP symbolKey(new String("symbol"));
    const ConstantSP priceKey(new String("lastPrice"));
    for (INDEX i = 0, n = rows->size(); i < n; ++i) {
        ConstantSP row = rows->get(i);
        auto* dict = row->isDictionary() ? static_cast<Dictionary*>(row.get()) : nullptr;
        // Rows are checked before use, as the cast is valid for dictionaries alone. The symbol
        // comes from the row itself, not from the outer key.
        if (dict == nullptr || !dict->contains(symbolKey))
            throw RuntimeException("[PLUGIN::BACKTEST] Can't get symbol infomation.");
        const std::string symbol = dict->getMember(symbolKey)->getString();
        // Throwing here leaves the prices of the rows before this one already updated.
        if (!dict->contains(priceKey))
            throw RuntimeException("[PLUGIN::BACKTEST] Can't get last price infomation of symbol " + symbol + ".");
        updateLastPrice(symbol, dict->getMember(priceKey)->getDouble(), true);
    }
}

}  // namespace BacktestPlugin
}  // namespace krv
