#include "BacktestEngine.h"

#include "krv/exceptions.h"

namespace krv {
namespace BacktestPlugin {

#define NOT_BUILT throw RuntimeException("not built")

void BacktestEngine::calcReturnSummary(Heap*, ReturnSummary&, bool) { NOT_BUILT; }
double BacktestEngine::calcAnnualReturn(double, int) { NOT_BUILT; }
ConstantSP BacktestEngine::calcVolatility(Heap*, const KalveroFunctions&, const VectorSP&) { NOT_BUILT; }
OTableStream BacktestEngine::getReturnSummaryHelper(const std::vector<Field>&, const ReturnSummary&, bool) {
    NOT_BUILT;
}

}  // namespace BacktestPlugin
}  // namespace krv
