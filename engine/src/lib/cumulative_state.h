// The running states of the cumulative built-ins (script_lib_cumulative*.cpp)
// that the reactive state engine keeps per key: the batch built-in runs one
// state over a whole vector, the engine one state per key fed row by row.
// Both call the same operations in the same order, so they give identical
// values.
#pragma once

#include <algorithm>
#include <cmath>
#include <string>

#include "krv/exceptions.h"
#include "lib/interpolation.h"
#include "lib/script_lib_cumulative.h"
#include "lib/weighted_mean.h"

namespace krv {
namespace lib {
namespace cum {

// ---- one variable ---------------------------------------------------------------------

// Running mean and sum of squared deviations (Welford), which stays exact
// for constant data. The values enter as deviations from the first one, so
// the running mean stays near zero and its rounding stays that of the
// values' spread, however far from zero they sit; in the units of Scaled.
struct Moments {
    INDEX count = 0;
    Scaled units;
    double mean = 0, m2 = 0;  // mean: of the deviations
    void add(double x) {
        if (count == 0) units.shift = x;
        x = units.deviation(x, [this](double f) {
            mean *= f;
            m2 *= f * f;
        });
        ++count;
        // The count's reciprocal is off the chain of means, which then only multiplies.
        const double inverse = 1.0 / static_cast<double>(count);
        double delta = x - mean;
        mean += delta * inverse;
        m2 += delta * (x - mean);
    }
    double variance(int ddof, bool root) const {
        if (count <= ddof) return NULL_DOUBLE;
        const double v = std::max(0.0, m2 / static_cast<double>(count - ddof));
        return root ? std::ldexp(std::sqrt(v), units.exponent(1)) : std::ldexp(v, units.exponent(2));
    }
};

// Running sum of the K-th powers of the non-null values; null until the first.
template <int K>
struct PowerSum {
    double total = 0;
    bool any = false;
    double step(double a) {
        if (a != NULL_DOUBLE) {
            double p = a * a;
            if (K >= 3) p *= a;
            if (K >= 4) p *= a;
            total += p;
            any = true;
        }
        return any ? total : NULL_DOUBLE;
    }
};

// Largest fall from the running peak: relative to the peak (`ratio`) or in
// the data's units; null until the first value.
struct Drawdown {
    double peak = 0, worst = 0;
    bool any = false;
    double step(double a, bool ratio) {
        if (a != NULL_DOUBLE) {
            if (!any || a > peak) peak = a;
            any = true;
            double fall = peak - a;
            if (ratio) fall = peak != 0 ? fall / std::fabs(peak) : 0;
            if (fall > worst) worst = fall;
        }
        return any ? worst : NULL_DOUBLE;
    }
};

// Sum of the run of positive values ending at a value: 0 at a value that is
// not positive, null at a null (which ends the run).
struct PositiveRun {
    double run = 0;
    double step(double a) {
        if (a == NULL_DOUBLE) {
            run = 0;
            return NULL_DOUBLE;
        }
        run = a > 0 ? run + a : 0;
        return run;
    }
};

// ---- two variables --------------------------------------------------------------------

using PairMoments = CoMoments<true>;

inline double covarianceOf(const PairMoments& s) {
    return s.count < 2 ? NULL_DOUBLE
                       : std::ldexp(s.cxy / static_cast<double>(s.count - 1), s.ux.exponent(1) + s.uy.exponent(1));
}

inline double correlationOf(const PairMoments& s) {
    if (s.count < 2 || s.flat(s.m2x, s.mx) || s.flat(s.m2y, s.my)) return NULL_DOUBLE;
    return std::max(-1.0, std::min(1.0, s.cxy / (std::sqrt(s.m2x) * std::sqrt(s.m2y))));
}

// The slope of y regressed on x, covar(x, y) / var(x).
inline double betaOf(const PairMoments& s) {
    if (s.count < 2 || s.flat(s.m2x, s.mx)) return NULL_DOUBLE;
    return std::ldexp(s.cxy / s.m2x, s.uy.exponent(1) - s.ux.exponent(1));
}

// Running sums of x * w and of w over the pairs where both are non-null.
struct WeightedSums {
    WeightedMean m;  // scaled as they come, so neither sum overflows where the mean does not
    void add(double x, double w) {
        if (x != NULL_DOUBLE && w != NULL_DOUBLE) m.add(x, w);
    }
    double sum() const { return m.total(); }
    double average() const { return m.mean(); }
};

// ---- order statistics -----------------------------------------------------------------

enum class Interpolation { Linear, Lower, Higher, Nearest, Midpoint };

inline Interpolation interpolationOf(const std::string& text, const char* name) {
    if (text == "linear") return Interpolation::Linear;
    if (text == "lower") return Interpolation::Lower;
    if (text == "higher") return Interpolation::Higher;
    if (text == "nearest") return Interpolation::Nearest;
    if (text == "midpoint") return Interpolation::Midpoint;
    throw RuntimeException(std::string(name) +
                           ": the interpolation must be 'linear', 'lower', 'higher', 'nearest' or 'midpoint'.");
}

// Where the q-quantile (0 <= q <= 1) of `count` values lies: order statistic
// k (from 0, set here) and the fraction of the way to k + 1.
inline double quantilePosition(double q, INDEX count, INDEX& k) {
    const double pos = q * static_cast<double>(count - 1);
    k = static_cast<INDEX>(std::floor(pos));
    return pos;
}

// The quantile at `pos` from order statistics k (`lower`) and k + 1
// (`upper`, or `lower` when there is none).
inline double quantileOf(double lower, double upper, double pos, INDEX k, Interpolation how) {
    const double frac = pos - static_cast<double>(k);
    switch (how) {
        case Interpolation::Linear: return frac == 0 ? lower : between(lower, upper, frac);
        case Interpolation::Lower: return lower;
        case Interpolation::Higher: return frac > 0 ? upper : lower;
        case Interpolation::Nearest: return frac < 0.5 ? lower : frac > 0.5 ? upper : (k % 2 == 0 ? lower : upper);
        case Interpolation::Midpoint: return frac > 0 ? midpoint(lower, upper) : lower;
    }
    return lower;
}

enum class Ties { Average, Min, Max, First, Dense };

inline Ties tiesOf(const std::string& text) {
    if (text == "average") return Ties::Average;
    if (text == "min") return Ties::Min;
    if (text == "max") return Ties::Max;
    if (text == "first") return Ties::First;
    if (text == "dense") return Ties::Dense;
    throw RuntimeException("cumrank: the ties method must be 'average', 'min', 'max', 'first' or 'dense'.");
}

// The rank (from 1) of a value with `below` earlier values ranked before it
// and `equal` earlier values tied with it (not dense).
inline double rankOf(INDEX below, INDEX equal, Ties ties) {
    switch (ties) {
        case Ties::Average: return static_cast<double>(below) + (static_cast<double>(equal) + 2) / 2;
        case Ties::Min: return static_cast<double>(below + 1);
        case Ties::Max:
        case Ties::First:
        case Ties::Dense: return static_cast<double>(below + equal + 1);
    }
    return 0;
}

}  // namespace cum
}  // namespace lib
}  // namespace krv
