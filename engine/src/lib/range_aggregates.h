// Built-in aggregates over many windows of one set of columns (the windows
// of wj / pwj and twindow): each window costs a constant or logarithmic
// amount, not its number of rows. Window r holds the rows [lo[r], hi[r]).
//
// Extremes and their positions, the moment family and products are kept in
// running states that windows share (sliding both bounds forward, sums in
// double-double precision); the median by an order-statistics tree over the
// rows' ranks; sums, means, counts, first and last values by prefix sums or
// the window's ends.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "krv/constant.h"

namespace krv {
namespace lib {
namespace ranges {

// The built-in's own value on window r, for the rare windows whose values
// need its care (infinities, NaN, magnitudes near the ends of the doubles).
using DirectCall = std::function<ConstantSP(INDEX)>;

// The values of the built-in aggregate `name` on each window of `args`
// (vectors of one length), as the built-in gives them on the window's rows;
// an empty window gives the aggregate's null (count gives 0). Empty when
// `name` has no running form for these arguments: the caller then calls it
// once per window.
ConstantSP aggregate(const std::string& name, const std::vector<ConstantSP>& args, const std::vector<INDEX>& lo,
                     const std::vector<INDEX>& hi, const DirectCall& direct);

}  // namespace ranges
}  // namespace lib
}  // namespace krv
