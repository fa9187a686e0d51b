// onBar and onSnapshot of the stock engine in both modes, the JIT classes of
// the stock results made at construction, and engine values as JIT values.
#include "BacktestUtilJIT.h"
#include "BacktestUtilOpenOrders.h"
#include "BacktestUtilTables.h"
#include "Schema.h"
#include "Stock/StockBacktestEngine.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"

namespace krv {
namespace BacktestPlugin {

namespace {

using Vortan::VortanValue;

// The third argument of a JIT call without indicators: a null BOOL.
VortanValue nullBool() {
    VortanValue value;
    value.setInteger(Vortan::BOOL, 0);
    value.setNull();
    return value;
}

VortanValue objectValue(const ConstantSP& object) {
    VortanValue value;
    value.setObject(object);
    if (!object.isNull() && object->isNull()) value.setFlags(value.getFlags() | VortanValue::FLAG_NULL);
    return value;
}

void callEntry(VortanJitEntry entry, Heap* heap, VortanValue* args) {
    if (entry == nullptr) return;
    VortanValue result;
    entry(reinterpret_cast<char*>(&result), heap, reinterpret_cast<char*>(args), 3);
}

TableSP asTable(const ConstantSP& value) {
    return value.isNull() || !value->isTable() ? TableSP() : TableSP(static_cast<Table*>(value.get()));
}

bool hasIndicators(const IndicatorEngine& record) {
    return !record.engine.isNull() || record.computation.subscribed;
}

}  // namespace

void constantToJITValue(const ConstantSP& value, Vortan::VortanValue& slot) {
    slot.clear();
    if (value.isNull()) return;
    if (!value->isScalar()) {
        slot.setObject(value);
        return;
    }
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
    if (value->isNull()) slot.setFlags(slot.getFlags() | VortanValue::FLAG_NULL);
    value->setTemporary(false);
}

void StockBacktestEngine::prepareJITMode() {
    ConstantSP context = config_.config.isNull() ? ConstantSP() : config_.config->getMember(new String("context"));
    if (context.isNull() || context->isNull()) context = config_.context;
    jitContext.contextInstance = convertDictToJITClassInstance(context, "stockContext");
    setJITInt(*jitContext.contextInstance, 1, config_.startDate);
    jitContextArg = objectValue(ConstantSP(jitContext.contextInstance.get()));
    jitContext.contextValue = jitContextArg;
    initJITContextIndex(jitContext);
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
    auto queue = prepraeMatchingOpenOrders(config_.outputQueuePosition != 0);
    jitFields.openOrderOPQClass = initJITClass("openOrderOPQ", queue.first, queue.second, false, "BacktestClass");
}

void StockBacktestEngine::handleOnBar(Heap* heap, const ConstantSP& message, long long barTime) {
    if (config_.dataType == 3 && !universe_.empty()) barSymbols.clear();
    if (config_.isJIT) {
        if (barJIT.count == 0) return;
        handleOnBarJIT(heap, message);
        return;
    }
    if (message.isNull() || message->size() == 0) return;
    handleOnBarNonJIT(heap, asTable(message), barTime);
}

void StockBacktestEngine::handleOnBarJIT(Heap* heap, const ConstantSP& message) {
    VortanValue args[3];
    args[0] = jitContextArg;
    constantToJITValue(barJIT.getWrapperDict(), args[1]);
    args[2] = nullBool();
    IndicatorEngine& kline = indicatorInfo.klineEngine;
    TableSP indicator;
    if (hasIndicators(kline)) {
        indicator = getIndicatorHelper(kline, asTable(message), false);
        appendRealtimeTable(realTimeTables.ohlc, indicator);
        args[2] = objectValue(convertEngineTableToDictOfClass(indicator, jitFields.onBarIndicatorInstances,
                                                              jitFields.onBarIndicatorClass));
    }
    callEntry(jitContext.onBar, heap, args);
    if (!indicator.isNull()) clearOutPutTable(kline);
    barJIT.count = 0;
}

void StockBacktestEngine::handleOnBarOnFrequency(Heap* heap, const ConstantSP& message,
                                                 const ConstantSP& indicators) {
    if (message.isNull() || message->size() == 0) return;
    if (indicators.isNull() || message->size() != indicators->size())
        throw RuntimeException("[PLUGIN::BACKTEST] Compute indicator failed.");
    if (config_.isJIT)
        handleOnBarOnFrequencyJIT(heap, message, indicators);
    else
        handleOnBarOnFrequencyNonJIT(heap, message, indicators);
}

void StockBacktestEngine::handleOnBarOnFrequencyJIT(Heap* heap, const ConstantSP& message,
                                                    const ConstantSP& indicators) {
    VortanValue args[3];
    args[0] = jitContextArg;
    constantToJITValue(snapshotJIT.convertQuotationTable(asTable(message), barRows), args[1]);
    args[2] = nullBool();
    IndicatorEngine& kline = indicatorInfo.snapshotKlineEngine;
    if (!kline.engine.isNull()) {
        appendTable(asTable(kline.engine), asTable(indicators));
        appendRealtimeTable(realTimeTables.snapshotOhlc, kline.outputTable);
        args[2] = objectValue(convertEngineTableToDictOfClass(kline.outputTable, jitFields.onBarIndicatorInstances,
                                                              jitFields.onBarIndicatorClass));
    }
    callEntry(jitContext.onBar, heap, args);
    if (!kline.engine.isNull()) kline.outputTable->clear();
}

void StockBacktestEngine::callOnBarInSnapshotModeJIT(Heap* heap, const TableSP& barTable,
                                                     const TableSP& indicatorTable) {
    VortanValue args[3];
    args[0] = jitContextArg;
    constantToJITValue(snapshotJIT.convertQuotationTable(barTable, barRows), args[1]);
    args[2] = nullBool();
    if (!indicatorTable.isNull()) {
        if (indicatorTable->rows() != barRows->size()) throw RuntimeException("outputTable and barIndex must be the same");
        args[2] = objectValue(convertEngineTableToDictOfClass(indicatorTable, jitFields.onBarIndicatorInstances,
                                                              jitFields.onBarIndicatorClass));
    }
    callEntry(jitContext.onBar, heap, args);
}

void StockBacktestEngine::callOnSnapshotJIT(Heap* heap, const TableSP& indicatorTable) {
    if (!indicatorTable.isNull())
        convertEngineTableToDictOfClass(indicatorTable, jitFields.onSnapshotIndicatorInstances,
                                        jitFields.onSnapshotIndicatorClass);
    const uint64_t count = snapshotJIT.count;
    for (uint64_t i = 0; i < count; ++i) {
        VortanValue args[3];
        args[0] = jitContextArg;
        args[1] = objectValue(ConstantSP(snapshotJIT.instances[i].get()));
        args[2] = indicatorTable.isNull() ? nullBool()
                                          : objectValue(ConstantSP(jitFields.onSnapshotIndicatorInstances[i].get()));
        callEntry(jitContext.onSnapshot, heap, args);
    }
    snapshotJIT.count = 0;
}

void StockBacktestEngine::handleTickSnapshotJITHelper(Heap* heap, const TableSP& snapshotTable, bool withIndicators) {
    snapshotFromMatchingJIT.appendSnapshot(snapshotTable);
    for (uint64_t i = 0; i < snapshotFromMatchingJIT.count; ++i) {
        VortanValue args[3];
        args[0] = jitContextArg;
        args[1] = objectValue(ConstantSP(snapshotFromMatchingJIT.instances[i].get()));
        args[2] = withIndicators ? objectValue(ConstantSP(jitFields.onSnapshotIndicatorInstances[i].get()))
                                 : nullBool();
        callEntry(jitContext.onSnapshot, heap, args);
    }
}

}  // namespace BacktestPlugin
}  // namespace krv
