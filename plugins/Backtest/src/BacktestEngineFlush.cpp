#include "BacktestEngine.h"

#include "krv/exceptions.h"

namespace krv {
namespace BacktestPlugin {

#define NOT_BUILT throw RuntimeException("not built")

void BacktestEngine::prepareUpdateQuotation(int, int, int, int) { NOT_BUILT; }
bool BacktestEngine::parseHelper(const ConstantSP&, int, int, std::string&) { NOT_BUILT; }
SnapshotTables BacktestEngine::handleSnapshotHelper(IndicatorEngine&, int&, int, bool, bool&, bool&, long long) {
    NOT_BUILT;
}
SnapshotTables BacktestEngine::handleSnapshotBarHelper(bool&, long long) { NOT_BUILT; }
SnapshotTables BacktestEngine::handleBarHelper(const TableSP&, IndicatorEngine&, bool&) { NOT_BUILT; }
void BacktestEngine::clearQuotationTail(bool, bool) { NOT_BUILT; }

}  // namespace BacktestPlugin
}  // namespace krv
