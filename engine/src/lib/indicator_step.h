// The steps of the technical indicators (script_lib_indicators.cpp) that the
// reactive state engine also takes a row at a time, so both compute the same
// bits.
#pragma once

#include <algorithm>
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

// MESA adaptive moving average (Ehlers), as TA-Lib's MAMA: a 4-3-2-1
// weighted average of the price feeds a Hilbert transform whose phase change
// sets the smoothing factor of each step, between the fast and slow limits.
// Its lookback is 32 values; the transform's filters alternate between two
// sets of state on even and odd positions, as TA-Lib's do.
class MesaHilbert {
public:
    // One filter step of `input`, on the even or odd state, scaled by the
    // period adjustment.
    double step(double input, bool even, int at, double adjust) {
        Side& s = side_[even ? 0 : 1];
        const double scaled = 0.0962 * input;
        double out = scaled - s.ring[at];
        s.ring[at] = scaled;
        out -= s.prev;
        s.prev = 0.5769 * s.prevInput;
        out += s.prev;
        s.prevInput = input;
        return out * adjust;
    }

private:
    struct Side {
        double ring[3] = {0, 0, 0};
        double prev = 0, prevInput = 0;
    };
    Side side_[2];
};

// MAMA's state from value to value: `start` with the first three values,
// `smooth` for the values at positions 3 .. WARM - 1, `step` from WARM on;
// each after the first three is given with the value three positions back.
// A value is given from position LOOKBACK on.
struct Mama {
    static constexpr long long LOOKBACK = 32, WARM = 12;
    double wmaSub = 0, wmaSum = 0, trailing = 0;
    MesaHilbert detrender, q1Filter, jiFilter, jqFilter;
    int at = 0;
    double period = 0, prevI2 = 0, prevQ2 = 0, re = 0, im = 0, mama = 0, prevPhase = 0;
    double i1OddPrev2 = 0, i1OddPrev3 = 0, i1EvenPrev2 = 0, i1EvenPrev3 = 0;

    void start(double a, double b, double c) {
        wmaSub = a + b + c;
        wmaSum = a + 2 * b + 3 * c;
    }
    // The price smoother: a weighted average of the last four prices.
    double smooth(double price, double back3) {
        wmaSub += price - trailing;
        wmaSum += 4 * price;
        trailing = back3;
        const double smoothed = wmaSum * 0.1;
        wmaSum -= wmaSub;
        return smoothed;
    }
    double step(double price, double back3, long long today, double fastLimit, double slowLimit) {
        constexpr double DEGREES = 180.0 / 3.14159265358979323846;
        const double adjust = 0.075 * period + 0.54;
        const double smoothed = smooth(price, back3);
        const bool even = today % 2 == 0;
        const double detrended = detrender.step(smoothed, even, at, adjust);
        const double q1 = q1Filter.step(detrended, even, at, adjust);
        const double i1 = even ? i1EvenPrev3 : i1OddPrev3;
        const double ji = jiFilter.step(i1, even, at, adjust);
        const double jq = jqFilter.step(q1, even, at, adjust);
        if (even) {
            if (++at == 3) at = 0;
            i1OddPrev3 = i1OddPrev2;
            i1OddPrev2 = detrended;
        } else {
            i1EvenPrev3 = i1EvenPrev2;
            i1EvenPrev2 = detrended;
        }
        const double q2 = 0.2 * (q1 + ji) + 0.8 * prevQ2;
        const double i2 = 0.2 * (i1 - jq) + 0.8 * prevI2;
        const double phase = i1 != 0.0 ? std::atan(q1 / i1) * DEGREES : 0.0;
        double delta = prevPhase - phase;
        prevPhase = phase;
        if (delta < 1.0) delta = 1.0;
        double alpha = fastLimit;
        if (delta > 1.0) alpha = std::max(fastLimit / delta, slowLimit);
        mama = alpha * price + (1 - alpha) * mama;
        re = 0.2 * (i2 * prevI2 + q2 * prevQ2) + 0.8 * re;
        im = 0.2 * (i2 * prevQ2 - q2 * prevI2) + 0.8 * im;
        prevQ2 = q2;
        prevI2 = i2;
        const double last = period;
        if (im != 0.0 && re != 0.0) period = 360.0 / (std::atan(im / re) * DEGREES);
        period = std::min(period, 1.5 * last);
        period = std::max(period, 0.67 * last);
        period = std::min(std::max(period, 6.0), 50.0);
        period = 0.2 * period + 0.8 * last;
        return mama;
    }
};

}  // namespace indicator
}  // namespace lib
}  // namespace krv
