#include "BacktestEngine.h"

#include "krv/exceptions.h"

namespace krv {
namespace BacktestPlugin {

#define NOT_BUILT throw RuntimeException("not built")

bool BacktestEngine::checkAlgoOrder(int) { NOT_BUILT; }
bool BacktestEngine::checkInvalidAlgoSubmit(bool, const GeneralOrderInfo&, std::string&) { NOT_BUILT; }
void BacktestEngine::handleAutoAlgoOrder(GeneralOrderInfo&, long long) { NOT_BUILT; }
void BacktestEngine::filldAlgoInfoPriceTrade(bool, const GeneralOrderInfo&) { NOT_BUILT; }
void BacktestEngine::monitorAlgorithmOrderHelper(Heap*, const std::string&, long long, double) { NOT_BUILT; }
GeneralOrderInfo BacktestEngine::submitAlgoSubOrderHelper(const AlgorithmOrder&, const GeneralOrderInfo&,
                                                          long long) {
    NOT_BUILT;
}

}  // namespace BacktestPlugin
}  // namespace krv
