// The running states of the exponentially weighted statistics
// (script_lib_ewm.cpp): the batch built-ins run one state over a whole
// vector, the reactive state engine one state per key fed row by row. Both
// call the same operations in the same order, so they give identical values
// (for values up to 2^500 in magnitude, which the batch built-ins need not
// take in smaller units).
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include "krv/constant.h"

namespace krv {
namespace lib {
namespace ewm {

struct Options {
    double alpha = 0;
    INDEX minPeriods = 1;
    bool adjust = true;
    bool ignoreNA = false;
    bool bias = false;
};

// Options from the arguments starting at `first` (com, span, halflife,
// alpha, minPeriods, adjust, ignoreNA[, bias]); refuses bad ones naming `name`.
Options options(const std::vector<ConstantSP>& args, size_t first, const char* name, bool hasBias);

// The weighted mean of the values so far (pandas' `ewma`).
struct Mean {
    double weighted = NULL_DOUBLE;
    double oldWeight = 1;
    INDEX observations = 0;
    double step(double cur, const Options& opt) {
        const double oldFactor = 1 - opt.alpha;
        const double newWeight = opt.adjust ? 1.0 : opt.alpha;
        const bool observed = cur != NULL_DOUBLE;
        observations += observed;
        if (weighted != NULL_DOUBLE) {
            if (observed || !opt.ignoreNA) {
                oldWeight *= oldFactor;
                if (observed) {
                    if (weighted != cur) {
                        weighted = (oldWeight * weighted + newWeight * cur) * (1.0 / (oldWeight + newWeight));
                    }
                    oldWeight = opt.adjust ? oldWeight + newWeight : 1.0;
                }
            }
        } else if (observed) {
            weighted = cur;
        }
        return observations >= opt.minPeriods ? weighted : NULL_DOUBLE;
    }
};

// The weighted covariance of the pairs so far (pandas' `ewmcov`); a pair
// counts when both values are non-null. `Same`: y is x (a variance), whose
// second mean need not be kept. `weightFloor`: the least weight of the
// earlier observations against a new one (0 for covariances and variances,
// whose size it would change).
template <bool Same>
struct Cov {
    double meanX = NULL_DOUBLE, meanY = NULL_DOUBLE;
    double cov = 0, sumWeight = 1, sumWeight2 = 1, oldWeight = 1;
    INDEX observations = 0;
    double step(double cx, double cy, const Options& opt, bool bias, double weightFloor = 0) {
        if (Same) cy = cx;
        const double oldFactor = 1 - opt.alpha;
        const double newWeight = opt.adjust ? 1.0 : opt.alpha;
        const bool observed = cx != NULL_DOUBLE && cy != NULL_DOUBLE;
        observations += observed;
        if (meanX != NULL_DOUBLE) {
            if (observed || !opt.ignoreNA) {
                sumWeight *= oldFactor;
                sumWeight2 *= oldFactor * oldFactor;
                oldWeight *= oldFactor;
                if (observed) {
                    oldWeight = std::max(oldWeight, weightFloor * newWeight);
                    const double oldMeanX = meanX, oldMeanY = meanY;
                    // The weights do not depend on the values: their reciprocal is
                    // off the chain of means, which then only multiplies.
                    const double inverse = 1.0 / (oldWeight + newWeight);
                    // Equal values leave the mean exact (constant series).
                    if (meanX != cx) meanX = (oldWeight * oldMeanX + newWeight * cx) * inverse;
                    if (Same) {
                        meanY = meanX;
                    } else if (meanY != cy) {
                        meanY = (oldWeight * oldMeanY + newWeight * cy) * inverse;
                    }
                    cov = (oldWeight * (cov + (oldMeanX - meanX) * (oldMeanY - meanY)) +
                           newWeight * ((cx - meanX) * (cy - meanY))) *
                          inverse;
                    sumWeight += newWeight;
                    sumWeight2 += newWeight * newWeight;
                    oldWeight += newWeight;
                    if (!opt.adjust) {
                        sumWeight /= oldWeight;
                        sumWeight2 /= oldWeight * oldWeight;
                        oldWeight = 1;
                    }
                }
            }
        } else if (observed) {
            meanX = cx;
            meanY = cy;
        }
        if (observations < opt.minPeriods || meanX == NULL_DOUBLE) return NULL_DOUBLE;
        if (bias) return cov;
        const double numerator = sumWeight * sumWeight;
        const double denominator = numerator - sumWeight2;
        return denominator > 0 ? numerator / denominator * cov : NULL_DOUBLE;
    }
};

// The smallest weight of the earlier observations against a new one that a
// correlation keeps (2^-200). A long null gap at a high alpha shrinks that
// weight below the smallest double; a correlation is a ratio of the three
// second moments, which all carry the weight as a common factor, so holding
// it at this floor keeps the ratio exact where the observations after the
// gap have no spread yet, and changes it by far less than rounding where
// they have.
constexpr double kCorrelationWeightFloor = 6.223015277861142e-61;

// A variance's value as ewmVar (root false) or ewmStd (root true) gives it,
// the values having been taken times 2^-k.
inline double varianceValue(double v, bool root, int k) {
    if (v == NULL_DOUBLE) return v;
    const double var = std::max(0.0, v);
    return root ? std::ldexp(std::sqrt(var), k) : std::ldexp(var, 2 * k);
}

// The correlation of the pairs so far: the covariance over the roots of the
// two variances, all three over the pairs where both values are non-null.
struct Corr {
    Cov<false> xy;
    Cov<true> xx, yy;
    double step(double cx, double cy, const Options& opt) {
        const bool both = cx != NULL_DOUBLE && cy != NULL_DOUBLE;
        if (!both) cx = cy = NULL_DOUBLE;
        const double c = xy.step(cx, cy, opt, true, kCorrelationWeightFloor);
        const double vx = xx.step(cx, cx, opt, true, kCorrelationWeightFloor);
        const double vy = yy.step(cy, cy, opt, true, kCorrelationWeightFloor);
        return of(c, vx, vy);
    }
    static double of(double c, double vx, double vy) {
        if (c == NULL_DOUBLE || vx == NULL_DOUBLE || vy == NULL_DOUBLE) return NULL_DOUBLE;
        // Each root on its own: the product of two small variances underflows.
        const double denominator = std::sqrt(std::max(0.0, vx)) * std::sqrt(std::max(0.0, vy));
        return denominator > 0 && std::isfinite(c / denominator) ? std::max(-1.0, std::min(1.0, c / denominator))
                                                                 : NULL_DOUBLE;
    }
};

}  // namespace ewm
}  // namespace lib
}  // namespace krv
