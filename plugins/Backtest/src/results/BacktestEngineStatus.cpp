#include "engine/BacktestEngine.h"

#include "SimulatorPlugin.h"
#include "engine/AccountPolicy.h"
#include "engine/PositionSetting.h"
#include "krv/exceptions.h"
#include "krv/matching_engine.h"
#include "krv/scalar.h"
#include "krv/util.h"

namespace krv {
namespace BacktestPlugin {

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
    if (!isRunning()) callbackHeap_ = heap;
}

ConstantSP BacktestEngine::Uninitialize(Heap* heap) {
    auto& simulator = MatchingEnginePlugin::MatchingEngineSimulatorPlugin::getInstance();
    for (const ConstantSP& engine : engineHandles()) {
        // An engine already dropped through the simulator's own functions is
        // stopped: going on keeps the backtest engine droppable.
        if (engine.isNull() || MatchingEnginePlugin::SimulatorManager::findEngine(engine).isNull()) continue;
        std::vector<ConstantSP> args{engine};
        simulator.stopEngineOrSymbol(heap, args);
    }
    for (const IndicatorEngine* record :
         {&indicatorInfo().snapshotEngine, &indicatorInfo().snapshotKlineEngine, &indicatorInfo().klineEngine,
          &indicatorInfo().tickEngine, &indicatorInfo().entrustEngine, &indicatorInfo().tradeEngine})
        uninitializeIndicator(heap, *record);
    return new Bool(1);
}

void BacktestEngine::uninitializeIndicator(Heap* heap, const IndicatorEngine& record) {
    if (record.name.empty() || callbacks().functions().dropStreamEngine.isNull()) return;
    std::vector<ConstantSP> args{new String(record.name)};
    callbacks().functions().dropStreamEngine->call(heap, args);
}

void BacktestEngine::setEventCallbacks(Heap* heap, const DictionarySP& callbacks) {
    config_.eventCallbacks =
        callbacks.isNull() ? DictionarySP() : ConstantSP(callbacks)->getValue(heap).staticCast<Dictionary>();
}

void BacktestEngine::setAccountInfo(const std::shared_ptr<AccountInfo>& account, bool separateCash,
                                    const std::shared_ptr<StrategyPortfoliosData>& portfoliosData,
                                    const std::shared_ptr<AccountBenchmark>& accountBenchmark) {
    account_.share(account, separateCash, portfoliosData, accountBenchmark);
}

void BacktestEngine::initBottomPositionHelper(Heap* heap) {
    if (config_.initialPosition.isNull()) return;
    initBottomPosition(heap);
    config_.initialPosition = TableSP();
}

void BacktestEngine::initBottomPosition(Heap*) {
    using Form = AccountPolicy::InitialPositions;
    const Form form = accountRules(config_).initialPositions;
    if (form != Form::Stock && form != Form::Bond) return;
    const TableSP& table = config_.initialPosition;
    const bool isBond = form == Form::Bond;
    ConstantSP symbols = table->getColumn(0);
    ConstantSP quantities = table->getColumn(1);
    ConstantSP prices = table->getColumn(2);
    ConstantSP lastPrices = isBond ? ConstantSP() : table->getColumn(3);
    PositionSetting* positions = capabilities().positionSetting;
    for (INDEX i = 0; i < table->size(); ++i) {
        const long long quantity = quantities->getLong(i);
        const double price = prices->getDouble(i);
        const double lastPrice = isBond ? 0.0 : lastPrices->getDouble(i);
        checkSetPosition(quantity, price, lastPrice, isBond);
        requireCapability(positions, "setPositionImpl").setPositionImpl(symbols->getString(i), quantity, price, lastPrice, false, true);
    }
}

void BacktestEngine::setPosition(const std::string& symbol, long long quantity, double orderPrice, double lastPrice,
                                 const std::string&) {
    if (indicatorInfo().resubscribing) return;
    if (!accountRules(config_).takesSetPosition)
        throw RuntimeException(
            "[PLUGIN::BACKTEST] only support setPosition interface in stock, bond, futures, option and multi "
            "backtest.");
    if (!indicatorInfo().resubscribePending)
        throw RuntimeException("[PLUGIN::BACKTEST] Invoke setPosition should before appendQuotationMsg.");
    checkSetPosition(quantity, orderPrice, lastPrice, false);
    requireCapability(capabilities().positionSetting, "setPositionImpl")
        .setPositionImpl(symbol, quantity, orderPrice, lastPrice, true, indicatorInfo().resubscribePending);
}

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
