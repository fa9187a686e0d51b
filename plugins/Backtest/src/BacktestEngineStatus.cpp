#include "BacktestEngine.h"

#include "krv/exceptions.h"
#include "krv/util.h"

namespace krv {
namespace BacktestPlugin {

#define NOT_BUILT throw RuntimeException("not built")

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

void BacktestEngine::updateCallbackHeap(Heap*) { NOT_BUILT; }
ConstantSP BacktestEngine::Uninitialize(Heap*) { notImplemented("Uninitialize"); }
void BacktestEngine::uninitializeIndicator(Heap*, const IndicatorEngine&) { NOT_BUILT; }

void BacktestEngine::setEventCallbacks(Heap* heap, const DictionarySP& callbacks) {
    config_.eventCallbacks =
        callbacks.isNull() ? DictionarySP() : ConstantSP(callbacks)->getValue(heap).staticCast<Dictionary>();
}

void BacktestEngine::setAccountInfo(const std::shared_ptr<AccountInfo>&, bool,
                                    const std::shared_ptr<StrategyPortfoliosData>&,
                                    const std::shared_ptr<AccountBenchmark>&) {
    NOT_BUILT;
}
void BacktestEngine::initBottomPositionHelper(Heap*) { NOT_BUILT; }
void BacktestEngine::initBottomPosition(Heap*) { NOT_BUILT; }
void BacktestEngine::setPosition(const std::string&, long long, double, double, const std::string&) {
    notImplemented("setPosition");
}
void BacktestEngine::checkSetPosition(long long, double, double, bool) const { NOT_BUILT; }

}  // namespace BacktestPlugin
}  // namespace krv
