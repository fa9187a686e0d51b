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
#include "lib/window_state.h"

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
    window::WindowMoments<K> s;
    moving::SameRun same;
    for (INDEX i = 0; i < n; ++i) {
        s.step(x[i], i >= w, i >= w ? x[i - w] : NULL_DOUBLE);
        if (s.stale) {
            const double* first = x + std::max<INDEX>(0, i - w + 1);
            s.rebuild([first](INDEX j) { return first[j]; }, x + i + 1 - first);
        }
        same.step(x[i]);
        emit(i, s, s.odd == 0 && same.constant(s.count()));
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

// Sum of squares of the window's non-null values, kept exact to rounding
// whatever passed through the window (window::WindowSum).
ConstantSP msum2Body(Heap*, std::vector<ConstantSP>& args) {
    OneColumn in(args, "msum2");
    const double* x = in.x.data();
    INDEX n = in.x.size();
    int w = in.rule.window;
    double* o;
    VectorSP out = doubleVector(n, o);
    window::WindowSum total;
    INDEX count = 0;
    for (INDEX i = 0; i < n; ++i) {
        if (x[i] != NULL_DOUBLE) {
            total.add(x[i] * x[i], 1);
            ++count;
        }
        if (i >= w && x[i - w] != NULL_DOUBLE) {
            total.add(x[i - w] * x[i - w], -1);
            if (--count == 0) total.clear();
        }
        o[i] = in.rule.ready(i, count) ? std::max(0.0, total.value()) : NULL_DOUBLE;
    }
    return moving::shaped(args[0], out);
}

// ---- two columns ---------------------------------------------------------------------

// Sums over the window's rows where both x and y are non-null of
// tx = (x - cx) * fx and ty = (y - cy) * fy, with shifts near the window's
// means and power-of-two scales. As window::WindowMoments, they are rebuilt
// from the window's pairs when their rounding could show (the sums of squares
// since the last rebuild reached COLLAPSE times the window's own, or a value
// lies too far from or too close to the shift for its scale), so the result
// is exact to rounding whatever passed through the window, and scale-free.
struct PairSums {
    static constexpr double LIMIT = 0x1p400, LOW = 0x1p-400, COLLAPSE = 0x1p8;
    double cx = 0, cy = 0, fx = 1, fy = 1;
    double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
    double peakX = 0, peakY = 0;
    double dxx = 0, dyy = 0;  // n * the central sums of squares, as of the last step or rebuild
    double ratio = 1;         // fy / fx, a power of two set at each rebuild
    INDEX n = 0, odd = 0;  // pairs in the sums, pairs kept out of them (an infinite value)
    bool shifted = false, stale = false;

    INDEX count() const { return n + odd; }
    // The row's step is forced inline (as enter, leave and add): called out
    // of line, it kept the sums in memory (mcorr on 10M rows 185 -> 150 ms).
    [[gnu::always_inline]] void step(bool enters, double x, double y, bool leaves, double lx, double ly) {
        if (enters) enter(x, y);
        if (leaves) leave(lx, ly);
        if (n + odd == 0) {
            *this = PairSums();
            return;
        }
        // n times the central sums: the stale test below and the results
        // (nxx, nyy, nxy) share them, so a row divides only for its result.
        const double c = static_cast<double>(n);
        dxx = std::max(0.0, sxx * c - sx * sx);
        dyy = std::max(0.0, syy * c - sy * sy);
        // peak > COLLAPSE * central sum, multiplied out by n.
        if (n >= 2 && (peakX * c > COLLAPSE * dxx || peakY * c > COLLAPSE * dyy)) stale = true;
    }
    // The sums of the pairs x[lo..hi], y[lo..hi] around a new shift and scale.
    // Out of line and by value, so the loop's state never has its address
    // taken and can stay in registers.
    [[gnu::noinline]] static PairSums rebuilt(const double* x, const double* y, INDEX lo, INDEX hi) {
        PairSums s;
        s.rebuild(x, y, lo, hi);
        return s;
    }
    void rebuild(const double* x, const double* y, INDEX lo, INDEX hi) {
        auto finite = [](double v) { return std::fabs(v) <= DBL_MAX; };
        auto present = [&](INDEX j) { return x[j] != NULL_DOUBLE && y[j] != NULL_DOUBLE; };
        double tx = 0, ty = 0;
        INDEX count = 0, infinite = 0;
        for (INDEX j = lo; j <= hi; ++j) {
            if (!present(j)) continue;
            if (!finite(x[j]) || !finite(y[j])) {
                ++infinite;
                continue;
            }
            tx += x[j] * 0.25;  // quarters: no total overflows
            ty += y[j] * 0.25;
            ++count;
        }
        *this = PairSums();
        if (count > 0) {
            cx = tx / static_cast<double>(count) * 4;
            cy = ty / static_cast<double>(count) * 4;
            shifted = true;
        }
        double spreadX = 0, spreadY = 0;
        for (INDEX j = lo; j <= hi; ++j) {
            if (!present(j) || !finite(x[j]) || !finite(y[j])) continue;
            spreadX = std::max(spreadX, std::fabs(x[j] - cx));
            spreadY = std::max(spreadY, std::fabs(y[j] - cy));
        }
        if (spreadX > 0 && finite(spreadX)) fx = std::ldexp(1.0, -std::ilogb(spreadX) - 1);
        if (spreadY > 0 && finite(spreadY)) fy = std::ldexp(1.0, -std::ilogb(spreadY) - 1);
        odd = infinite;
        for (INDEX j = lo; j <= hi; ++j) {
            if (!present(j) || !finite(x[j]) || !finite(y[j])) continue;
            const double ax = (x[j] - cx) * fx, ay = (y[j] - cy) * fy;
            if (std::fabs(ax) <= LIMIT && std::fabs(ay) <= LIMIT) {
                add(ax, ay, 1);
            } else {
                ++odd;
            }
        }
        peakX = sxx;
        peakY = syy;
        ratio = fy / fx;
        const double c = static_cast<double>(n);
        dxx = std::max(0.0, sxx * c - sx * sx);
        dyy = std::max(0.0, syy * c - sy * sy);
    }
    // n times the central sum of products, in the scaled units.
    double nxy() const { return sxy * static_cast<double>(n) - sx * sy; }
    // Central sums in the scaled units (x by fx, y by fy).
    double cxx() const { return std::max(0.0, sxx - sx * sx / static_cast<double>(n)); }
    double cyy() const { return std::max(0.0, syy - sy * sy / static_cast<double>(n)); }
    double cxy() const { return sxy - sx * sy / static_cast<double>(n); }
    double meanX() const { return cx + sx / static_cast<double>(n) / fx; }
    double meanY() const { return cy + sy / static_cast<double>(n) / fy; }

private:
    [[gnu::always_inline]] void add(double tx, double ty, int sign) {
        if (sign > 0) {
            sx += tx;
            sy += ty;
            sxx += tx * tx;
            syy += ty * ty;
            sxy += tx * ty;
            ++n;
            peakX = std::max(peakX, sxx);
            peakY = std::max(peakY, syy);
        } else {
            sx -= tx;
            sy -= ty;
            sxx -= tx * tx;
            syy -= ty * ty;
            sxy -= tx * ty;
            --n;
        }
    }
    [[gnu::always_inline]] void enter(double x, double y) {
        const bool finite = std::fabs(x) <= DBL_MAX && std::fabs(y) <= DBL_MAX;
        if (!shifted && finite) {
            cx = x;
            cy = y;
            shifted = true;
        }
        const double tx = (x - cx) * fx, ty = (y - cy) * fy;
        if (!(std::fabs(tx) <= LIMIT && std::fabs(ty) <= LIMIT)) {
            ++odd;
            if (finite) stale = true;
            return;
        }
        if ((tx != 0 && std::fabs(tx) < LOW && peakX < 1) || (ty != 0 && std::fabs(ty) < LOW && peakY < 1)) stale = true;
        add(tx, ty, 1);
    }
    [[gnu::always_inline]] void leave(double x, double y) {
        const double tx = (x - cx) * fx, ty = (y - cy) * fy;
        if (!(std::fabs(tx) <= LIMIT && std::fabs(ty) <= LIMIT)) {
            --odd;
            return;
        }
        add(tx, ty, -1);
    }
};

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
    PairSums s;
    moving::SameRun sameX, sameY;
    for (INDEX i = 0; i < n; ++i) {
        bool both = x[i] != NULL_DOUBLE && y[i] != NULL_DOUBLE;
        bool leaves = i >= w && x[i - w] != NULL_DOUBLE && y[i - w] != NULL_DOUBLE;
        s.step(both, x[i], y[i], leaves, leaves ? x[i - w] : 0, leaves ? y[i - w] : 0);
        if (s.stale) s = PairSums::rebuilt(x, y, std::max<INDEX>(0, i - w + 1), i);
        if (both) {
            sameX.step(x[i]);
            sameY.step(y[i]);
        }
        bool finite = s.odd == 0;
        emit(i, s, finite && sameX.constant(s.count()), finite && sameY.constant(s.count()));
    }
}

