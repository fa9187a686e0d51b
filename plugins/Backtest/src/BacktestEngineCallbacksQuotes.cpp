#include "BacktestEngine.h"

#include "krv/exceptions.h"

namespace krv {
namespace BacktestPlugin {

#define NOT_BUILT throw RuntimeException("not built")

void BacktestEngine::handleSnapshot(Heap*, const ConstantSP&, bool, const ConstantSP&, const TableSP&, long long) {
    NOT_BUILT;
}
void BacktestEngine::handleOnBarNonJIT(Heap*, const TableSP&, long long) { NOT_BUILT; }
void BacktestEngine::handleOnBarOnFrequencyNonJIT(Heap*, const ConstantSP&, const ConstantSP&) { NOT_BUILT; }
void BacktestEngine::handleOnTime(Heap*, const ConstantSP&, long long, bool) { NOT_BUILT; }
void BacktestEngine::callOnTimeInSnapshot(Heap*, const ConstantSP&, const FunctionDefSP&) { NOT_BUILT; }
void BacktestEngine::callOnTimeInBar(Heap*, const ConstantSP&, const FunctionDefSP&) { NOT_BUILT; }

}  // namespace BacktestPlugin
}  // namespace krv
