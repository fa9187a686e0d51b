#include "BacktestEngine.h"

#include "krv/exceptions.h"

namespace krv {
namespace BacktestPlugin {

#define NOT_BUILT throw RuntimeException("not built")

void BacktestEngine::handleSnapshotQuotationMsg(Heap*, const TableSP&, int&) { NOT_BUILT; }
void BacktestEngine::handleSnapshotQuotationFrequencyMsg(Heap*, const TableSP&, int&) { NOT_BUILT; }
bool BacktestEngine::handleQuotationTime(int, long long, int&, int&, int) { NOT_BUILT; }
void BacktestEngine::handleUntriggeredQuotation(Heap*, const TableSP&, int, int, int, bool, bool) { NOT_BUILT; }
void BacktestEngine::recordLastAppendMsg(const TableSP&, int, int) { NOT_BUILT; }
void BacktestEngine::appendComputationLastTb(IndicatorComputation&, bool) { NOT_BUILT; }
void BacktestEngine::appendAllComputationLastTb() { NOT_BUILT; }
void BacktestEngine::appendEndMarker(Heap*) { notImplemented("appendEndMarker"); }

}  // namespace BacktestPlugin
}  // namespace krv
