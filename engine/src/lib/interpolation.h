// Points between two values, as the order statistics (percentiles,
// medians) and the linear fills take them: where the values' difference or
// sum leaves the DOUBLE range (a value near 1e308 and one near -1e308, or
// two near 1e308) though the point lies between them, the point is taken
// from the values weighted apart, so it stays the number it is.
#pragma once

#include <cmath>

#include "krv/types.h"

namespace krv {
namespace lib {

// a + (b - a) t, for t in [0, 1].
inline double between(double a, double b, double t) {
    const double d = b - a;
    if (std::isfinite(d)) return a + d * t;
    return a * (1 - t) + b * t;
}

// (a + b) / 2.
inline double midpoint(double a, double b) {
    const double s = a + b;
    return std::isfinite(s) ? s / 2 : a / 2 + b / 2;
}

// Point k of `steps` on the straight line from a to b (a null filled by
// lfill): a + k (b - a) / steps, or the weighted mean of the ends where
// b - a leaves the range.
inline double linePoint(double a, double b, INDEX k, INDEX steps) {
    const double step = (b - a) / static_cast<double>(steps);
    if (std::isfinite(step)) return a + step * static_cast<double>(k);
    const double t = static_cast<double>(k) / static_cast<double>(steps);
    return a * (1 - t) + b * t;
}

}  // namespace lib
}  // namespace krv
