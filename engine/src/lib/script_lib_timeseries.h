// Shared pieces of the time-series built-ins (script_lib_timeseries*.cpp).
#pragma once

#include <vector>

#include "lib/script_lib.h"

namespace krv {
namespace lib {
namespace timeseries {

// The generalized ESD test over vals (two-sided; hybrid: median and MAD
// times 1.4826 in place of mean and standard deviation): the positions
// pos[i] of the anomalies it finds among at most maxAnomalies values (a
// fraction of the count below 1, else a count), ascending.
std::vector<INDEX> esdPositions(const std::vector<double>& vals, const std::vector<INDEX>& pos, bool hybrid,
                                double maxAnomalies, double alpha);

}  // namespace timeseries
}  // namespace lib
}  // namespace krv
