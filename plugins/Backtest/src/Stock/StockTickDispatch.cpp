// Handing a batch of the tick data types 5 and 6 to the strategy: onTick with
// the entrust or the trade rows, onSnapshot with the batch's snapshot rows or
// the simulator's snapshots, each with the subscribed indicators.
#include "Stock/StockEngine.h"
#include "callbacks/StrategyCall.h"
#include "jit/JitBridge.h"
#include "krv/exceptions.h"
#include "util/PluginTypeUtils.h"
#include "util/TableHelpers.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// Each of the two entry points, handleTick and handleTickSnapshot, gives strategyCall a non-JIT
// and a JIT form of the same work. Both forms run the rows through the active indicator engine,
// append the result to its real-time table, and then call the strategy. The non-JIT forms fill the
// shared callbackArgs with context, message and indicators, while the JIT forms send pooled
// instances through callTickJIT or, for frequency snapshots, a helper. The message dictionaries or
// pools must already hold the batch, since the rows passed in serve mainly the indicators and the
// table form. The engine's output is cleared once it has been used.
bool isActive(const IndicatorEngine& record) { return !record.engine.isNull() || record.computation.subscribed; }

// An object slot over a pooled instance; a missing instance is a null slot.
void instanceValue(const Vortan::JITKalvInstanceSP& instance, Vortan::VortanValue& slot) {
    slot.clear();
    slot.setObject(ConstantSP(instance));
    // The null flag is added to the flags setObject left, so the slot keeps its object type. Both
    // a null pointer and an instance that is itself null count as missing.
    if (instance.isNull() || instance->isNull()) slot.setFlags(slot.getFlags() | Vortan::VortanValue::FLAG_NULL);
}

// A null BOOL: the third JIT argument when there are no indicators.
void nullBool(Vortan::VortanValue& slot) {
    slot.clear();
    slot.setInteger(Vortan::BOOL, 0);
    slot.setNull();
}

}  // namespace

// Returns before any indicator work when there is no onTick or no row, so in that case the
// indicator engines do not see the batch either.
void StockBacktestEngine::handleTick(Heap* heap, const TableSP& rows, bool isEntrust) {
    if (isEmptyCallback(callbacks().functions().onTick) || rows.isNull() || rows->rows() == 0) return;
    callbackMode().strategyCall([&] { handleTickNonJIT(heap, rows, isEntrust); },
                                [&] { handleTickJIT(heap, rows, isEntrust); });
}

// The indicator record of onTick for entrust or trade rows, with its
// real-time table and the flag getIndicatorHelper takes; null when none.
StockBacktestEngine::TickIndicatorSource StockBacktestEngine::tickIndicatorSource(bool isEntrust) {
    // The tick engine takes precedence and serves both row kinds, so the entrust and trade engines
    // are looked at only when it is inactive. The third value tells getIndicatorHelper which kind
    // came in: false for entrust rows, true for trade rows.
    if (isActive(indicatorInfo().tickEngine))
        return {&indicatorInfo().tickEngine, &ledger().realTimeTables().tick, !isEntrust, &jitFields.tickIndicatorClass,
                &jitFields.tickIndicatorInstances, "StockTickIndicator"};
    // The engines for a single kind take one kind of row, so their flag is false in both cases.
    if (isEntrust && isActive(indicatorInfo().entrustEngine))
        return {&indicatorInfo().entrustEngine, &ledger().realTimeTables().entrust, false, &jitFields.entrustIndicatorClass,
                &jitFields.entrustIndicatorInstances, "StockEntrustIndicator"};
    if (!isEntrust && isActive(indicatorInfo().tradeEngine))
        return {&indicatorInfo().tradeEngine, &ledger().realTimeTables().trade, false, &jitFields.tradeIndicatorClass,
                &jitFields.tradeIndicatorInstances, "StockTradeIndicator"};
    return {};
}

