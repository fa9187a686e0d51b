#include "IndicatorUtil.h"

#include "krv/exceptions.h"

namespace krv {
namespace BacktestPlugin {

#define NOT_BUILT throw RuntimeException("not built")

IndicatorType indicatorTypeOf(const std::string& kind) {
    return kind == "snapshot" ? SNAPSHOT_INDICATOR : BAR_INDICATOR;
}

void resetIndicatorComputeTb(IndicatorComputation&, INDEX, INDEX) { NOT_BUILT; }
void resetIndicatorComputeTb(IndicatorComputation&, const VectorSP&) { NOT_BUILT; }
void resetTickIndicatorComputeTb(IndicatorComputation&, bool) { NOT_BUILT; }
void clearOutPutTable(IndicatorEngine&) { NOT_BUILT; }
TableSP getIndicatorHelper(IndicatorEngine&, const TableSP&, bool) { NOT_BUILT; }
void setIndicatorWindowSize(const std::string&, IndicatorComputation&) { NOT_BUILT; }
void batchComputeIndicatorHelper(Heap*, IndicatorComputation&, const TableSP&, TickComputationType) { NOT_BUILT; }
bool subscribeIndicatorByComputation(const std::string&, const DictionarySP&, int, const std::string&,
                                     IndicatorComputation&, IndicatorComputation&, bool, BacktestStatusData&) {
    NOT_BUILT;
}
bool subscribeTickIndicatorByComputation(const std::string&, const DictionarySP&, int, const std::string&,
                                         IndicatorComputation&, IndicatorComputation&, IndicatorComputation&,
                                         IndicatorComputation&, bool, BacktestStatusData&) {
    NOT_BUILT;
}
void batchComputeIndicator(Heap*, const TableSP&, IndicatorComputation&, IndicatorComputation&) { NOT_BUILT; }
void batchComputeTickIndicator(Heap*, const TableSP&, IndicatorComputation&, IndicatorComputation&,
                               IndicatorComputation&, IndicatorComputation&, IndicatorComputation&, bool) {
    NOT_BUILT;
}

}  // namespace BacktestPlugin
}  // namespace krv
