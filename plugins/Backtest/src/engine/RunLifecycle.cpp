// The run from the strategy's side and the engine's: installing the callbacks
// and the finalize call, then the status, the end of a run, the teardown of
// the engines it drives, the account set-up and the initial positions.

#include "engine/EngineBase.h"

#include "SimulatorPlugin.h"
#include "core/AccountPolicy.h"
#include "core/PositionSetting.h"
#include "krv/exceptions.h"
#include "krv/matching_engine.h"
#include "krv/scalar.h"
#include "krv/util.h"

// ==========================================================================
// Installing the strategy's callbacks: which ones a data type and snapshot
// mode require or never calls, the onTimer setting, and the finalize call.

namespace krv {
namespace BacktestPlugin {

namespace {

// Maps the callback codes to the names a strategy knows them by. Timer, tick and transaction
// callbacks have no entry, so a lookup has to allow for a missing code.
std::unordered_map<int, std::string> makeCallbackNames() {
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

// Throws with the plugin's prefix. Being noreturn, it can close a branch without a return
// statement after it.
[[noreturn]] void refuse(const char* message) { throw RuntimeException(std::string("[PLUGIN::BACKTEST] ") + message); }

}  // namespace

// Filled during static initialisation, so static initialisers in other translation units must not
// rely on it.
const std::unordered_map<int, std::string> callbackNames = makeCallbackNames();

// Takes the callbacks by position: initialize, beforeTrading, onBar or onTick, onSnapshot, two
// order callbacks, afterTrading, finalize, onTransaction. Which of the market-data callbacks are
// required depends on the data type and, for snapshots, on the snapshot mode.
void BacktestEngine::initializeEngine(Heap*, const std::vector<FunctionDefSP>& callbacks,
                                      const DictionarySP& context) {
    if (callbacks.size() != 9) throw RuntimeException("[PLUGIN::BACKTEST] initializeEngine takes 9 callbacks.");
    if (config_.isMultiAssetAccount) this->callbacks().contextDict() = context;
    // Slots 2 and 3 are held in locals because the checks below may replace or clear them before
    // they are installed.
    FunctionDefSP barOrTick = callbacks[2];
    FunctionDefSP snapshot = callbacks[3];
    const int dataType = config_.dataType;
    // Every check runs before any store: a refused set leaves the old one.
    if (isBar(dataType)) {
        // Bar data may go without onBar if a timer is set. That is read from the timer map and
        // schedule, so initOnTimeCallback has to run before this method for a strategy that has
        // only timers.
        if (barOrTick.isNull()) {
            if (this->callbacks().onTimeCallbacks().empty() && this->callbacks().onTime().dates.empty())
                refuse("Must set onBar in minute or day mode when not set onTimer callback.");
            // An empty function takes the place of the missing onBar, so the installed callback is
            // not null.
            barOrTick = new JITEmptyFunctionDef();
        }
        // Bar data has no snapshot callback: one that was passed is dropped without an error.
        snapshot = FunctionDefSP();
    } else if (isSnapshot(dataType)) {
        // Mode 0 uses onSnapshot alone, mode 1 needs both callbacks, and other modes use onBar
        // alone. The callback a mode does not use is cleared even if the strategy gave one.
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
        // For tick data onSnapshot is required, and onTick must be present exactly when
        // enableSubscriptionToTickQuotes is on. A mismatch either way is refused rather than
        // ignored.
        if (snapshot.isNull()) refuse("Must set onSnapshot in tick data type.");
        if (config_.enableSubscriptionToTickQuotes && barOrTick.isNull())
            refuse("Invalid config: enableSubscriptionToTickQuotes is true but onTick is not set.");
        if (!config_.enableSubscriptionToTickQuotes && !barOrTick.isNull())
            refuse("Invalid config: can't set onTick when enableSubscriptionToTickQuotes is false.");
    }
    const bool tick = isTick(dataType);
    // Slot 2 serves two callbacks: onTick for tick data and onBar for everything else. The other
    // one is set to null, which also clears it when callbacks are installed again.
    this->callbacks().functions().onTick = tick ? barOrTick : FunctionDefSP();
    this->callbacks().functions().onBar = tick ? FunctionDefSP() : barOrTick;
    this->callbacks().functions().initialize = callbacks[0];
    this->callbacks().functions().beforeTrading = callbacks[1];
    this->callbacks().functions().onSnapshot = snapshot;
    this->callbacks().functions().afterTrading = callbacks[6];
    this->callbacks().functions().finalize = callbacks[7];
    this->callbacks().functions().onTransaction = callbacks[8];
    // Slots 4 and 5 go through the callback mode, which decides how order callbacks are installed.
    callbackMode().installOrderCallbacks(*this, callbacks[4], callbacks[5]);
}

// Builds the timer map from the strategy's setting and then refuses it where timers cannot run.
// The parser is told whether the data is day bars, and it also receives the schedule held in
// onTime.
void BacktestEngine::initOnTimeCallback(const ConstantSP& onTimer) {
    // A null setting leaves the schedule alone and gives no timers. The map
    // is replaced before the multi-asset refusal.
    callbacks().onTimeCallbacks() = setOnTimeCallback(onTimer, config_.dataType == DATA_DAY_BAR, callbacks().onTime());
    if (!accountRules(config_).takesTimers && !callbacks().onTimeCallbacks().empty())
        refuse("Not support onTimer in multiAsset backtest yet.");
    // Compiled callbacks have no timer calls: a timer given there would never run.
    if (config_.isJIT && (!callbacks().onTimeCallbacks().empty() || callbacks().onTime().dateListMode))
        refuse("onTimer is not supported in JIT mode.");
}

void BacktestEngine::finalize(Heap* heap, std::vector<ConstantSP>& args) {
    callbackMode().callFinalize(*this, heap, args);
}

}  // namespace BacktestPlugin
}  // namespace krv

// ==========================================================================
// Status and run state: the end of a run, the teardown of the matching and
// indicator engines, the account set-up and the initial and set positions.

namespace krv {
namespace BacktestPlugin {

// Records how a run ended. An error sets the fatal status and the message; a normal end leaves the
// last error message as it was. isEnded is set in both cases and after the status, so the status
// is already final when the flag turns on.
void BacktestEngine::setEnd(bool isError, const std::string& message) {
    if (isError) {
        ledger().status().updateStatus(STATUS_FATAL);
        ledger().status().updateLastErrMsg(message);
    } else {
        ledger().status().updateStatus(STATUS_END);
    }
    ledger().status().isEnded = true;
}

void BacktestEngine::setIsRunning(bool running) {
    // The flag changes first. When a run stops, the buffered detail rows are then flushed, and an
    // exception from that flush is swallowed so that stopping does not itself throw.
    running_.store(running);
    if (running) return;
    try {
        ledger_.flushDetailRows();
    } catch (...) {
    }
}

void BacktestEngine::throwForceStopped() {
    throw RuntimeException("[PLUGIN::BACKTEST] Engine has been stopped by other thread.");
}

void BacktestEngine::updateCallbackHeap(Heap* heap) {
    // The heap is exchanged only between runs: callbacks of a run in progress keep the heap it
    // started with.
    if (!isRunning()) callbackHeap_ = heap;
}

// Stops the matching engines first and then drops the indicator engines. Handles the simulator no
// longer knows are skipped, so one missing engine does not keep the rest from being stopped.
ConstantSP BacktestEngine::Uninitialize(Heap* heap) {
    auto& simulator = MatchingEnginePlugin::MatchingEngineSimulatorPlugin::getInstance();
    for (const ConstantSP& engine : engineHandles()) {
        // An engine already dropped through the simulator's own functions is
        // stopped: going on keeps the backtest engine droppable.
        if (engine.isNull() || MatchingEnginePlugin::SimulatorManager::findEngine(engine).isNull()) continue;
        std::vector<ConstantSP> args{engine};
        simulator.stopEngineOrSymbol(heap, args);
    }
    // Walks pointers to the six records, so none is copied; unused ones are skipped by
    // uninitializeIndicator.
    for (const IndicatorEngine* record :
         {&indicatorInfo().snapshotEngine, &indicatorInfo().snapshotKlineEngine, &indicatorInfo().klineEngine,
          &indicatorInfo().tickEngine, &indicatorInfo().entrustEngine, &indicatorInfo().tradeEngine})
        uninitializeIndicator(heap, *record);
    return new Bool(1);
}

void BacktestEngine::uninitializeIndicator(Heap* heap, const IndicatorEngine& record) {
    // A record without a name has nothing to drop, and without an installed dropStreamEngine there
    // is no way to drop it. Both cases return quietly so that the teardown goes on.
    if (record.name.empty() || callbacks().functions().dropStreamEngine.isNull()) return;
    std::vector<ConstantSP> args{new String(record.name)};
    callbacks().functions().dropStreamEngine->call(heap, args);
}

void BacktestEngine::setEventCallbacks(Heap* heap, const DictionarySP& callbacks) {
    // A null dictionary clears the setting. Otherwise what getValue returns is stored, not the
    // handle passed in.
    config_.eventCallbacks =
        callbacks.isNull() ? DictionarySP() : ConstantSP(callbacks)->getValue(heap).staticCast<Dictionary>();
}

// The pointers are shared, so the account, portfolio data and benchmark live as long as their last
// holder.
void BacktestEngine::setAccountInfo(const std::shared_ptr<AccountInfo>& account, bool separateCash,
                                    const std::shared_ptr<StrategyPortfoliosData>& portfoliosData,
                                    const std::shared_ptr<AccountBenchmark>& accountBenchmark) {
    account_.share(account, separateCash, portfoliosData, accountBenchmark);
}

// Applies the configured initial positions once. The table is cleared only after every row went
// in, so a second call finds nothing and returns, while a refused row leaves the table in place.
void BacktestEngine::initBottomPositionHelper(Heap* heap) {
    if (config_.initialPosition.isNull()) return;
    initBottomPosition(heap);
    config_.initialPosition = TableSP();
}

void BacktestEngine::initBottomPosition(Heap*) {
    using Form = AccountPolicy::InitialPositions;
    const Form form = accountRules(config_).initialPositions;
    // Other account forms take no positions on this path, and the return is silent.
    if (form != Form::Stock && form != Form::Bond) return;
    const TableSP& table = config_.initialPosition;
    const bool isBond = form == Form::Bond;
    ConstantSP symbols = table->getColumn(0);
    ConstantSP quantities = table->getColumn(1);
    ConstantSP prices = table->getColumn(2);
    // Bond tables have no last-price column, so column 3 must not be read for them. The 0.0 used
    // instead passes because checkSetPosition skips the last-price test for bonds.
    ConstantSP lastPrices = isBond ? ConstantSP() : table->getColumn(3);
    PositionSetting* positions = capabilities().positionSetting;
    for (INDEX i = 0; i < table->size(); ++i) {
        const long long quantity = quantities->getLong(i);
        const double price = prices->getDouble(i);
        const double lastPrice = isBond ? 0.0 : lastPrices->getDouble(i);
        // Rows are checked one at a time, just before they are applied: if the third row is
        // refused, the first two are already set.
        checkSetPosition(quantity, price, lastPrice, isBond);
        requireCapability(positions, "setPositionImpl").setPositionImpl(symbols->getString(i), quantity, price, lastPrice, false, true);
    }
}

// Sets a position at the strategy's request, which is allowed only before market data arrives. The
// order of the tests matters: while resubscribing, the call returns without effect or error, even
// where the later tests would refuse it.
void BacktestEngine::setPosition(const std::string& symbol, long long quantity, double orderPrice, double lastPrice,
                                 const std::string&) {
    if (indicatorInfo().resubscribing) return;
    if (!accountRules(config_).takesSetPosition)
        throw RuntimeException(
            "[PLUGIN::BACKTEST] only support setPosition interface in stock, bond, futures, option and multi "
            "backtest.");
    if (!indicatorInfo().resubscribePending)
        throw RuntimeException("[PLUGIN::BACKTEST] Invoke setPosition should before appendQuotationMsg.");
    // isBond is passed as false, so a last price above zero is required here for every account
    // kind, unlike in the initial table of a bond account.
    checkSetPosition(quantity, orderPrice, lastPrice, false);
    requireCapability(capabilities().positionSetting, "setPositionImpl")
        .setPositionImpl(symbol, quantity, orderPrice, lastPrice, true, indicatorInfo().resubscribePending);
}

// Shared by the initial table and setPosition. Where short positions are accepted, a quantity of
// -100 passes and only 0 is refused; elsewhere both are refused. The price must be above zero in
// all cases.
void BacktestEngine::checkSetPosition(long long quantity, double price, double lastPrice, bool isBond) const {
    if (price <= 0) throw RuntimeException("[PLUGIN::BACKTEST] OrderPrice in initial position should greater than zero.");
    if (!isBond && lastPrice <= 0)
        throw RuntimeException("[PLUGIN::BACKTEST] LastPrice in initial position should greater than zero.");
    if (accountRules(config_).takesShortInitialPositions) {
        if (quantity == 0)
            throw RuntimeException("[PLUGIN::BACKTEST] OrderQty in initial position can't equal to zero.");
    } else if (quantity <= 0) {
        throw RuntimeException("[PLUGIN::BACKTEST] OrderQty in initial position should greater than zero.");
    }
}

}  // namespace BacktestPlugin
}  // namespace krv
