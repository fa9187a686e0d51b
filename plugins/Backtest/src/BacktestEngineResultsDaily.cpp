#include "BacktestEngine.h"

#include "krv/exceptions.h"

namespace krv {
namespace BacktestPlugin {

#define NOT_BUILT throw RuntimeException("not built")

void BacktestEngine::computeDailyPortfolios(std::vector<ConstantSP>&) { NOT_BUILT; }
void BacktestEngine::computeDailyTurnoverRate(const std::unordered_set<std::string>&) { NOT_BUILT; }

}  // namespace BacktestPlugin
}  // namespace krv
