#include "BacktestEngine.h"

#include "krv/exceptions.h"

namespace krv {
namespace BacktestPlugin {

#define NOT_BUILT throw RuntimeException("not built")

void BacktestEngine::initAgainToSubIndicator(Heap*, const TableSP&) { NOT_BUILT; }
void BacktestEngine::createIndicator(Heap*, const std::string&, const ConstantSP&, TableSP, TableSP) { NOT_BUILT; }
void BacktestEngine::checkIndicatorRealtimeTable(Heap*, TableSP, IndicatorEngine&, const std::string&) {
    NOT_BUILT;
}

}  // namespace BacktestPlugin
}  // namespace krv
