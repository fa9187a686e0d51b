// Handing a matched quotation batch to the strategy in interpreted mode:
// onSnapshot, onBar (from bars, from snapshots closing a bar period, and at
// frequency boundaries) and the onTimer functions that fall due.
//
// Messages reach the strategy in one of three forms: the batch table itself
// (msgAsTable), one message dictionary per call (createBacktester snapshots
// unless msgAsPiecesOnSnapshot), or the symbol -> message wrapper dictionary.
#include "engine/BacktestEngine.h"

#include "callbacks/StrategyCall.h"
#include "engine/JitCapabilities.h"
#include "krv/exceptions.h"
#include "krv/type_traits.h"
#include "util/BacktestUtilTables.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// Only handleSnapshot uses these forms; the bar handlers choose between table and dictionary by
// msgAsTable alone.
enum class MessageForm { TABLE, PER_MESSAGE, WRAPPER };

// msgAsTable is tested first, so it wins over the per-message form for createBacktester engines as
// well.
MessageForm snapshotForm(const BacktestConfig& config) {
    if (config.msgAsTable) return MessageForm::TABLE;
    if (config.createdByBacktester && !config.msgAsPiecesOnSnapshot) return MessageForm::PER_MESSAGE;
    return MessageForm::WRAPPER;
}

// !isEmptyCallback of `function`, checked again only when it is another object
// than the one kept.
bool callableKept(const FunctionDefSP& function, FunctionDefSP& checked, bool& callable) {
    // Objects are compared by address. Keeping a reference in checked stops the old function from
    // being freed and its address reused by a new one, which would make the kept answer stale.
    if (checked.get() != function.get()) {
        checked = function;
        callable = !isEmptyCallback(function);
    }
    return callable;
}

INDEX rowCount(const ConstantSP& value) { return value.isNull() ? 0 : value->size(); }
INDEX rowCount(const TableSP& value) { return value.isNull() ? 0 : value->size(); }

// Sets a callback argument unless it holds `value` already: the arguments
// stay the same from one snapshot group to the next, and each reference
// count change is an atomic operation.
template <class Pointer>
void keepArg(ConstantSP& slot, const Pointer& value) {
    if (slot.get() != value.get()) slot = value;
}

// Gives a null table for a null or non-table value, so callers can pass an optional indicator
// without testing it first.
TableSP asTable(const ConstantSP& value) {
    return value.isNull() || !value->isTable() ? TableSP() : TableSP(static_cast<Table*>(value.get()));
}

// A record counts as active with either an engine or a subscribed computation; otherwise no
// indicator is computed and the strategy gets the void argument.
bool isActive(const IndicatorEngine& record) { return !record.engine.isNull() || record.computation.subscribed; }

}  // namespace

