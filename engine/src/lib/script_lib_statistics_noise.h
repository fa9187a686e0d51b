// When a spread or a higher moment is nothing but rounding: the tests the
// moment functions of every family share (whole-column, cumulative, row,
// moving and time-window forms). Each is decided against the rounding of the
// computation that produced the sum, at the data's own scale, and compared as
// a ratio, so no test overflows or underflows anywhere in the range of doubles.
#pragma once

#include <cmath>
#include <limits>

namespace krv {
namespace lib {

constexpr double ROUNDING = std::numeric_limits<double>::epsilon();

// A centred sum of squares m2 over n values, computed from deviations from
// a mean of magnitude |mean|: each deviation carries the mean's rounding,
// about eps * |mean|, so an m2 within n * (eps * |mean|)^2 is no spread.
inline bool centredSpreadIsNoise(double m2, double n, double mean) {
    if (!(m2 > 0)) return true;
    return std::sqrt(m2 / n) <= ROUNDING * std::fabs(mean);
}

// A centred sum of squares m2 obtained as raw - (sum)^2 / n from a sum
// `raw` of squared deviations from a shift: the subtraction leaves about
// eps * raw of rounding per value added.
inline bool shiftedSpreadIsNoise(double m2, double n, double raw) {
    if (!(m2 > 0)) return true;
    return m2 <= n * ROUNDING * raw;
}

// A sum of n k-th powers of deviations that are only rounding error stays
// within n * unit^k (unit = eps * max|x| in the sum's units); compared by
// dividing, which never overflows nor underflows into a wrong answer.
inline bool powerSumIsNoise(double sum, double n, double unit, int k) {
    if (sum == 0) return true;
    double r = std::fabs(sum) / n;
    for (int j = 0; j < k; ++j) r /= unit;
    return r <= 1;
}

}  // namespace lib
}  // namespace krv
