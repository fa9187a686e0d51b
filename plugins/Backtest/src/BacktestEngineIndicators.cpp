#include "BacktestEngine.h"

#include "krv/exceptions.h"

namespace krv {
namespace BacktestPlugin {

#define NOT_BUILT throw RuntimeException("not built")

void BacktestEngine::subscribeIndicator(Heap*, const std::string&, const DictionarySP&, const std::string&) {
    notImplemented("subscribeIndicator");
}
void BacktestEngine::subscribeIndicatorHelper(Heap*, const std::string&, IndicatorEngine&, const TableSP&,
                                              const TableSP&, const ConstantSP&, int) {
    NOT_BUILT;
}
void BacktestEngine::checkValidSubscribeIndicator(const std::string&) { NOT_BUILT; }
TableSP BacktestEngine::prepareIndicatorOutput(Heap*, const DictionarySP&) const { NOT_BUILT; }
TableSP BacktestEngine::genIndicatorColumns(Heap*, const std::string&) { notImplemented("genIndicatorColumns"); }
TableSP BacktestEngine::genIndicatorColumnsFromSubArgs(Heap*, const std::string&) { NOT_BUILT; }

}  // namespace BacktestPlugin
}  // namespace krv
