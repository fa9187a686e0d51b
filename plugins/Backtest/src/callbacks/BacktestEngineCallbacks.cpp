// Installing the strategy's callbacks: which ones a data type and snapshot
// mode require or never calls, the onTimer setting, and the finalize call.
#include "Crypto/CryptoFacet.h"
#include "engine/AccountPolicy.h"
#include "engine/BacktestEngine.h"

#include "krv/exceptions.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// onTick, onTransaction and the timer functions have no entry, so a lookup by code must allow for
// a missing name.
std::unordered_map<int, std::string> makeCallbackNames() {
    // The 8 is a starting bucket count and no limit; the map grows if more names are added.
    std::unordered_map<int, std::string> names(8);
    names.emplace(CB_INITIALIZE, "initialize");
    names.emplace(CB_FINALIZE, "finalize");
    names.emplace(CB_BEFORE_TRADING, "beforeTrading");
    names.emplace(CB_AFTER_TRADING, "afterTrading");
    names.emplace(CB_ON_BAR, "onBar");
    names.emplace(CB_ON_SNAPSHOT, "onSnapshot");
    names.emplace(CB_ON_ORDER, "onOrder");
    names.emplace(CB_ON_TRADE, "onTrade");
    return names;
}

[[noreturn]] void refuse(const char* message) { throw RuntimeException(std::string("[PLUGIN::BACKTEST] ") + message); }

}  // namespace

// Filled during static initialization, so static initializers in other source files must not rely
// on it being ready.
const std::unordered_map<int, std::string> callbackNames = makeCallbackNames();

// The position in the list decides the role: 0 initialize, 1 beforeTrading, 2 onBar or onTick by
// data type, 3 onSnapshot, 4 and 5 the order callbacks, 6 afterTrading, 7 finalize, 8
// onTransaction.
void BacktestEngine::initializeEngine(Heap*, const std::vector<FunctionDefSP>& callbacks,
                                      const DictionarySP& context) {
    if (callbacks.size() != 9) throw RuntimeException("[PLUGIN::BACKTEST] initializeEngine takes 9 callbacks.");
    // Only a multi-asset account takes its context here, and it does so ahead of the callback
    // checks.
    if (config_.isMultiAssetAccount) this->callbacks().contextDict() = context;
    FunctionDefSP barOrTick = callbacks[2];
    FunctionDefSP snapshot = callbacks[3];
    const int dataType = config_.dataType;
    // Every check runs before any store: a refused set leaves the old one.
    if (isBar(dataType)) {
        // A missing onBar is accepted when a timer exists, either as a function or as a date list,
        // so the timer setting has to be installed before this call to count.
        if (barOrTick.isNull()) {
            if (this->callbacks().onTimeCallbacks().empty() && this->callbacks().onTime().dates.empty())
                refuse("Must set onBar in minute or day mode when not set onTimer callback.");
            barOrTick = new JITEmptyFunctionDef();
        }
        // An onSnapshot given in bar mode is dropped without an error.
        snapshot = FunctionDefSP();
    } else if (isSnapshot(dataType)) {
        // Mode 0 keeps onSnapshot alone, mode 1 needs both callbacks, and every other value is
        // treated as mode 2, which keeps onBar alone.
        const int mode = cursor().snapshotMode().callbackForSnapshot;
        if (mode == 0) {
            if (snapshot.isNull()) refuse("Must set onSnapshot in snasphot mode 0.");
            barOrTick = FunctionDefSP();
        } else if (mode == 1) {
            if (snapshot.isNull()) refuse("Must set onSnapshot in snasphot mode 1.");
            if (barOrTick.isNull()) refuse("Must set onBar in snasphot mode 1.");
        } else {
            if (barOrTick.isNull()) refuse("Must set onBar in snasphot mode 2.");
            snapshot = FunctionDefSP();
        }
    } else {
        if (snapshot.isNull()) refuse("Must set onSnapshot in tick data type.");
        if (config_.enableSubscriptionToTickQuotes && barOrTick.isNull())
            refuse("Invalid config: enableSubscriptionToTickQuotes is true but onTick is not set.");
        // Unlike the unused callbacks of the other data types, a surplus onTick is refused, not
        // dropped.
        if (!config_.enableSubscriptionToTickQuotes && !barOrTick.isNull())
            refuse("Invalid config: can't set onTick when enableSubscriptionToTickQuotes is false.");
    }
    // Slot 2 ends up in exactly one of onTick and onBar; the other is reset so that no function
    // from an earlier set remains.
    const bool tick = isTick(dataType);
    this->callbacks().functions().onTick = tick ? barOrTick : FunctionDefSP();
    this->callbacks().functions().onBar = tick ? FunctionDefSP() : barOrTick;
    this->callbacks().functions().initialize = callbacks[0];
    this->callbacks().functions().beforeTrading = callbacks[1];
    this->callbacks().functions().onSnapshot = snapshot;
    this->callbacks().functions().afterTrading = callbacks[6];
    this->callbacks().functions().finalize = callbacks[7];
    this->callbacks().functions().onTransaction = callbacks[8];
    callbackMode().installOrderCallbacks(*this, callbacks[4], callbacks[5]);
}

void BacktestEngine::initOnTimeCallback(const ConstantSP& onTimer) {
    // A null setting leaves the schedule alone and gives no timers. The map
    // is replaced before the multi-asset refusal.
    callbacks().onTimeCallbacks() = setOnTimeCallback(onTimer, config_.dataType == DATA_DAY_BAR, callbacks().onTime());
    // An empty setting passes for every account kind; only actual timer functions are refused.
    if (!accountRules(config_).takesTimers && !callbacks().onTimeCallbacks().empty())
        refuse("Not support onTimer in multiAsset backtest yet.");
}

void BacktestEngine::finalize(Heap* heap, std::vector<ConstantSP>& args) {
    callbackMode().callFinalize(*this, heap, args);
}

}  // namespace BacktestPlugin
}  // namespace krv
