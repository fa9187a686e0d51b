#include "BacktestEngine.h"

#include "krv/exceptions.h"
#include "krv/util.h"

namespace krv {
namespace BacktestPlugin {

BacktestEngine::BacktestEngine(Heap* heap, const std::string& name, const BacktestConfig& config)
    : name_(name), config_(config), status_(heap, name) {}

BacktestEngine::~BacktestEngine() = default;

void BacktestEngine::notImplemented(const std::string& operation) {
    throw RuntimeException("[PLUGIN::BACKTEST] Not implement function " + operation + " in current strategy.");
}

void BacktestEngine::initializeEngine(Heap*, const std::vector<FunctionDefSP>&, const DictionarySP&) {
    notImplemented("initializeEngine");
}
ConstantSP BacktestEngine::Uninitialize(Heap*) { notImplemented("Uninitialize"); }
void BacktestEngine::subscribeIndicator(Heap*, const std::string&, const DictionarySP&, const std::string&) {
    notImplemented("subscribeIndicator");
}
TableSP BacktestEngine::genIndicatorColumns(Heap*, const std::string&) { notImplemented("genIndicatorColumns"); }
ConstantSP BacktestEngine::getEnableCash() { notImplemented("getEnableCash"); }
ConstantSP BacktestEngine::getContextDict() { notImplemented("getContextDict"); }
ConstantSP BacktestEngine::getDailyTotalPortfolios(Heap*, const std::string&) {
    notImplemented("getDailyTotalPortfolios");
}
void BacktestEngine::appendEndMarker(Heap*) { notImplemented("appendEndMarker"); }
void BacktestEngine::setPosition(const std::string&, long long, double, double, const std::string&) {
    notImplemented("setPosition");
}
ConstantSP BacktestEngine::getReturnSummary(Heap*) { notImplemented("getReturnSummary"); }
void BacktestEngine::setRealTimeOutputTable(Heap*, const RealTimeOutputTables&) {
    notImplemented("setRealTimeOutputTable");
}
ConstantSP BacktestEngine::getOpenOrders(Heap*, const std::string&, const std::vector<long>&, const std::string&,
                                         bool) {
    notImplemented("getOpenOrders");
}
ConstantSP BacktestEngine::computeRealTimeTotalPortfolios() { notImplemented("computeRealTimeTotalPortfolios"); }
ConstantSP BacktestEngine::submitUserOrder(Heap*, const std::string&, const ConstantSP&, int, const std::string&) {
    notImplemented("submitUserOrder");
}
ConstantSP BacktestEngine::getPosition(Heap*, const std::string&) { notImplemented("getPosition"); }
ConstantSP BacktestEngine::getTodayTradingStatistics(const std::string&) {
    notImplemented("getTodayTradingStatistics");
}
void BacktestEngine::appendQuotationMsg(Heap*, const TableSP&) { notImplemented("appendQuotationMsg"); }
ConstantSP BacktestEngine::getTodayPnl(const std::string&, const std::string&) { notImplemented("getTodayPnl"); }
ConstantSP BacktestEngine::getPositionByJIT(Heap*, const std::string&) { notImplemented("getPositionJIT"); }

void BacktestEngine::setSecurityReferenceData(const TableSP&) { notImplemented("setSecurityReferenceData"); }
ConstantSP BacktestEngine::getMarginSecuPosition(const ConstantSP&) { notImplemented("getMarginSecuPosition"); }
ConstantSP BacktestEngine::getMarginBuyPosition(const ConstantSP&) { notImplemented("getMarginBuyPosition"); }
ConstantSP BacktestEngine::getSecuLendingSecuPosition(const ConstantSP&) {
    notImplemented("getSecuLendingSecuPosition");
}
ConstantSP BacktestEngine::updatePosition(Heap*, const std::string&, long long, double) {
    notImplemented("updatePosition");
}

ConstantSP BacktestEngine::cancelOrder(Heap*, const std::string&, const std::vector<long>&, const std::string&) {
    notImplemented("cancelOrder");
}
ConstantSP BacktestEngine::getDailyPosition(const std::string&) { notImplemented("getDailyPosition"); }
ConstantSP BacktestEngine::getDailyTradingStatistics(const std::string&) {
    notImplemented("getDailyTradingStatistics");
}
ConstantSP BacktestEngine::getLastestPrices(const std::string&) { notImplemented("getLastestPrices"); }
void BacktestEngine::setStockDividend(const TableSP&) { notImplemented("setStockDividend"); }
void BacktestEngine::triggerDailySettlement(Heap*) { notImplemented("triggerDailySettlement"); }

void BacktestEngine::setEnd(bool isError, const std::string& message) {
    if (isError) {
        status_.updateStatus(STATUS_FATAL);
        status_.updateLastErrMsg(message);
    } else {
        status_.updateStatus(STATUS_END);
    }
    status_.isEnded = true;
}

void BacktestEngine::checkForceStop() const {
    if (status_.forceStop.load())
        throw RuntimeException("[PLUGIN::BACKTEST] Engine has been stopped by other thread.");
}

void BacktestEngine::setEventCallbacks(Heap* heap, const DictionarySP& callbacks) {
    config_.eventCallbacks = callbacks.isNull() ? DictionarySP() : ConstantSP(callbacks)->getValue(heap).staticCast<Dictionary>();
}

void BacktestEngine::initOnTimeCallback(const ConstantSP& onTimer) {
    ConstantSP setting = onTimer.isNull() ? Util::createConstant(DT_VOID) : onTimer;
    OnTimeData data;
    TimerMap timers = setOnTimeCallback(setting, config_.dataType == 4, data);
    if (config_.strategy == MULTI_ASSET && !timers.empty())
        throw RuntimeException("[PLUGIN::BACKTEST] Not support onTimer in multiAsset backtest yet.");
    timers_ = std::move(timers);
    onTimeData_ = std::move(data);
}

}  // namespace BacktestPlugin
}  // namespace krv
