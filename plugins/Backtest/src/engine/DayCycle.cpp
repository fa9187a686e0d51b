#include "engine/EngineBase.h"

#include "core/DerivativeMargin.h"
#include "core/OptionContractAdjustment.h"
#include "core/TradingDays.h"
#include "SimulatorPlugin.h"
#include "core/KindRules.h"
#include "krv/exceptions.h"
#include "krv/jit/jit_instance.h"
#include "krv/temporal.h"

namespace krv {
namespace BacktestPlugin {

namespace {

constexpr long long MINUTE_MS = 60000;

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
    callbackMode().setTradeDate(*this, date, contextValue);
}

void BacktestEngine::setBarTime(long long time, const ConstantSP& contextValue) {
    callbackMode().setBarTime(*this, time, contextValue);
}

void BacktestEngine::setTradeTime(long long time, const ConstantSP& contextValue) {
    callbackMode().setTradeTime(*this, time, contextValue);
    // Both modes record the time and honour a stop requested by another thread.
    ledger().status().snapshotTimestamp = time;
    checkForceStop();
}

void BacktestEngine::beforeTrade(Heap* heap, int date, long long time) {
    updateOnTime(date, callbacks().onTime().schedule, callbacks().onTimeCallbacks(), time);
    if (rules().adjustsOptionReference)
        if (OptionContractAdjustment* adjustment = capabilities().optionAdjustment)
            adjustment->adjustOptionSecrRef(date);
    callbackMode().callBeforeTrading(*this, heap);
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
