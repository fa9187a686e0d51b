#include "BacktestEngine.h"

#include "krv/exceptions.h"

namespace krv {
namespace BacktestPlugin {

#define NOT_BUILT throw RuntimeException("not built")

void BacktestEngine::extractUserOrderInfo(const ConstantSP&, const std::string&, int,
                                          std::vector<GeneralOrderInfo>&) {
    NOT_BUILT;
}
void BacktestEngine::checkOrderValid(const std::string&, int, int, double, long long) { NOT_BUILT; }
bool BacktestEngine::checkRejectLimitPrice(const std::string&, int, double, std::string&) { NOT_BUILT; }
void BacktestEngine::setOrderState(GeneralOrderInfo&, int) { NOT_BUILT; }

}  // namespace BacktestPlugin
}  // namespace krv
