// JIT mode of the futures account: the "futureContext" instance and the
// result classes made at construction, the compiled entries of the strategy,
// and onBar and onSnapshot calls with JIT values (context, message,
// indicators; a null BOOL when there are no indicators).
#include "Derivatives/FutureEngine.h"
#include "indicators/IndicatorUtil.h"
#include "jit/JitBridge.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "orders/OpenOrderRows.h"
#include "util/PluginTypeUtils.h"
#include "util/Schema.h"
#include "util/TableHelpers.h"

namespace krv {
namespace BacktestPlugin {

namespace {

using Vortan::VortanValue;

// Connects the futures account to the compiled callbacks of a strategy. prepareJITMode creates the
// context instance and the order classes at construction; initializeJIT later looks up the entries
// and runs initialize. Each bar or snapshot call then fills three arguments (context, message,
// indicators) and passes them to the compiled entry. Indicator rows become instances in a pool
// that prepareIndicatorClass empties for each new subscription. Unlike its namesake in the
// engine's main source, this asTable answers a value that is no table with an empty handle instead
// of throwing.
TableSP asTable(const ConstantSP& value) {
    return value.isNull() || !value->isTable() ? TableSP() : TableSP(static_cast<Table*>(value.get()));
}

}  // namespace

void FutureBacktestEngine::prepareJITMode() {
    // Without a config dictionary the conversion gets an empty handle; otherwise it gets whatever
    // "context" holds.
    ConstantSP context = config().config.isNull() ? ConstantSP() : config().config->getMember(new String("context"));
    jit().context().contextInstance = convertDictToJITClassInstance(context, "futureContext");
    // The start date goes to a fixed slot number, while the engine id is written through
    // engineIndex.
    setJITInt(*jit().context().contextInstance, 1, config().startDate);
    // The context is wrapped once, and this value is the first argument of each compiled call
    // below, so the callbacks all work on one context instance.
    jit().contextArg() = jitObjectValue(ConstantSP(jit().context().contextInstance.get()));
    jit().context().contextValue = jit().contextArg();
    initJITContextIndex(jit().context());
    prepareJITResults();
    const NameTypeList& open = openOrderCols();
    jitFields.openOrderClass = initJITClass("openOrderDefault", open.names, open.types, false, "BacktestClass");
    // The layout returned depends on whether outputQueuePosition is non-zero, so the class below
    // is fixed to that setting at construction.
    auto queue = prepraeMatchingOpenOrders(config().outputQueuePosition != 0);
    jitFields.openOrderQueueClass = initJITClass("openOrderOPQ", queue.first, queue.second, false, "BacktestClass");
}

void FutureBacktestEngine::setJITEngineId() {
    // Runs from the constructor and again from initializeJIT, so the attribute follows id() if it
    // changed in between. The context instance must already exist.
    setJITLong(*jit().context().contextInstance, jit().context().engineIndex, id());
}

void FutureBacktestEngine::initializeJIT(Heap* heap, const std::vector<FunctionDefSP>&) {
    // The callbacks the base kept for the data type and mode; an absent one has no entry.
    const KalvClassSP contextClass = jit().context().contextInstance->getClass();
    // Entries are looked up against the class of the context instance, so prepareJITMode must have
    // run. A null function yields nullptr, which is tested before initialize is called.
    auto entryOf = [&contextClass](const FunctionDefSP& function, const char* name) -> JitCallback {
        return function.isNull() ? nullptr : getJITVersionFunction(function, name, contextClass);
    };
    jit().context().initialize = entryOf(callbacks().functions().initialize, "initialize");
    jit().context().beforeTrading = entryOf(callbacks().functions().beforeTrading, "beforeTrading");
    jit().context().onSnapshot = entryOf(callbacks().functions().onSnapshot, "onSnapshot");
    jit().context().afterTrading = entryOf(callbacks().functions().afterTrading, "afterTrading");
    jit().context().finalize = entryOf(callbacks().functions().finalize, "finalize");
    jit().context().onBar = entryOf(callbacks().functions().onBar, "onBar");
    // The manager numbers the engine after building it.
    setJITEngineId();
    // A multi-asset account still gets its entries and id, but its initialize is not run from
    // here. For other accounts, initialize starts with the id already in the context.
    if (config().isMultiAssetAccount || jit().context().initialize == nullptr) return;
    VortanValue result;
    VortanValue argument(jit().contextArg());
    // The entry takes raw addresses: one for its result, which is not read afterwards, and one for
    // its single argument.
    jit().context().initialize(reinterpret_cast<char*>(&result), heap, reinterpret_cast<char*>(&argument), 1);
}

void FutureBacktestEngine::prepareIndicatorClass(const TableSP& output) {
    // A new class per subscription; instances of an older class do not serve it.
    jitFields.indicatorInstances.clear();
    prepareIndicatorJIT(jitFields.indicatorClass, "FutureOnBarIndicator", output, jitFields.indicatorInstances);
}

ConstantSP FutureBacktestEngine::indicatorArgument(const TableSP& rows) {
    return convertEngineTableToDictOfClass(rows, jitFields.indicatorInstances, jitFields.indicatorClass);
}

void FutureBacktestEngine::handleOnBarJIT(Heap* heap, const TableSP& bars) {
    VortanValue args[3];
    args[0] = jit().contextArg();
    // The lent batch stays in scope until the callback has returned, because the message argument
    // is built from it.
    const JITMsgInstances::LentBatch batch = jit().barMsgs().lendBatch();
    constantToJITValue(jit().barMsgs().getWrapperDict(batch), args[1], false);
    args[2] = jitNullIndicator();
    IndicatorEngine& kline = indicatorInfo().klineEngine;
    TableSP indicator;
    if (hasIndicators(kline)) {
        // The reactive engine's output, or this bar's rows of the batch computation.
        indicator = getIndicatorHelper(kline, bars, false);
        // The rows reach the real-time table before onBar runs, so they are already there if the
        // callback throws.
        appendRealtimeTable(ledger().realTimeTables().ohlc, indicator);
        args[2] = jitObjectValue(indicatorArgument(indicator));
    }
    callJitEntry(jit().context().onBar, heap, args);
    // The handle is filled only when there are indicators, so a strategy without them skips the
    // clearing. It comes after the callback, which works on these rows.
    if (!indicator.isNull()) clearOutPutTable(kline);
}

void FutureBacktestEngine::callOnSnapshotJIT(Heap* heap, const TableSP& indicatorTable) {
    // Called for its effect on the instance pool; the returned dictionary is dropped, because the
    // loop below takes the instances by row number.
    if (!indicatorTable.isNull()) indicatorArgument(indicatorTable);
    const JITMsgInstances::LentBatch batch = jit().snapshotMsgs().lendBatch();
    const INDEX indicatorRows = indicatorTable.isNull() ? 0 : indicatorTable->rows();
    // onSnapshot is called once per message. With three messages and two indicator rows, messages
    // 0 and 1 get instances 0 and 1, and message 2 gets the null indicator.
    for (uint64_t i = 0; i < batch.size(); ++i) {
        VortanValue args[3];
        args[0] = jit().contextArg();
        args[1] = jitObjectValue(ConstantSP(batch[i].get()));
        // Message i goes with indicator row i; a missing row reads as none.
        args[2] = static_cast<INDEX>(i) < indicatorRows
                      ? jitObjectValue(ConstantSP(jitFields.indicatorInstances[i].get()))
                      : jitNullIndicator();
        callJitEntry(jit().context().onSnapshot, heap, args);
    }
}

void FutureBacktestEngine::callOnBarInSnapshotModeJIT(Heap* heap, const TableSP& barTable,
                                                      const TableSP& indicatorTable) {
    VortanValue args[3];
    args[0] = jit().contextArg();
    args[2] = jitNullIndicator();
    if (!indicatorTable.isNull()) {
        // Five bar rows with four indicator rows throw here, before onBar is called.
        if (indicatorTable->rows() != cursor().barRows()->size()) throw RuntimeException("outputTable and barIndex must be the same");
        args[2] = jitObjectValue(indicatorArgument(indicatorTable));
    }
    // Bars made in snapshot mode go through the snapshot message pool, not the one handleOnBarJIT
    // uses.
    constantToJITValue(jit().snapshotMsgs().convertQuotationTable(barTable, cursor().barRows()), args[1], false);
    callJitEntry(jit().context().onBar, heap, args);
}

void FutureBacktestEngine::handleOnBarOnFrequencyJIT(Heap* heap, const TableSP& barTable,
                                                     const TableSP& indicatorRows) {
    VortanValue args[3];
    args[0] = jit().contextArg();
    constantToJITValue(jit().snapshotMsgs().convertQuotationTable(barTable, cursor().barRows()), args[1], false);
    args[2] = jitNullIndicator();
    IndicatorEngine& kline = indicatorInfo().snapshotKlineEngine;
    if (!kline.engine.isNull()) {
        // Appending feeds the engine, whose output is read from outputTable right after, so this
        // step has to come first.
        appendTable(asTable(kline.engine), indicatorRows);
        appendRealtimeTable(ledger().realTimeTables().snapshotOhlc, kline.outputTable);
        args[2] = jitObjectValue(indicatorArgument(kline.outputTable));
    }
    callJitEntry(jit().context().onBar, heap, args);
    // Emptied only after the callback, so the next call's indicators start again at row 0 without
    // rows of this bar.
    if (!kline.engine.isNull()) kline.outputTable->clear();
}

}  // namespace BacktestPlugin
}  // namespace krv