// Calls emit(i, sum of x * y, sum of y, pairs) for every row, over the
// window's rows where both are non-null, kept exact to rounding whatever
// passed through the window (window::WindowSum).
template <class Emit>
void slideProducts(const TwoColumns& in, Emit emit) {
    const double* x = in.x.data();
    const double* y = in.y.data();
    INDEX n = in.x.size();
    int w = in.rule.window;
    window::WindowSum sxy, sy;
    INDEX count = 0;
    for (INDEX i = 0; i < n; ++i) {
        if (x[i] != NULL_DOUBLE && y[i] != NULL_DOUBLE) {
            sxy.add(x[i] * y[i], 1);
            sy.add(y[i], 1);
            ++count;
        }
        if (i >= w && x[i - w] != NULL_DOUBLE && y[i - w] != NULL_DOUBLE) {
            sxy.add(x[i - w] * y[i - w], -1);
            sy.add(y[i - w], -1);
            if (--count == 0) {
                sxy.clear();
                sy.clear();
            }
        }
        emit(i, sxy.value(), sy.value(), count);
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
    slideProducts(in, [&](INDEX i, double sxy, double, INDEX count) {
        o[i] = in.rule.ready(i, count) ? sxy : NULL_DOUBLE;
    });
    return moving::shaped(args[0], out);
}

// Average of x weighted by w over the window's rows where both are non-null.
ConstantSP mwavgBody(Heap*, std::vector<ConstantSP>& args) {
    TwoColumns in(args, "mwavg", "X", "W");
    double* o;
    VectorSP out = doubleVector(in.x.size(), o);
    slideProducts(in, [&](INDEX i, double sxy, double sy, INDEX count) {
        o[i] = in.rule.ready(i, count) && sy != 0 && sy != NULL_DOUBLE && sxy != NULL_DOUBLE ? sxy / sy : NULL_DOUBLE;
    });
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

const bool registered = [] {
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
