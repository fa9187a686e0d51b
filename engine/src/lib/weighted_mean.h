// The weighted mean sum(x w) / sum(w) of pairs taken one at a time (wavg,
// cumwavg, rowWavg), with the weights and the values scaled by powers of two
// as they come so that neither sum leaves the doubles where the mean does
// not: the weights are taken in units of 2^wshift, the largest weight's
// binary exponent so far (so |w| / 2^wshift < 1 and tiny weights are not
// lost to underflow either), and the values in units of 2^xshift, which
// stays 0 until a value near the top of the doubles arrives (as avg sums
// such values in smaller units). A shift changes no rounding of ordinary
// values (a product or sum scaled by a power of two rounds alike), so the
// mean is that of the plain sums wherever those stay finite.
#pragma once

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>

#include "krv/types.h"

namespace krv {
namespace lib {

struct WeightedMean {
    static constexpr int TOP = 960;  // values past 2^TOP are summed in smaller units

    double sxw = 0, sw = 0;  // in units of 2^(xshift + wshift) and 2^wshift
    int wshift = INT_MIN;    // INT_MIN: no non-zero weight yet
    int xshift = 0;
    double wbound = 0;       // 2^wshift
    double xbound = 0x1p960; // 2^(TOP + xshift)
    bool any = false;

    // Adds the pair (x, w); nulls are the caller's to skip. Infinite or NaN
    // inputs make the sums so, as the plain sums would.
    void add(double x, double w) {
        any = true;
        const double a = std::fabs(w);
        if (__builtin_expect(!(a < wbound), 0) && a != 0 && a <= DBL_MAX) rescaleWeights(a);
        const double ax = std::fabs(x);
        if (__builtin_expect(!(ax < xbound), 0) && ax <= DBL_MAX) rescaleValues(ax);
        const double ws = wshift == INT_MIN ? w : std::ldexp(w, -wshift);
        sxw += (xshift == 0 ? x : std::ldexp(x, -xshift)) * ws;
        sw += ws;
    }
    // The mean; null with no pair or a zero sum of weights.
    double mean() const {
        if (!any || sw == 0) return NULL_DOUBLE;
        return xshift == 0 ? sxw / sw : std::ldexp(sxw / sw, xshift);
    }
    // sum(x w) itself (wsum): the sums scaled back (infinite where it leaves the doubles).
    double total() const {
        if (!any) return NULL_DOUBLE;
        return wshift == INT_MIN ? sxw : std::ldexp(sxw, wshift + xshift);
    }

private:
    void rescaleWeights(double a) {
        int e;
        std::frexp(a, &e);  // a < 2^e
        if (wshift != INT_MIN) {
            sxw = std::ldexp(sxw, wshift - e);
            sw = std::ldexp(sw, wshift - e);
        }
        wshift = e;
        wbound = std::ldexp(1.0, e);
    }
    void rescaleValues(double ax) {
        int e;
        std::frexp(ax, &e);
        const int next = e - TOP;
        sxw = std::ldexp(sxw, xshift - next);
        xshift = next;
        xbound = std::ldexp(1.0, TOP + next);
    }
};

// Powers of two for the windows of a moving weighted mean (mwavg, tmwavg),
// whose sums slide and so cannot shift as they come: taken from the whole
// input, the weights brought near 1 where they are so large or so small
// that their products or sums could leave the doubles (or lose digits to
// underflow), and the values brought below 2^TOP, or near 1 where all are
// so small that their products would underflow. The mean of the scaled
// pairs times `back` is the mean. The windows are taken plainly first, and
// again scaled where the plain sums left the doubles or came so near the
// bottom of them that digits could be lost (windowDoubtful): scales taken
// from the whole input may not suit the other windows.
struct WeightScales {
    double w = 1, x = 1, back = 1;
};
inline bool windowDoubtful(double sxy, double sy) {
    const double a = std::fabs(sxy), b = std::fabs(sy);
    return !(a <= DBL_MAX && b <= DBL_MAX) || b < 0x1p-400 || a < 0x1p-900;
}
inline WeightScales weightScales(const double* x, const double* w, INDEX n) {
    double wmax = 0, xmax = 0;
    for (INDEX i = 0; i < n; ++i) {
        if (x[i] == NULL_DOUBLE || w[i] == NULL_DOUBLE) continue;
        const double a = std::fabs(w[i]), b = std::fabs(x[i]);
        if (a <= DBL_MAX && a > wmax) wmax = a;
        if (b <= DBL_MAX && b > xmax) xmax = b;
    }
    WeightScales s;
    int e;
    if (wmax >= 0x1p400 || (wmax > 0 && wmax < 0x1p-400)) {
        std::frexp(wmax, &e);
        s.w = std::ldexp(1.0, std::min(-e, 1000));  // subnormal weights: as far as the doubles go
    }
    if (xmax >= std::ldexp(1.0, WeightedMean::TOP)) {
        std::frexp(xmax, &e);
        s.x = std::ldexp(1.0, WeightedMean::TOP - e);
        s.back = std::ldexp(1.0, e - WeightedMean::TOP);
    } else if (xmax > 0 && xmax < 0x1p-400) {
        std::frexp(xmax, &e);
        const int up = std::min(-e, 1000);  // subnormal values: as far as the doubles go
        s.x = std::ldexp(1.0, up);
        s.back = std::ldexp(1.0, -up);
    }
    return s;
}

}  // namespace lib
}  // namespace krv
