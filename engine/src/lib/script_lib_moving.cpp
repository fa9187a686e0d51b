// Moving-window moments of one and two columns: population variance and
// deviation, skew, kurtosis, sum of squares, covariance, correlation, beta,
// weighted sums and averages, and the simple regression of each window and
// its mean squared error.
// Each runs in one pass with running sums (O(n) whatever the window).
// Arguments, null and window rules as mavg's (see lib/moving_window.h).
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "krv/expression.h"
#include "runtime/builtin_table.h"
#include "lib/moving_window.h"
#include "lib/script_lib.h"
#include "lib/weighted_mean.h"
#include "lib/window_state.h"
#include "lib/window_state_pairs.h"

namespace krv {
namespace lib {
namespace {

using moving::Rule;

// Calls emit(i, sums, constant) for every row, the power sums over the
// window's non-null values of x (rebuilt from them when their rounding could
// show: see window::WindowMoments).
template <int K, class Emit>
void slideMoments(const Doubles& in, int w, Emit emit) {
    const double* x = in.data();
    INDEX n = in.size();
    const window::Tolerance tol(w);
    window::WindowMoments<K> s;
    moving::SameRun same;
    const BlockChecks checks;
    for (INDEX from = 0, to = 0; from < n; from = to) {
        to = checks.blockEnd(from, n);
        for (INDEX i = from; i < to; ++i) {
            s.step(x[i], i >= w, i >= w ? x[i - w] : NULL_DOUBLE, tol);
            if (s.stale) {
                const double* first = x + std::max<INDEX>(0, i - w + 1);
                s.rebuild([first](INDEX j) { return first[j]; }, x + i + 1 - first);
            }
            same.step(x[i]);
            emit(i, s, s.odd == 0 && same.constant(s.count()));
        }
    }
}

struct OneColumn {
    OneColumn(std::vector<ConstantSP>& args, const char* name)
        : x((moving::requireNumeric(args[0], name, "X"), args[0]), name, "X"), rule(moving::ruleOf(args, 1, name)) {}
    Doubles x;
    Rule rule;
};

// Variance with `ddof` (0: population, 1: sample), or its root.
ConstantSP movingVariance(std::vector<ConstantSP>& args, const char* name, int ddof, bool root) {
    OneColumn in(args, name);
    double* o;
    VectorSP out = doubleVector(in.x.size(), o);
    window::WindowVariance state;
    moving::SameRun same;
    const double* x = in.x.data();
    window::slide(x, in.x.size(), in.rule.window, state, [&](INDEX i, const window::WindowVariance& s) {
        same.step(x[i]);
        const bool constant = s.odd == 0 && same.constant(s.count());
        o[i] = in.rule.ready(i, s.count(), ddof + 1) ? (constant ? 0.0 : s.variance(ddof, root)) : NULL_DOUBLE;
    });
    return moving::shaped(args[0], out);
}

ConstantSP mstdpBody(Heap*, std::vector<ConstantSP>& args) { return movingVariance(args, "mstdp", 0, true); }
ConstantSP mvarpBody(Heap*, std::vector<ConstantSP>& args) { return movingVariance(args, "mvarp", 0, false); }

// Bias-corrected skew (three values or more); a constant window has none.
ConstantSP mskewBody(Heap*, std::vector<ConstantSP>& args) {
    OneColumn in(args, "mskew");
    double* o;
    VectorSP out = doubleVector(in.x.size(), o);
    slideMoments<3>(in.x, in.rule.window, [&](INDEX i, const window::WindowMoments<3>& s, bool constant) {
        if (!in.rule.ready(i, s.count(), 3) || s.odd > 0) {
            o[i] = NULL_DOUBLE;
            return;
        }
        // Central moments in the sums' scaled units: the ratio is scale-free.
        double n = static_cast<double>(s.n);
        double m2 = s.m2() / n;
        double m3 = s.m3() / n;
        o[i] = constant || m2 <= 0 ? 0.0 : std::sqrt(n * (n - 1)) / (n - 2) * m3 / (m2 * std::sqrt(m2));
    });
    return moving::shaped(args[0], out);
}

// Bias-corrected excess kurtosis (four values or more); a constant window has none.
ConstantSP mkurtosisBody(Heap*, std::vector<ConstantSP>& args) {
    OneColumn in(args, "mkurtosis");
    double* o;
    VectorSP out = doubleVector(in.x.size(), o);
    slideMoments<4>(in.x, in.rule.window, [&](INDEX i, const window::WindowMoments<4>& s, bool constant) {
        if (!in.rule.ready(i, s.count(), 4) || s.odd > 0) {
            o[i] = NULL_DOUBLE;
            return;
        }
        double n = static_cast<double>(s.n);
        double m2 = s.m2() / n;
        double m4 = s.m4() / n;
        if (constant || m2 <= 0) {
            o[i] = 0.0;
            return;
        }
        double g2 = m4 / (m2 * m2) - 3;
        o[i] = (n - 1) / ((n - 2) * (n - 3)) * ((n + 1) * g2 + 6);
    });
    return moving::shaped(args[0], out);
}

// Sum of squares of the window's non-null values, its running sum rebuilt
// from the window's squares when its rounding could show (window::SumCount).
ConstantSP msum2Body(Heap*, std::vector<ConstantSP>& args) {
    OneColumn in(args, "msum2");
    const double* x = in.x.data();
    double* o;
    VectorSP out = doubleVector(in.x.size(), o);
    window::SumCount state;
    window::slideBy(
        in.x.size(), in.rule.window, state,
        [x](INDEX i) { return x[i] == NULL_DOUBLE ? NULL_DOUBLE : x[i] * x[i]; },
        [&](INDEX i, const window::SumCount& s) {
            o[i] = in.rule.ready(i, s.count) ? std::max(0.0, s.value()) : NULL_DOUBLE;
        });
    return moving::shaped(args[0], out);
}

// ---- two columns ---------------------------------------------------------------------

using window::PairSums;

struct TwoColumns {
    TwoColumns(std::vector<ConstantSP>& args, const char* name, const char* first = "X", const char* second = "Y")
        : x((moving::requireNumeric(args[0], name, first), args[0]), name, first),
          y((moving::requireNumeric(args[1], name, second), args[1]), name, second),
          rule(moving::ruleOf(args, 2, name)) {
        moving::requireSameLength(x, y, name);
    }
    Doubles x, y;
    Rule rule;
};

// Calls emit(i, sums, xConstant, yConstant) for every row.
template <class Emit>
void slidePairs(const TwoColumns& in, Emit emit) {
    const double* x = in.x.data();
    const double* y = in.y.data();
    INDEX n = in.x.size();
    int w = in.rule.window;
    const window::Tolerance tol(w);
    PairSums s;
    moving::SameRun sameX, sameY;
    const BlockChecks checks;
    for (INDEX from = 0, to = 0; from < n; from = to) {
        to = checks.blockEnd(from, n);
        for (INDEX i = from; i < to; ++i) {
            bool both = x[i] != NULL_DOUBLE && y[i] != NULL_DOUBLE;
            bool leaves = i >= w && x[i - w] != NULL_DOUBLE && y[i - w] != NULL_DOUBLE;
            s.step(both, x[i], y[i], leaves, leaves ? x[i - w] : 0, leaves ? y[i - w] : 0, tol);
            if (s.stale) s = PairSums::rebuilt(x, y, std::max<INDEX>(0, i - w + 1), i);
            if (both) {
                sameX.step(x[i]);
                sameY.step(y[i]);
            }
            bool finite = s.odd == 0;
            emit(i, s, finite && sameX.constant(s.count()), finite && sameY.constant(s.count()));
        }
    }
}

// Calls emit(i, sum of x * y, sum of y, pairs) for every row, over the
// window's rows where both are non-null; each running sum is rebuilt from the
// window's terms when its rounding could show (window::SumCount). Without
// WEIGHTS the sum of y is not kept (0).
// With WEIGHTS, the pairs are scaled by `scales` (lib/weighted_mean.h).
template <bool WEIGHTS, class Emit>
void slideProducts(const TwoColumns& in, Emit emit, WeightScales scales = WeightScales()) {
    const double* x = in.x.data();
    const double* y = in.y.data();
    const INDEX n = in.x.size();
    const int w = in.rule.window;
    const double xs = scales.x, ws = scales.w;
    auto product = [x, y, xs, ws](INDEX j) {
        return x[j] != NULL_DOUBLE && y[j] != NULL_DOUBLE ? (x[j] * xs) * (y[j] * ws) : NULL_DOUBLE;
    };
    auto weight = [x, y, ws](INDEX j) { return x[j] != NULL_DOUBLE && y[j] != NULL_DOUBLE ? y[j] * ws : NULL_DOUBLE; };
    if (!WEIGHTS) {
        window::SumCount sxy;
        window::slideBy(n, w, sxy, product,
                        [&](INDEX i, const window::SumCount& s) { emit(i, s.value(), 0.0, s.count); });
        return;
    }
    const window::Tolerance tol(w);
    window::SumCount sxy, sy;
    const BlockChecks checks;
    for (INDEX from = 0, to = 0; from < n; from = to) {
        to = checks.blockEnd(from, n);
        for (INDEX i = from; i < to; ++i) {
            const bool leaves = i >= w;
            const INDEX first = leaves ? i - w + 1 : 0;
            sxy.step(product(i), leaves, leaves ? product(i - w) : NULL_DOUBLE, tol);
            sy.step(weight(i), leaves, leaves ? weight(i - w) : NULL_DOUBLE, tol);
            if (__builtin_expect(sxy.stale, 0)) {
                sxy = window::SumCount::rebuilt([&](INDEX j) { return product(first + j); }, i + 1 - first);
            }
            if (__builtin_expect(sy.stale, 0)) {
                sy = window::SumCount::rebuilt([&](INDEX j) { return weight(first + j); }, i + 1 - first);
            }
            emit(i, sxy.value(), sy.value(), sxy.count);
        }
    }
}

enum class PairStat { Covar, Corr, Beta };

// The statistic is a template argument: no choice taken per row.
template <PairStat stat>
ConstantSP pairStatistic(std::vector<ConstantSP>& args, const char* name) {
    TwoColumns in(args, name);
    double* o;
    VectorSP out = doubleVector(in.x.size(), o);
    // The results from n times the central sums (PairSums::dxx, dyy, nxy),
    // which the stale test computes anyway: the factors n cancel, so a row
    // takes one division (and one root for mcorr).
    slidePairs(in, [&](INDEX i, const PairSums& s, bool xConstant, bool yConstant) {
        o[i] = NULL_DOUBLE;
        if (!in.rule.ready(i, s.count(), 2) || s.odd > 0) return;
        double nxy = xConstant || yConstant ? 0.0 : s.nxy();
        switch (stat) {
            case PairStat::Covar: {
                const double c = static_cast<double>(s.n);
                o[i] = nxy / (c * (c - 1)) / s.fx / s.fy;
                break;
            }
            case PairStat::Corr: {
                if (xConstant || yConstant || s.dxx <= 0 || s.dyy <= 0) return;
                // One root of the product unless it leaves the normal range
                // (sums of scaled squares reach 2^800): then the roots apart.
                const double p = s.dxx * s.dyy;
                const double r = p >= DBL_MIN && p <= DBL_MAX ? nxy / std::sqrt(p)
                                                              : nxy / std::sqrt(s.dxx) / std::sqrt(s.dyy);
                o[i] = std::max(-1.0, std::min(1.0, r));
                break;
            }
            case PairStat::Beta: {
                // beta(Y, X): X is the second argument, the regressor.
                if (yConstant || s.dyy <= 0) return;
                o[i] = nxy / s.dyy * s.ratio;
                break;
            }
        }
    });
    return moving::shaped(args[0], out);
}

ConstantSP mcovarBody(Heap*, std::vector<ConstantSP>& args) { return pairStatistic<PairStat::Covar>(args, "mcovar"); }
ConstantSP mcorrBody(Heap*, std::vector<ConstantSP>& args) { return pairStatistic<PairStat::Corr>(args, "mcorr"); }
ConstantSP mbetaBody(Heap*, std::vector<ConstantSP>& args) { return pairStatistic<PairStat::Beta>(args, "mbeta"); }

// Sum of x * y over the window's rows where both are non-null.
ConstantSP mwsumBody(Heap*, std::vector<ConstantSP>& args) {
    TwoColumns in(args, "mwsum");
    double* o;
    VectorSP out = doubleVector(in.x.size(), o);
    slideProducts<false>(in, [&](INDEX i, double sxy, double, INDEX count) {
        o[i] = in.rule.ready(i, count) ? sxy : NULL_DOUBLE;
    });
    return moving::shaped(args[0], out);
}

// Average of x weighted by w over the window's rows where both are non-null.
ConstantSP mwavgBody(Heap*, std::vector<ConstantSP>& args) {
    TwoColumns in(args, "mwavg", "X", "W");
    double* o;
    VectorSP out = doubleVector(in.x.size(), o);
    auto mean = [&](INDEX i, double sxy, double sy, INDEX count, double back) {
        return in.rule.ready(i, count) && sy != 0 && sy != NULL_DOUBLE && sxy != NULL_DOUBLE ? sxy / sy * back
                                                                                            : NULL_DOUBLE;
    };
    std::vector<char> doubtful(static_cast<size_t>(in.x.size()));
    slideProducts<true>(in, [&](INDEX i, double sxy, double sy, INDEX count) {
        o[i] = mean(i, sxy, sy, count, 1);
        doubtful[static_cast<size_t>(i)] = sy != NULL_DOUBLE && sxy != NULL_DOUBLE && windowDoubtful(sxy, sy);
    });
    // Where weights or values are so large or small that a window's plain
    // sums left the doubles or came near their bottom, those windows are
    // taken again with the pairs scaled into range (lib/weighted_mean.h),
    // kept where they give a mean or the plain one was none.
    const WeightScales scales = weightScales(in.x.data(), in.y.data(), in.x.size());
    if (scales.w != 1 || scales.x != 1) {
        slideProducts<true>(in, [&](INDEX i, double sxy, double sy, INDEX count) {
            if (!doubtful[static_cast<size_t>(i)]) return;
            const double again = mean(i, sxy, sy, count, scales.back);
            if (again != NULL_DOUBLE || !(std::fabs(o[i]) < DBL_MAX)) o[i] = again;
        }, scales);
    }
    return moving::shaped(args[0], out);
}

// The least-squares line y = a + b x of each window: (intercept, slope).
ConstantSP mslrBody(Heap*, std::vector<ConstantSP>& args) {
    TwoColumns in(args, "mslr", "Y", "X");
    double *a, *b;
    INDEX n = in.x.size();
    VectorSP intercept = doubleVector(n, a);
    VectorSP slope = doubleVector(n, b);
    // Here x holds Y and y holds X.
    slidePairs(in, [&](INDEX i, const PairSums& s, bool, bool xConstant) {
        a[i] = b[i] = NULL_DOUBLE;
        if (!in.rule.ready(i, s.count(), 2) || s.odd > 0) return;
        double cxx = s.cyy();
        if (xConstant || cxx <= 0) return;
        double k = s.cxy() / cxx * (s.fy / s.fx);
        double meanX = s.meanY(), meanY = s.meanX();
        b[i] = k;
        a[i] = meanY - k * meanX;
    });
    VectorSP both = Util::createVector(DT_ANY, 0, 2);
    both->append(intercept);
    both->append(slope);
    return both;
}

// mmse(Y, X, window): the mean squared error of each window's least-squares
// line y = a + b x, the residuals' sum of squares over the window's pairs
// divided by their count; null where X is constant in the window.
ConstantSP mmseBody(Heap*, std::vector<ConstantSP>& args) {
    TwoColumns in(args, "mmse", "Y", "X");
    double* o;
    INDEX n = in.x.size();
    VectorSP out = doubleVector(n, o);
    // Here x holds Y and y holds X.
    slidePairs(in, [&](INDEX i, const PairSums& s, bool yConstant, bool xConstant) {
        o[i] = NULL_DOUBLE;
        if (!in.rule.ready(i, s.count(), 2) || s.odd > 0) return;
        double cxx = s.cyy();
        if (xConstant || cxx <= 0) return;
        double cxy = s.cxy();
        double residual = yConstant ? 0.0 : std::max(0.0, s.cxx() - cxy * cxy / cxx);
        o[i] = residual / static_cast<double>(s.n) / s.fx / s.fx;
    });
    return moving::shaped(args[0], out);
}

const bool registeredMoving = [] {
    const BuiltinEntry entries[] = {
        {"mstdp", &moving::byColumn<&mstdpBody>, 2, 3},          // as pandas `Series.rolling(w).std(ddof=0)`
        {"mvarp", &moving::byColumn<&mvarpBody>, 2, 3},          // as pandas `Series.rolling(w).var(ddof=0)`
        {"mskew", &moving::byColumn<&mskewBody>, 2, 3},          // as pandas `Series.rolling(w).skew()`
        {"mkurtosis", &moving::byColumn<&mkurtosisBody>, 2, 3},  // as pandas `Series.rolling(w).kurt()`
        {"msum2", &moving::byColumn<&msum2Body>, 2, 3},          // as pandas `(s ** 2).rolling(w).sum()`
        {"mcovar", &moving::byColumn<&mcovarBody, 2>, 3, 4},     // as pandas `x.rolling(w).cov(y)`
        {"mcorr", &moving::byColumn<&mcorrBody, 2>, 3, 4},       // as pandas `x.rolling(w).corr(y)`
        {"mbeta", &moving::byColumn<&mbetaBody, 2>, 3, 4},       // as pandas `y.rolling(w).cov(x) / x.rolling(w).var()`
        {"mwsum", &moving::byColumn<&mwsumBody, 2>, 3, 4},       // as pandas `(x * y).rolling(w).sum()`
        {"mwavg", &moving::byColumn<&mwavgBody, 2>, 3, 4},       // as pandas `(x * w).rolling(n).sum() / w.rolling(n).sum()`
        {"mslr", &mslrBody, 3, 4},                               // as numpy `polyfit(x, y, 1)` on each window
        {"mmse", &mmseBody, 3, 4},                               // as numpy `mean((y - polyval(polyfit(x, y, 1), x)) ** 2)` on each window
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace lib
}  // namespace krv
