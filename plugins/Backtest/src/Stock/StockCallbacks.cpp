// onBar and onSnapshot of the stock engine in both modes, the JIT classes of
// the stock results made at construction, and engine values as JIT values.
#include "Stock/StockEngine.h"
#include "jit/JitBridge.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "orders/OpenOrderRows.h"
#include "util/Schema.h"
#include "util/TableHelpers.h"

namespace krv {
namespace BacktestPlugin {

namespace {

using Vortan::VortanValue;

// Gives a null TableSP for a null pointer or for a value that is not a table, so a caller that
// passes the result on must expect null. The static_cast relies on the isTable() test before it.
TableSP asTable(const ConstantSP& value) {
    return value.isNull() || !value->isTable() ? TableSP() : TableSP(static_cast<Table*>(value.get()));
}

}  // namespace

// Fills one JIT argument slot from an engine value. Scalars of the listed types are unpacked into
// the slot, and everything else is handed over as an object.
void constantToJITValue(const ConstantSP& value, Vortan::VortanValue& slot) {
    // Cleared first, so a null pointer leaves an empty slot rather than the value of an earlier
    // use.
    slot.clear();
    if (value.isNull()) return;
    // Vectors, dictionaries and tables return here, so the null flag and the temporary mark below
    // concern scalars only.
    if (!value->isScalar()) {
        slot.setObject(value);
        return;
    }
    // The slot keeps the engine type next to the number: a DT_DATE is read with getInt and tagged
    // DATE, while DT_TIMESTAMP needs getLong because it is 64 bits wide. Scalar types without a
    // case, such as strings, stay objects.
    switch (value->getType()) {
        case DT_BOOL: slot.setInteger(Vortan::BOOL, value->getBool()); break;
        case DT_CHAR: slot.setInteger(Vortan::CHAR, value->getChar()); break;
        case DT_SHORT: slot.setInteger(Vortan::SHORT, value->getShort()); break;
        case DT_INT: slot.setInteger(Vortan::INT, value->getInt()); break;
        case DT_LONG: slot.setInteger(Vortan::LONG, value->getLong()); break;
        case DT_DATE: slot.setInteger(Vortan::DATE, value->getInt()); break;
        case DT_TIME: slot.setInteger(Vortan::TIME, value->getInt()); break;
        case DT_SECOND: slot.setInteger(Vortan::SECOND, value->getInt()); break;
        case DT_TIMESTAMP: slot.setInteger(Vortan::TIMESTAMP, value->getLong()); break;
        case DT_FLOAT: slot.setFloating(Vortan::FLOAT, value->getFloat()); break;
        case DT_DOUBLE: slot.setFloating(Vortan::DOUBLE, value->getDouble()); break;
        default: slot.setObject(value); break;
    }
    // A null scalar was stored above like an ordinary number, so only this flag tells it from a
    // real value. It is or-ed in to keep the flags the setter may have left.
    if (value->isNull()) slot.setFlags(slot.getFlags() | VortanValue::FLAG_NULL);
    value->setTemporary(false);
}

void StockBacktestEngine::prepareJITMode() {
    // The "context" entry of the configuration dictionary comes first, and config().context is
    // used when there is no dictionary or no such entry. Both the pointer and the value are
    // tested, since a lookup can give a null object instead of a null pointer.
    ConstantSP context = config().config.isNull() ? ConstantSP() : config().config->getMember(new String("context"));
    if (context.isNull() || context->isNull()) context = config().context;
    jit().context().contextInstance = convertDictToJITClassInstance(context, "stockContext");
    setJITInt(*jit().context().contextInstance, 1, config().startDate);
    // Wraps the instance itself, not a copy. The JIT callbacks below all take this value as
    // args[0], so they work on one context. The instance has to exist before this line, and
    // contextValue is set before the index is built from the context.
    jit().contextArg() = jitObjectValue(ConstantSP(jit().context().contextInstance.get()));
    jit().context().contextValue = jit().contextArg();
    initJITContextIndex(jit().context());
    preparePositionInstance();
    prepareTotalPortfoliosInstance();
    prepareTodayPnlInstance();
    prepareOpenOrderClass();
}

void StockBacktestEngine::preparePositionInstance() {
    const NameTypeList& cols = positionCols();
    jitFields.positionInstance = createJITClass("NormalPosition", convertSchemaField(cols.names, cols.types), true).second;
}

void StockBacktestEngine::prepareTotalPortfoliosInstance() {
    const NameTypeList& cols = stockPortfoliosCols();
    jitFields.totalPortfoliosInstance =
        createJITClass("StockTotalPortfolios", convertSchemaField(cols.names, cols.types), true).second;
}

void StockBacktestEngine::prepareTodayPnlInstance() {
    const NameTypeList& cols = todayPnlCols();
    jitFields.todayPnlInstance = createJITClass("StockTodayPnl", convertSchemaField(cols.names, cols.types), true).second;
}

void StockBacktestEngine::prepareOpenOrderClass() {
    const NameTypeList& cols = openOrderCols();
    jitFields.openOrderDefaultClass = initJITClass("openOrderDefault", cols.names, cols.types, false, "BacktestClass");
    // Both open order classes are made whatever the setting is; outputQueuePosition only decides
    // the columns of the second one.
    auto queue = prepraeMatchingOpenOrders(config().outputQueuePosition != 0);
    jitFields.openOrderOPQClass = initJITClass("openOrderOPQ", queue.first, queue.second, false, "BacktestClass");
}

void StockBacktestEngine::handleOnBar(Heap* heap, const ConstantSP& message, long long barTime) {
    // Done before either mode runs, so the symbols of the previous bar are dropped even when this
    // message turns out to be empty.
    if (config().dataType == DATA_MINUTE_BAR && !universe().empty()) cursor().barSymbols().clear();
    callbackMode().strategyCall(
        [&] {
            if (message.isNull() || message->size() == 0) return;
            handleOnBarNonJIT(heap, asTable(message), barTime);
        },
        [&] {
            // The JIT path takes its bars from barMsgs and not from `message`, so the count kept
            // there decides whether there is anything to call.
            if (jit().barMsgs().count == 0) return;
            handleOnBarJIT(heap, message);
        });
}

void StockBacktestEngine::handleOnBarJIT(Heap* heap, const ConstantSP& message) {
    VortanValue args[3];
    args[0] = jit().contextArg();
    // Held in a local until the function returns, because the dictionary passed as args[1] is
    // built from the lent messages.
    const JITMsgInstances::LentBatch batch = jit().barMsgs().lendBatch();
    constantToJITValue(jit().barMsgs().getWrapperDict(batch), args[1]);
    args[2] = jitNullIndicator();
    IndicatorEngine& kline = indicatorInfo().klineEngine;
    TableSP indicator;
    if (hasIndicators(kline)) {
        // Here `message` serves only to compute the indicators; the bars themselves travel in
        // args[1].
        indicator = getIndicatorHelper(kline, asTable(message), false);
        appendRealtimeTable(ledger().realTimeTables().ohlc, indicator);
        args[2] = jitObjectValue(convertEngineTableToDictOfClass(indicator, jitFields.onBarIndicatorInstances,
                                                              jitFields.onBarIndicatorClass));
    }
    callJitEntry(jit().context().onBar, heap, args);
    // Emptied only after the rows were copied to the real-time table, converted and used by the
    // callback.
    if (!indicator.isNull()) clearOutPutTable(kline);
}

void StockBacktestEngine::handleOnBarOnFrequency(Heap* heap, const ConstantSP& message,
                                                 const ConstantSP& indicators) {
    if (message.isNull() || message->size() == 0) return;
    // Bars and indicators must match in size: 3 bars with 2 indicator rows throw. An empty message
    // has already returned, so missing indicators are no error then.
    if (indicators.isNull() || message->size() != indicators->size())
        throw RuntimeException("[PLUGIN::BACKTEST] Compute indicator failed.");
    callbackMode().strategyCall([&] { handleOnBarOnFrequencyNonJIT(heap, message, indicators); },
                                [&] { handleOnBarOnFrequencyJIT(heap, message, indicators); });
}

void StockBacktestEngine::handleOnBarOnFrequencyJIT(Heap* heap, const ConstantSP& message,
                                                    const ConstantSP& indicators) {
    VortanValue args[3];
    args[0] = jit().contextArg();
    constantToJITValue(jit().snapshotMsgs().convertQuotationTable(asTable(message), cursor().barRows()), args[1]);
    args[2] = jitNullIndicator();
    IndicatorEngine& kline = indicatorInfo().snapshotKlineEngine;
    if (!kline.engine.isNull()) {
        // The indicators go into the engine first, and what the callback gets is read from its
        // output table. That table is cleared after the call, otherwise the next call would pass
        // these rows again.
        appendTable(asTable(kline.engine), asTable(indicators));
        appendRealtimeTable(ledger().realTimeTables().snapshotOhlc, kline.outputTable);
        args[2] = jitObjectValue(convertEngineTableToDictOfClass(kline.outputTable, jitFields.onBarIndicatorInstances,
                                                              jitFields.onBarIndicatorClass));
    }
    callJitEntry(jit().context().onBar, heap, args);
    if (!kline.engine.isNull()) kline.outputTable->clear();
}

void StockBacktestEngine::callOnBarInSnapshotModeJIT(Heap* heap, const TableSP& barTable,
                                                     const TableSP& indicatorTable) {
    VortanValue args[3];
    args[0] = jit().contextArg();
    constantToJITValue(jit().snapshotMsgs().convertQuotationTable(barTable, cursor().barRows()), args[1]);
    args[2] = jitNullIndicator();
    if (!indicatorTable.isNull()) {
        // One indicator row is required per selected bar row; 3 entries in barRows() with 2 rows
        // here throw before the callback runs.
        if (indicatorTable->rows() != cursor().barRows()->size()) throw RuntimeException("outputTable and barIndex must be the same");
        args[2] = jitObjectValue(convertEngineTableToDictOfClass(indicatorTable, jitFields.onBarIndicatorInstances,
                                                              jitFields.onBarIndicatorClass));
    }
    callJitEntry(jit().context().onBar, heap, args);
}

void StockBacktestEngine::callOnSnapshotJIT(Heap* heap, const TableSP& indicatorTable) {
    // Called for its effect: it fills onSnapshotIndicatorInstances, from which the loop takes
    // element i for message i. The returned dictionary is not needed.
    if (!indicatorTable.isNull())
        convertEngineTableToDictOfClass(indicatorTable, jitFields.onSnapshotIndicatorInstances,
                                        jitFields.onSnapshotIndicatorClass);
    const JITMsgInstances::LentBatch batch = jit().snapshotMsgs().lendBatch();
    for (uint64_t i = 0; i < batch.size(); ++i) {
        VortanValue args[3];
        args[0] = jit().contextArg();
        args[1] = jitObjectValue(ConstantSP(batch[i].get()));
        args[2] = indicatorTable.isNull() ? jitNullIndicator()
                                          : jitObjectValue(ConstantSP(jitFields.onSnapshotIndicatorInstances[i].get()));
        callJitEntry(jit().context().onSnapshot, heap, args);
    }
}

// Calls onSnapshot once per snapshot lent from matchingSnapshotMsgs. With `withIndicators` it
// reuses the indicator instances as they stand and converts nothing itself, so they must already
// be filled, with element i belonging to message i.
void StockBacktestEngine::handleTickSnapshotJITHelper(Heap* heap, const TableSP& snapshotTable, bool withIndicators) {
    // Appended before lending, so that the batch is taken with these snapshots in it.
    jit().matchingSnapshotMsgs().appendSnapshot(snapshotTable);
    const JITMsgInstances::LentBatch batch = jit().matchingSnapshotMsgs().lendBatch();
    for (uint64_t i = 0; i < batch.size(); ++i) {
        VortanValue args[3];
        args[0] = jit().contextArg();
        args[1] = jitObjectValue(ConstantSP(batch[i].get()));
        args[2] = withIndicators ? jitObjectValue(ConstantSP(jitFields.onSnapshotIndicatorInstances[i].get()))
                                 : jitNullIndicator();
        callJitEntry(jit().context().onSnapshot, heap, args);
    }
}

}  // namespace BacktestPlugin
}  // namespace krv
