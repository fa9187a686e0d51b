#include "engine/BacktestEngine.h"

#include "Derivatives/DerivativeMargin.h"
#include "Derivatives/OptionContractAdjustment.h"
#include "engine/TradingDays.h"
#include "SimulatorPlugin.h"
#include "engine/BacktestEngineRules.h"
#include "krv/exceptions.h"
#include "krv/jit/jit_instance.h"
#include "krv/temporal.h"

namespace krv {
namespace BacktestPlugin {

namespace {

constexpr long long MINUTE_MS = 60000;

// Writes `value` into attribute `index` of the JIT context instance.
void setContextAttribute(CommonContextInfo& context, int index, long long value, DATA_TYPE type) {
    if (context.contextInstance.isNull()) return;
    ConstantSP scalar = type == DT_DATE ? ConstantSP(new Date(static_cast<int>(value)))
                                        : ConstantSP(new Timestamp(value));
    Vortan::VortanValue jitValue;
    constantToJITValue(scalar, jitValue, false);
    context.contextInstance->setAttribute(index, jitValue);
}

// Calls `function` with the context as its one argument (once a day).
void callWithContext(Heap* heap, const FunctionDefSP& function, const ConstantSP& context) {
    std::vector<ConstantSP> args{context};
    function->call(heap, args);
}

// Resets one simulator engine at the day end, leaving its open orders; a
// handle the simulator no longer knows goes through the manager's call, which
// reports it.
void resetEngine(Heap* heap, const ConstantSP& handle) {
    if (handle.isNull()) return;
    MatchingEnginePlugin::MatchEngineSP engine = MatchingEnginePlugin::SimulatorManager::findEngine(handle);
    if (engine.isNull()) {
        std::vector<ConstantSP> args{handle};
        MatchingEnginePlugin::MatchingEngineSimulatorPlugin::getInstance().resetMatchEngine(heap, args);
        return;
    }
    engine->reset(false);
}

}  // namespace

void BacktestEngine::setTradeDate(int date, const ConstantSP& contextValue) {
    if (config_.isJIT) {
        setContextAttribute(jit().context(), jit().context().tradeDateIndex, date, DT_DATE);
        return;
    }
    contextValue->setInt(date);
}

void BacktestEngine::setBarTime(long long time, const ConstantSP& contextValue) {
    if (config_.isJIT) {
        setContextAttribute(jit().context(), jit().context().barTimeIndex, time, DT_TIMESTAMP);
        return;
    }
    contextValue->setLong(time);
}

void BacktestEngine::setTradeTime(long long time, const ConstantSP& contextValue) {
    if (config_.isJIT)
        setContextAttribute(jit().context(), jit().context().tradeTimeIndex, time, DT_TIMESTAMP);
    else
        contextValue->setLong(time);
    // Both modes record the time and honour a stop requested by another thread.
    ledger().status().snapshotTimestamp = time;
    checkForceStop();
}

void BacktestEngine::beforeTrade(Heap* heap, int date, long long time) {
    updateOnTime(date, callbacks().onTime().schedule, callbacks().onTimeCallbacks(), time);
    if (rules().adjustsOptionReference)
        if (OptionContractAdjustment* adjustment = capabilities().optionAdjustment)
            adjustment->adjustOptionSecrRef(date);
    if (config_.isJIT) {
        if (jit().context().beforeTrading != nullptr) {
            Vortan::VortanValue result;
            Vortan::VortanValue arg = jit().contextArg();
            jit().context().beforeTrading(reinterpret_cast<char*>(&result), heap, reinterpret_cast<char*>(&arg), 1);
        }
    } else if (!callbacks().functions().beforeTrading.isNull()) {
        callWithContext(heap, callbacks().functions().beforeTrading, callbacks().contextDict());
    }
    ledger().summary().dayOpen = true;
}

bool BacktestEngine::prepareHandleAfterTrade(Heap* heap, bool forced) {
    ledger().summary().dayOpen = false;
    if (config_.dailySettlementTriggered && !forced) return true;
    // No trading day has opened (every row so far lay outside the window):
    // there is no day to settle, and its rows would be dated 1970-01-01.
    if (clock().tradeDate() == 0 && !forced) return true;
    // The engines of engineHandles(), without a list per day.
    switch (rules().engines) {
        case EngineSet::STOCK_EXCHANGES:
            resetEngine(heap, stockEngines().xshgEngine);
            orders().deliverEach();
            resetEngine(heap, stockEngines().xsheEngine);
            break;
        case EngineSet::STOCK_SINGLE:
            resetEngine(heap, stockEngines().singleEngine);
            break;
        case EngineSet::SINGLE:
            resetEngine(heap, matchingEngine());
            break;
    }
    // What the resets reported.
    orders().deliverEach();
    appendBenchmarkValue();
    return false;
}

void BacktestEngine::triggerDailySettlement(Heap* heap) {
    if (orders().handlingTradeRecords())
        throw RuntimeException(
            "[PLUGIN::BACKTEST] Not support to invoke triggerDailySettlement when handling trade orders.");
    if (isBacktestMode_)
        throw RuntimeException(
            "[PLUGIN::BACKTEST] Not support to invoke triggerDailySettlement when isBacktestMode is true.");
    config_.dailySettlementTriggered = true;
    requireCapability(capabilities().tradingDays, "handleAfterTrade").handleAfterTrade(heap, true);
}

void BacktestEngine::computeMaxMarginRatioOnFrequency(long long time) {
    if (clock().lastMarginRatioTime() == 0) clock().lastMarginRatioTime() = time / MINUTE_MS * MINUTE_MS + MINUTE_MS;
    if (time > clock().lastMarginRatioTime()) {
        clock().lastMarginRatioTime() = time / MINUTE_MS * MINUTE_MS + MINUTE_MS;
        // Nothing to watch on an account without derivative margin.
        if (DerivativeMargin* margin = capabilities().derivativeMargin) margin->computeMaxMarginRatio();
    }
}

}  // namespace BacktestPlugin
}  // namespace krv