// Calls the strategy in one of three forms: once with the table, once per message dictionary, or
// once with a wrapper dictionary for the whole batch. The third argument stays void unless an
// indicator engine is active.
void StockBacktestEngine::handleTickNonJIT(Heap* heap, const TableSP& rows, bool isEntrust) {
    callbacks().callbackArgs().resize(3);
    callbacks().callbackArgs()[0] = callbacks().contextDict();
    callbacks().callbackArgs()[2] = callbacks().voidArg();
    TickMsgDict& dict = isEntrust ? callbacks().tickMsgs().entrust : callbacks().tickMsgs().trade;
    TickIndicatorSource source = tickIndicatorSource(isEntrust);
    TableSP indicators;
    if (source.record != nullptr) {
        indicators = getIndicatorHelper(*source.record, rows, source.second);
        appendRealtimeTable(*source.realtime, indicators);
    }
    if (config().msgAsTable) {
        callbacks().callbackArgs()[1] = rows;
        if (!indicators.isNull()) callbacks().callbackArgs()[2] = indicators;
        callStrategy(heap, callbacks().functions().onTick, callbacks().callbackArgs());
    } else if (config().createdByBacktester) {
        // Message i is paired with indicator row i, so the indicator table must keep the order and
        // number of the batch. With three messages, onTick runs three times, with indicator rows
        // 0, 1 and 2.
        for (int i = 0; i < dict.count; ++i) {
            callbacks().callbackArgs()[1] = dict.msgDicts[i];
            if (!indicators.isNull()) callbacks().callbackArgs()[2] = indicators->get(i);
            callStrategy(heap, callbacks().functions().onTick, callbacks().callbackArgs());
        }
        // Starts the next batch at slot 0. appendTickMsgHelper grows the storage only when count
        // reaches capacity, so the dictionaries already made are used again.
        dict.count = 0;
    } else {
        callbacks().callbackArgs()[1] = dict.getWrapperDict(true);
        if (!indicators.isNull()) callbacks().callbackArgs()[2] = parseTableMsgToDict(indicators);
        callStrategy(heap, callbacks().functions().onTick, callbacks().callbackArgs());
    }
    // Cleared after the calls, because the indicators passed to the strategy come from this
    // record.
    if (source.record != nullptr) clearOutPutTable(*source.record);
}

// Calls the compiled entry once for each instance lent by the pool, pairing it by index with the
// indicator instances. A null indicators pointer means that no engine is active; a null entry ends
// the method before the pool lends its batch.
void StockBacktestEngine::callTickJIT(Heap* heap, const JitCallback& entry, JITMsgInstances& pool,
                                      const std::vector<Vortan::JITKalvInstanceSP>* indicators) {
    if (entry == nullptr) return;
    const JITMsgInstances::LentBatch batch = pool.lendBatch();
    for (uint64_t i = 0; i < batch.size(); ++i) {
        // The slots are built anew for each message, so nothing left by one call reaches the next.
        Vortan::VortanValue args[3];
        args[0] = jit().contextArg();
        instanceValue(batch[i], args[1]);
        // The size check keeps the index in range when there are fewer indicators than messages:
        // with three messages and two indicators, the third call gets the null BOOL.
        if (indicators != nullptr && i < indicators->size())
            instanceValue((*indicators)[i], args[2]);
        else
            nullBool(args[2]);
        Vortan::VortanValue result;
        // The entry takes untyped pointers, so the result slot, the three argument slots and the
        // count must match this layout exactly.
        entry(reinterpret_cast<char*>(&result), heap, reinterpret_cast<char*>(args), 3);
    }
}

void StockBacktestEngine::handleTickJIT(Heap* heap, const TableSP& rows, bool isEntrust) {
    TickIndicatorSource source = tickIndicatorSource(isEntrust);
    const std::vector<Vortan::JITKalvInstanceSP>* indicators = nullptr;
    if (source.record != nullptr) {
        TableSP table = getIndicatorHelper(*source.record, rows, source.second);
        appendRealtimeTable(*source.realtime, table);
        // The class is built from the first indicator table, as its columns are not known earlier,
        // and is kept for later batches. It must exist before the conversion below.
        if (source.jitClass->isNull()) prepareIndicatorJIT(*source.jitClass, source.className, table, *source.instances);
        convertEngineTableToDictOfClass(table, *source.instances, *source.jitClass);
        // The table can be cleared before the strategy runs, because the values now sit in the
        // instances the callback reads.
        clearOutPutTable(*source.record);
        indicators = source.instances;
    }
    callTickJIT(heap, jit().context().onBar, isEntrust ? static_cast<JITMsgInstances&>(jit().tickEntrustMsgs()) : jit().tickTradeMsgs(),
                indicators);
}

void StockBacktestEngine::handleTickSnapshot(Heap* heap, const TableSP& snapshots, bool fromSimulator) {
    // fromSimulator matters only to the non-JIT form, where it picks the message source; the JIT
    // form picks its source by data type.
    callbackMode().strategyCall([&] { handleTickSnapshotNonJIT(heap, snapshots, fromSimulator); },
                                [&] { handleTickSnapshotJIT(heap, snapshots); });
}

// Picks the time for the timers in order of preference: a nonzero snapshotBookTime, then the first
// row's timestamp if the column exists and the value is not null, then the time of the last
// message handled.
long long StockBacktestEngine::tickSnapshotTime(const TableSP& snapshots) const {
    if (snapshotBookTime != 0) return snapshotBookTime;
    const INDEX column = snapshots->getColumnIndex("timestamp");
    if (column >= 0 && snapshots->rows() > 0) {
        const long long stamp = snapshots->getColumn(column)->getLong(0);
        if (stamp != NULL_LONG) return stamp;
    }
    return clock().lastMsgTime();
}

