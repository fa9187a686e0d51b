// What the engine hands to the strategy callbacks: the callbacks and host
// functions, the context dictionary, the argument vector and the void
// argument, the message dictionaries of each quotation kind and the onTimer
// schedule.
#pragma once

#include <vector>

#include "callbacks/Timers.h"
#include "core/EngineState.h"
#include "feed/DataSource.h"
#include "krv/dictionary.h"

namespace krv {
namespace BacktestPlugin {

class CallbackArgs {
public:
    // The strategy callbacks and the host functions called by name.
    BacktestFunctions& functions() { return functions_; }
    const BacktestFunctions& functions() const { return functions_; }
    // The strategy's context dictionary (the first argument of a callback).
    DictionarySP& contextDict() { return contextDict_; }
    const DictionarySP& contextDict() const { return contextDict_; }
    // The argument vector of a callback call and the void value.
    std::vector<ConstantSP>& callbackArgs() { return callbackArgs_; }
    ConstantSP& voidArg() { return voidArg_; }
    // Message dictionaries handed to onSnapshot, onBar and onTick.
    SnapshotMsgDict& snapshotMsgs() { return snapshotMsgs_; }
    BarMsgDict& barMsgs() { return barMsgs_; }
    TickMsgDicts& tickMsgs() { return tickMsgs_; }
    // onTimer: second of day -> function, and the schedule.
    TimerMap& onTimeCallbacks() { return onTimeCallbacks_; }
    const TimerMap& onTimeCallbacks() const { return onTimeCallbacks_; }
    OnTimeData& onTime() { return onTime_; }

private:
    DictionarySP contextDict_;
    BacktestFunctions functions_;
    std::vector<ConstantSP> callbackArgs_;
    ConstantSP voidArg_;
    SnapshotMsgDict snapshotMsgs_;
    BarMsgDict barMsgs_;
    TickMsgDicts tickMsgs_;
    TimerMap onTimeCallbacks_;
    OnTimeData onTime_;
};

}  // namespace BacktestPlugin
}  // namespace krv