// Works in two steps: the snapshot batch goes through indicator, timers and onSnapshot, then a
// closed bar period goes to onBar if mode 1 asks for both. The argument vector is shared by all
// handlers and holds context, message and indicator, in that order.
void BacktestEngine::handleSnapshot(Heap* heap, const TableSP& snapshots, bool barReady,
                                    const ConstantSP& barMessages, const TableSP& barTable, long long time) {
    callbacks().callbackArgs().resize(3);
    keepArg(callbacks().callbackArgs()[0], callbacks().contextDict());
    // An earlier call may have left its indicator in this slot, so it is reset even when the batch
    // turns out to be empty.
    keepArg(callbacks().callbackArgs()[2], callbacks().voidArg());
    const MessageForm form = snapshotForm(config_);
    if (rowCount(snapshots) > 0) {
        IndicatorEngine& record = indicatorInfo().snapshotEngine;
        TableSP indicator;
        if (isActive(record)) {
            indicator = getIndicatorHelper(record, snapshots, false);
            appendRealtimeTable(ledger().realTimeTables().snapshot, indicator);
        }
        // Timers run before onSnapshot and before the message count is zeroed below, because
        // callOnTimeInSnapshot walks the same messages.
        handleOnTime(heap, indicator, time, false);
        if (config_.isJIT) {
            requireCapability(capabilities().jitSnapshot, "callOnSnapshotJIT").callOnSnapshotJIT(heap, indicator);
        } else if (form == MessageForm::TABLE) {
            keepArg(callbacks().callbackArgs()[1], snapshots);
            if (!indicator.isNull()) callbacks().callbackArgs()[2] = indicator;
            if (callableKept(callbacks().functions().onSnapshot, checkedOnSnapshot, onSnapshotCallable))
                callbacks().functions().onSnapshot->call(heap, callbacks().callbackArgs());
        } else if (form == MessageForm::PER_MESSAGE) {
            // One check of the callback for the whole batch.
            const FunctionDefSP onSnapshot = callbacks().functions().onSnapshot;
            if (!isEmptyCallback(onSnapshot)) {
                for (int i = 0; i < callbacks().snapshotMsgs().count; ++i) {
                    callbacks().callbackArgs()[1] = callbacks().snapshotMsgs().msgDicts[i];
                    // Row i of the indicator belongs to message i, so the computation has to give
                    // one row per message in the same order.
                    if (!indicator.isNull()) callbacks().callbackArgs()[2] = indicator->get(i);
                    onSnapshot->call(heap, callbacks().callbackArgs());
                }
            }
            // Done even when the callback is empty, so that these messages are not counted again
            // with the next batch.
            callbacks().snapshotMsgs().count = 0;
        } else {
            callbacks().callbackArgs()[1] = callbacks().snapshotMsgs().getWrapperDict(true);
            if (!indicator.isNull()) callbacks().callbackArgs()[2] = parseTableMsgToDict(indicator);
            callStrategy(heap, callbacks().functions().onSnapshot, callbacks().callbackArgs());
        }
        // Cleared only now, after the strategy has read the rows.
        if (!indicator.isNull()) clearOutPutTable(record);
    }
    // Reached with an empty snapshot batch too, so a bar period can close without new snapshots.
    if (cursor().snapshotMode().callbackForSnapshot != 1 || !barReady) return;
    if (barMessages.isNull() || barTable.isNull())
        throw RuntimeException("[PLUGIN::BACKTEST] Can not get data for onBar.");
    // Messages and indicator input must match row for row: 3 messages against 2 table rows stop
    // the run here.
    if (rowCount(barMessages) != barTable->rows())
        throw RuntimeException("[PLUGIN::BACKTEST] Compute indicator failed.");
    // onBar never sees what onSnapshot left as its indicator.
    callbacks().callbackArgs()[2] = callbacks().voidArg();
    IndicatorEngine& kline = indicatorInfo().snapshotKlineEngine;
    if (!kline.engine.isNull()) {
        // Appending the bars drives the indicator engine, whose results are then read from
        // outputTable.
        appendTable(asTable(kline.engine), barTable);
        appendRealtimeTable(ledger().realTimeTables().snapshotOhlc, kline.outputTable);
        if (config_.isJIT) {
            requireCapability(capabilities().jitBarInSnapshot, "callOnSnapshotJIT")
                .callOnBarInSnapshotModeJIT(heap, asTable(barMessages), kline.outputTable);
        } else {
            // Message and indicator are handed over in the same form, both as tables or both as
            // dictionaries.
            const bool asIs = config_.msgAsTable;
            callbacks().callbackArgs()[1] = asIs ? barMessages : parseTableMsgToDict(asTable(barMessages));
            callbacks().callbackArgs()[2] = asIs ? ConstantSP(kline.outputTable) : parseTableMsgToDict(kline.outputTable);
            callStrategy(heap, callbacks().functions().onBar, callbacks().callbackArgs());
        }
        // Without this, the next period's onBar would receive these rows again.
        kline.outputTable->clear();
        return;
    }
    if (config_.isJIT) {
        requireCapability(capabilities().jitBarInSnapshot, "callOnSnapshotJIT")
            .callOnBarInSnapshotModeJIT(heap, asTable(barMessages), TableSP());
        return;
    }
    // With no indicator engine the third argument is still the void value set above.
    callbacks().callbackArgs()[1] = config_.msgAsTable ? barMessages : parseTableMsgToDict(asTable(barMessages));
    callStrategy(heap, callbacks().functions().onBar, callbacks().callbackArgs());
}

// Computes the indicator first, then runs the timers, then onBar, so a timer function sees the
// indicator of the same bars.
void BacktestEngine::handleOnBarNonJIT(Heap* heap, const TableSP& bars, long long time) {
    callbacks().callbackArgs().resize(3);
    callbacks().callbackArgs()[0] = callbacks().contextDict();
    callbacks().callbackArgs()[1] = bars;
    callbacks().callbackArgs()[2] = callbacks().voidArg();
    IndicatorEngine& record = indicatorInfo().klineEngine;
    if (isActive(record)) {
        TableSP indicator = getIndicatorHelper(record, bars, false);
        appendRealtimeTable(ledger().realTimeTables().ohlc, indicator);
        handleOnTime(heap, indicator, time, true);
        if (config_.msgAsTable) {
            callbacks().callbackArgs()[2] = indicator;
        } else {
            // Replaces the bars table placed in this slot at the start.
            callbacks().callbackArgs()[1] = callbacks().barMsgs().getWrapperDict(true);
            callbacks().callbackArgs()[2] = parseTableMsgToDict(indicator);
        }
        callStrategy(heap, callbacks().functions().onBar, callbacks().callbackArgs());
        clearOutPutTable(record);
        return;
    }
    handleOnTime(heap, ConstantSP(), time, true);
    if (!config_.msgAsTable) callbacks().callbackArgs()[1] = callbacks().barMsgs().getWrapperDict(true);
    callStrategy(heap, callbacks().functions().onBar, callbacks().callbackArgs());
}