// Works like handleTickNonJIT, but the messages come from the snapshot rows themselves when the
// simulator made them, and from the collected dictionaries otherwise. Due timers run ahead of the
// first callback.
void StockBacktestEngine::handleTickSnapshotNonJIT(Heap* heap, const TableSP& snapshots, bool fromSimulator) {
    if (snapshots.isNull() || snapshots->rows() == 0) return;
    callbacks().callbackArgs().resize(3);
    callbacks().callbackArgs()[0] = callbacks().contextDict();
    callbacks().callbackArgs()[2] = callbacks().voidArg();
    IndicatorEngine& record = indicatorInfo().snapshotEngine;
    const bool hasIndicator = isActive(record);
    TableSP indicators;
    if (hasIndicator) {
        indicators = getIndicatorHelper(record, snapshots, false);
        appendRealtimeTable(ledger().realTimeTables().snapshot, indicators);
    }
    TickMsgDict& dict = callbacks().tickMsgs().snapshot;
    // The timers due by these snapshots run first, once, with the arguments
    // of the first onSnapshot call.
    const bool timers = hasTimers();
    if (config().msgAsTable) {
        callbacks().callbackArgs()[1] = snapshots;
        if (hasIndicator) callbacks().callbackArgs()[2] = indicators;
        if (timers) fireSnapshotTimers(heap, tickSnapshotTime(snapshots), callbacks().callbackArgs());
        callStrategy(heap, callbacks().functions().onSnapshot, callbacks().callbackArgs());
    } else if (config().createdByBacktester) {
        // Simulator snapshots were not collected in dict, so their number comes from the table.
        const INDEX n = fromSimulator ? snapshots->rows() : dict.count;
        for (INDEX i = 0; i < n; ++i) {
            callbacks().callbackArgs()[1] = fromSimulator ? snapshots->get(i) : ConstantSP(dict.msgDicts[i]);
            if (hasIndicator) callbacks().callbackArgs()[2] = indicators->get(i);
            if (timers && i == 0) fireSnapshotTimers(heap, tickSnapshotTime(snapshots), callbacks().callbackArgs());
            callStrategy(heap, callbacks().functions().onSnapshot, callbacks().callbackArgs());
        }
        // Only a batch read from dict empties it; simulator output leaves the collected messages
        // alone.
        if (!fromSimulator) dict.count = 0;
    } else {
        callbacks().callbackArgs()[1] = fromSimulator ? parseTableMsgToDict(snapshots) : ConstantSP(dict.getWrapperDict(true));
        if (hasIndicator) callbacks().callbackArgs()[2] = parseTableMsgToDict(indicators);
        if (timers) fireSnapshotTimers(heap, tickSnapshotTime(snapshots), callbacks().callbackArgs());
        callStrategy(heap, callbacks().functions().onSnapshot, callbacks().callbackArgs());
    }
    // The message is not kept past the call, so that its table can be refilled.
    callbacks().callbackArgs()[1] = callbacks().voidArg();
    callbacks().callbackArgs()[2] = callbacks().voidArg();
    if (hasIndicator) clearOutPutTable(record);
}

// Indicators are computed and converted first, so that both branches below find the instances
// ready.
void StockBacktestEngine::handleTickSnapshotJIT(Heap* heap, const TableSP& snapshots) {
    if (snapshots.isNull() || snapshots->rows() == 0) return;
    IndicatorEngine& record = indicatorInfo().snapshotEngine;
    const bool hasIndicator = isActive(record);
    if (hasIndicator) {
        TableSP table = getIndicatorHelper(record, snapshots, false);
        appendRealtimeTable(ledger().realTimeTables().snapshot, table);
        if (jitFields.onSnapshotIndicatorClass.isNull())
            prepareIndicatorJIT(jitFields.onSnapshotIndicatorClass, "StockOnSnapshotIndicator", table,
                                jitFields.onSnapshotIndicatorInstances);
        convertEngineTableToDictOfClass(table, jitFields.onSnapshotIndicatorInstances,
                                        jitFields.onSnapshotIndicatorClass);
        clearOutPutTable(record);
    }
    // For this data type the helper gets the snapshot table itself; for the other, the messages
    // come from the tickSnapshotMsgs pool.
    if (config().dataType == DATA_TICK_FREQUENCY) {
        handleTickSnapshotJITHelper(heap, snapshots, hasIndicator);
        return;
    }
    callTickJIT(heap, jit().context().onSnapshot, jit().tickSnapshotMsgs(),
                hasIndicator ? &jitFields.onSnapshotIndicatorInstances : nullptr);
}

}  // namespace BacktestPlugin
}  // namespace krv
