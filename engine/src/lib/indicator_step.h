// The steps of the technical indicators (script_lib_indicators.cpp) that the
// reactive state engine also takes a row at a time, so both compute the same
// bits.
#pragma once

#include <cmath>

namespace krv {
namespace lib {
namespace indicator {

// One EMA step, e + alpha * (x - e); where x - e leaves the DOUBLE range
// (x and e far apart on either side of zero), the same mean of the two
// weighted apart, which lies between them.
inline double emaStep(double e, double x, double alpha) {
    const double change = x - e;
    if (std::isfinite(change)) return e + alpha * change;
    return (1 - alpha) * e + alpha * x;
}

// KAMA's fastest and slowest smoothing constants.
constexpr double KAMA_FASTEST = 2.0 / 3.0, KAMA_SLOWEST = 2.0 / 31.0;

// KAMA's smoothing factor from the path (the sum of |steps| over the
// window) and the change across it.
inline double kamaFactor(double path, double change) {
    const double efficiency = path <= change || path == 0 ? 1.0 : std::fabs(change / path);
    const double c = std::isfinite(efficiency) ? efficiency * (KAMA_FASTEST - KAMA_SLOWEST) + KAMA_SLOWEST : KAMA_SLOWEST;
    return c * c;
}

// T3's weights of e3 .. e6 for the volume factor v.
struct T3Weights {
    double c1, c2, c3, c4;
    explicit T3Weights(double v) {
        const double v2 = v * v, v3 = v2 * v;
        c1 = -v3;
        c2 = 3 * v2 + 3 * v3;
        c3 = -6 * v2 - 3 * v - 3 * v3;
        c4 = 1 + 3 * v + v3 + 3 * v2;
    }
};

}  // namespace indicator
}  // namespace lib
}  // namespace krv