// Serves onBar alone: no timers fall due here and no snapshot messages are read.
void BacktestEngine::handleOnBarOnFrequencyNonJIT(Heap* heap, const ConstantSP& barMessages,
                                                  const ConstantSP& barTable) {
    callbacks().callbackArgs().resize(3);
    callbacks().callbackArgs()[0] = callbacks().contextDict();
    callbacks().callbackArgs()[2] = callbacks().voidArg();
    const bool asIs = config_.msgAsTable;
    IndicatorEngine& kline = indicatorInfo().snapshotKlineEngine;
    callbacks().callbackArgs()[1] = asIs ? barMessages : parseTableMsgToDict(asTable(barMessages));
    if (!kline.engine.isNull()) {
        appendTable(asTable(kline.engine), asTable(barTable));
        appendRealtimeTable(ledger().realTimeTables().snapshotOhlc, kline.outputTable);
        callbacks().callbackArgs()[2] = asIs ? ConstantSP(kline.outputTable) : parseTableMsgToDict(kline.outputTable);
        callStrategy(heap, callbacks().functions().onBar, callbacks().callbackArgs());
        kline.outputTable->clear();
        return;
    }
    callStrategy(heap, callbacks().functions().onBar, callbacks().callbackArgs());
}

// Splits the time into day and time of day: with 86,400,000 ms in a day, 90,061,000 gives day 1
// and 3,661,000 ms, which is 01:01:01. A time of 0 runs no timer.
void BacktestEngine::handleOnTime(Heap* heap, const ConstantSP& indicator, long long time, bool isBar) {
    if (time == 0) return;
    if (!callbacks().onTime().dateListMode && callbacks().onTime().schedule.empty()) return;  // no timer: no lookup per group
    const int day = static_cast<int>(time / MILLIS_PER_DAY);
    const int timeOfDay = static_cast<int>(time - day * MILLIS_PER_DAY);
    // The time of day plays no part in this mode, and nothing is marked as done: the function runs
    // on every call that falls on a listed day.
    if (callbacks().onTime().dateListMode) {
        if (callbacks().onTime().dates.count(day) != 0) callOnTimeInBar(heap, indicator, callbacks().onTime().dateListCallback);
        return;
    }
    auto found = callbacks().onTime().schedule.find(day);
    if (found == callbacks().onTime().schedule.end()) return;
    // Index loop: a timer function may not add entries, but stay safe if the
    // vector is touched through the engine.
    std::vector<OnTimeInfo>& entries = found->second;
    for (size_t i = 0; i < entries.size(); ++i) {
        OnTimeInfo& entry = entries[i];
        if (!entry.active) continue;
        // Bars need an exact match, snapshots a later time. For an entry at 34,200,000 (09:30), a
        // bar at that value fires it, while a snapshot fires it from 34,200,001 on. Bars at 09:29
        // and 09:31 leave it waiting.
        const bool due = isBar ? entry.timeOfDay == timeOfDay : entry.timeOfDay < timeOfDay;
        if (!due) continue;
        // Switched off before the call, so the entry runs once even if the function throws or
        // leads back here.
        entry.active = false;
        // The copy keeps the function alive should the vector change during the call; entry is not
        // used after this point.
        FunctionDefSP function = entry.function;
        if (isBar)
            callOnTimeInBar(heap, indicator, function);
        else
            callOnTimeInSnapshot(heap, indicator, function);
    }
}

// Calls the function once per message of the batch. It builds its own arguments because
// handleSnapshot has already filled the shared ones for the onSnapshot call that follows.
void BacktestEngine::callOnTimeInSnapshot(Heap* heap, const ConstantSP& indicator, const FunctionDefSP& function) {
    std::vector<ConstantSP> args{callbacks().contextDict(), callbacks().voidArg(), callbacks().voidArg()};
    TableSP rows = asTable(indicator);
    for (int i = 0; i < callbacks().snapshotMsgs().count; ++i) {
        args[1] = callbacks().snapshotMsgs().msgDicts[i];
        // Set on each pass, so a message without an indicator gets the void value.
        args[2] = rows.isNull() ? callbacks().voidArg() : rows->get(i);
        callStrategy(heap, function, args);
    }
}

// Makes one call for the whole batch, and uses dictionaries for bars and indicator even when
// msgAsTable is set.
void BacktestEngine::callOnTimeInBar(Heap* heap, const ConstantSP& indicator, const FunctionDefSP& function) {
    std::vector<ConstantSP> args{callbacks().contextDict(), callbacks().barMsgs().getWrapperDict(false), parseTableMsgToDict(asTable(indicator))};
    callStrategy(heap, function, args);
}

}  // namespace BacktestPlugin
}  // namespace krv
