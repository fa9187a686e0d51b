// The strategy callback object of interpreted mode: calls the strategy's
// script functions with [context, message, indicator] argument vectors.
//
// The context dictionary keeps its own tradeDate, tradeTime and barTime
// scalars, updated in place. `callArgs` holds the context alone between
// quotation calls; a quotation call grows it by the message and indicator
// arguments and shrinks it back on every exit, a throwing callback included.
#include <string>

#include "callbacks/StrategyCall.h"
#include "callbacks/UserPolicy.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/type_traits.h"
#include "krv/util.h"
#include "util/TableHelpers.h"

namespace krv {
namespace BacktestPlugin {

namespace {

FunctionDefSP take(const PolicyCallbacks& callbacks, int kind) {
    auto found = callbacks.find(kind);
    return found == callbacks.end() ? FunctionDefSP() : found->second;
}

ConstantSP newVoid() { return Util::createConstant(DT_VOID); }

// Shrinks the argument vector back to the context when a quotation call ends.
class ContextOnlyOnExit {
public:
    explicit ContextOnlyOnExit(std::vector<ConstantSP>& args) : args_(args) {}
    ~ContextOnlyOnExit() { args_.resize(1); }
    ContextOnlyOnExit(const ContextOnlyOnExit&) = delete;
    ContextOnlyOnExit& operator=(const ContextOnlyOnExit&) = delete;

private:
    std::vector<ConstantSP>& args_;
};

// The onTimer functions due at `time`: intraday entries still pending whose
// time of day is reached (snapshots: at or before it) or met exactly (bars),
// or the date-list function on each call of a listed date.
void collectDueTimers(OnTimeData& onTime, long long time, bool exact, std::vector<FunctionDefSP>& due) {
    due.clear();
    if (time == 0) return;
    const int day = static_cast<int>(time / MILLIS_PER_DAY);
    const int timeOfDay = static_cast<int>(time % MILLIS_PER_DAY);
    if (onTime.dateListMode) {
        if (onTime.dates.count(day) != 0) due.push_back(onTime.dateListCallback);
        return;
    }
    auto found = onTime.schedule.find(day);
    if (found == onTime.schedule.end()) return;
    for (OnTimeInfo& entry : found->second) {
        if (!entry.active) continue;
        if (exact ? entry.timeOfDay == timeOfDay : entry.timeOfDay <= timeOfDay) {
            due.push_back(entry.function);
            entry.active = false;
        }
    }
}

// One quotation callback: the rows selected since the last call, with the
// indicator rows of the slot when one is set.
void onQuotation(UserPolicyInterpreter& policy, Heap* heap, const FunctionDefSP& callback,
                 const std::shared_ptr<Indicator>& slot, MsgDict* container, bool perMessage, long long time,
                 bool exact) {
    collectDueTimers(policy.onTime, time, exact, policy.dueTimers);
    std::vector<ConstantSP>& args = policy.callArgs;
    ContextOnlyOnExit restore(args);
    args.resize(1);
    const TableSP messages = policy.savedRows.isNull() ? policy.rowsView : policy.savedRows;
    args.push_back(policy.msgAsTable ? ConstantSP(messages) : policy.voidArg);
    TableSP indicator;
    if (slot) {
        if (!slot->batchMode)
            indicator = slot->outputTable;
        else
            indicator = slot->savedRows.isNull() ? slot->computation.computeTb : slot->savedRows;
        if (indicator->rows() != messages->rows())
            throw RuntimeException("[PLUGIN::BACKTEST] Compute indicator failed. msg size: " +
                                   std::to_string(messages->rows()) + ", indicator size " +
                                   std::to_string(indicator->rows()));
        args.push_back(policy.msgAsTable ? ConstantSP(indicator) : policy.voidArg);
        appendRealtimeTable(slot->realtimeTable, indicator);
    } else {
        args.push_back(policy.voidArg);
    }

    // The due timers run once, before the first call, with its arguments.
    auto timersThen = [&] {
        for (const FunctionDefSP& timer : policy.dueTimers) callStrategy(heap, timer, args);
        policy.dueTimers.clear();
    };
    if (policy.msgAsTable) {
        timersThen();
        callStrategy(heap, callback, args);
    } else if (container == nullptr) {
        args[1] = policy.messageOf ? policy.messageOf(messages) : parseTableMsgToDict(messages, policy.keyColumn);
        if (slot && !perMessage) args[2] = parseTableMsgToDict(indicator);
        timersThen();
        callStrategy(heap, callback, args);
    } else if (!perMessage) {
        args[1] = container->getWrapperDict(true);
        if (slot) args[2] = parseTableMsgToDict(indicator);
        timersThen();
        callStrategy(heap, callback, args);
    } else {
        for (int i = 0; i < container->count; ++i) {
            args[1] = container->msgDicts[i];
            if (slot) args[2] = indicator->get(i);
            timersThen();
            callStrategy(heap, callback, args);
        }
        container->count = 0;
    }

    policy.savedRows = TableSP();
    if (!slot) return;
    if (slot->batchMode)
        slot->savedRows = TableSP();
    else
        slot->outputTable->clear();
}

}  // namespace

UserPolicyInterpreter::UserPolicyInterpreter(PolicyEngine* owner)
    : UserPolicy(owner), msgAsTable(owner->messagesAsTable()), voidArg(newVoid()) {}

UserPolicyInterpreter::~UserPolicyInterpreter() = default;

ConstantSP UserPolicyInterpreter::getContext() { return context; }

void UserPolicyInterpreter::setTradeDate(int date) { tradeDateValue->setInt(date); }
void UserPolicyInterpreter::setTradeTime(long long time) { tradeTimeValue->setLong(time); }
void UserPolicyInterpreter::setBarTime(long long time) { barTimeValue->setLong(time); }

void UserPolicyInterpreter::setCallbacks(PolicyCallbacks& callbacks, const ConstantSP& contextValue) {
    context = contextValue;
    callArgs.assign(1, context);
    tradeDateValue = context->getMember(new String("tradeDate"));
    tradeTimeValue = context->getMember(new String("tradeTime"));
    barTimeValue = context->getMember(new String("barTime"));
    context->set(new String("engine"), new Long(engine->policyEngineId()));
    initializeCallback = take(callbacks, CB_INITIALIZE);
    finalizeCallback = take(callbacks, CB_FINALIZE);
    beforeTradingCallback = take(callbacks, CB_BEFORE_TRADING);
    afterTradingCallback = take(callbacks, CB_AFTER_TRADING);
    onOrderCallback = take(callbacks, CB_ON_ORDER);
    onTradeCallback = take(callbacks, CB_ON_TRADE);
    onBarCallback = take(callbacks, CB_ON_BAR);
    onSnapshotCallback = take(callbacks, CB_ON_SNAPSHOT);
    if (onBarCallback.isNull() && onSnapshotCallback.isNull())
        throw IllegalArgumentException("setCallbacks", "[PLUGIN::BACKTEST] onBar and onSnaphot are both null");
}

void UserPolicyInterpreter::initialize(Heap* callHeap) { callStrategy(callHeap, initializeCallback, callArgs); }
void UserPolicyInterpreter::beforeTrade(Heap* callHeap) { callStrategy(callHeap, beforeTradingCallback, callArgs); }
void UserPolicyInterpreter::afterTrade(Heap* callHeap) { callStrategy(callHeap, afterTradingCallback, callArgs); }

void UserPolicyInterpreter::finalize(Heap* callHeap) {
    callStrategy(callHeap, finalizeCallback, callArgs);
    dropIndicators(callHeap);
}

namespace {

// The arguments of one order or trade event, in the policy's vector of its nesting level.
class EventArgs {
public:
    EventArgs(UserPolicyInterpreter& policy, const ConstantSP& message) : policy_(policy) {
        if (policy.eventArgs.size() <= policy.eventDepth) policy.eventArgs.emplace_back();
        values_ = &policy.eventArgs[policy.eventDepth++];
        values_->clear();
        values_->push_back(policy.context);
        values_->push_back(message);
    }
    ~EventArgs() {
        values_->clear();
        --policy_.eventDepth;
    }
    EventArgs(const EventArgs&) = delete;
    EventArgs& operator=(const EventArgs&) = delete;
    std::vector<ConstantSP>& values() { return *values_; }

private:
    UserPolicyInterpreter& policy_;
    std::vector<ConstantSP>* values_;
};

}  // namespace

void UserPolicyInterpreter::onOrder(Heap* callHeap, const ConstantSP& order) {
    EventArgs args(*this, order);
    callStrategy(callHeap, onOrderCallback, args.values());
}

void UserPolicyInterpreter::onTrade(Heap* callHeap, const ConstantSP& trade) {
    EventArgs args(*this, trade);
    callStrategy(callHeap, onTradeCallback, args.values());
}

void UserPolicyInterpreter::prepareTable(Heap* callHeap, const TableSP& quotation, bool) {
    appendedTable = quotation;
    keyColumn = messageKeyColumn(*quotation);
    rowsView = new SubTable(quotation, 0, 0);
    for (const std::shared_ptr<Indicator>& slot : {barIndicator, snapshotIndicator})
        if (slot && slot->batchMode) batchComputeIndicatorHelper(callHeap, slot->computation, quotation, 4);
}

void UserPolicyInterpreter::selectRows(const VectorSP& rows, const VectorSP& indicatorRows, bool,
                                       IndicatorType type) {
    static_cast<SubTable*>(rowsView.get())->reset(rows);
    if (!savedRows.isNull()) appendTable(savedRows, rowsView);
    const std::shared_ptr<Indicator>& slot = type == BAR_INDICATOR ? barIndicator : snapshotIndicator;
    if (!slot) return;
    const VectorSP& indicatorIndex = indicatorRows.isNull() ? rows : indicatorRows;
    if (slot->batchMode) {
        resetIndicatorComputeTb(slot->computation, indicatorIndex);
        if (!slot->savedRows.isNull()) appendTable(slot->savedRows, slot->computation.computeTb);
        return;
    }
    appendTable(TableSP(static_cast<Table*>(slot->engine.get())), new SubTable(appendedTable, indicatorIndex));
}

void UserPolicyInterpreter::saveRows() {
    savedRows = appendedTable->getInstance(0);
    appendTable(savedRows, rowsView);
    if (!barIndicator || !barIndicator->batchMode) return;
    const TableSP& window = barIndicator->computation.computeTb;
    if (window.isNull()) return;
    barIndicator->savedRows = window->getInstance(0);
    appendTable(barIndicator->savedRows, window);
}

void UserPolicyInterpreter::onBar(Heap* callHeap, BarMsgDict* msgs, long long time) {
    onQuotation(*this, callHeap, onBarCallback, barIndicator, msgs, false, time, true);
}

void UserPolicyInterpreter::onSnapshot(Heap* callHeap, SnapshotMsgDict* msgs, bool perMessage, long long time) {
    onQuotation(*this, callHeap, onSnapshotCallback, snapshotIndicator, msgs, perMessage, time, false);
}

}  // namespace BacktestPlugin
}  // namespace krv
