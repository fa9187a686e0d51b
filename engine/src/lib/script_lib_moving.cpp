// Moving-window moments of one and two columns: population variance and
// deviation, skew, kurtosis, sum of squares, covariance, correlation, beta,
// weighted sums and averages, and the simple regression of each window and
// its mean squared error.
// Each runs in one pass with running sums (O(n) whatever the window).
// Arguments, null and window rules as mavg's (see lib/moving_window.h).
#include <cmath>

#include "krv/expression.h"
#include "runtime/builtin_table.h"
#include "lib/moving_window.h"
#include "lib/script_lib.h"

namespace krv {
namespace lib {
namespace {

using moving::Rule;

// Sums of the powers 1..4 of (x - shift) over the window's non-null values.
struct PowerSums {
    double shift = 0;
    double s1 = 0, s2 = 0, s3 = 0, s4 = 0;
    INDEX n = 0;
    template <int K>
    void add(double v, double sign) {
        double d = v - shift, d2 = d * d;
        s1 += sign * d;
        s2 += sign * d2;
        if (K >= 3) s3 += sign * d2 * d;
        if (K >= 4) s4 += sign * d2 * d2;
        n += sign > 0 ? 1 : -1;
    }
    // Rebuild over x[lo..hi] around the values' mean.
    template <int K>
    void rebuild(const double* x, INDEX lo, INDEX hi) {
        double total = 0;
        INDEX count = 0;
        for (INDEX j = lo; j <= hi; ++j) {
            if (x[j] != NULL_DOUBLE) {
                total += x[j];
                ++count;
            }
        }
        *this = PowerSums();
        shift = count > 0 ? total / count : 0;
        for (INDEX j = lo; j <= hi; ++j) {
            if (x[j] != NULL_DOUBLE) add<K>(x[j], 1);
        }
    }
    // The central sum of squares.
    double m2() const { return std::max(0.0, s2 - s1 * s1 / n); }
};

// Calls emit(i, sums, constant) for every row, the sums over the window's
// non-null values of x.
template <int K, class Emit>
void slideMoments(const Doubles& in, int w, Emit emit) {
    const double* x = in.data();
    INDEX n = in.size();
    PowerSums s;
    moving::SameRun same;
    INDEX anchor = 0;
    for (INDEX i = 0; i < n; ++i) {
        if (i == anchor) {
            s.rebuild<K>(x, std::max<INDEX>(0, i - w + 1), i);
            anchor = i + moving::period(w);
        } else {
            if (x[i] != NULL_DOUBLE) s.add<K>(x[i], 1);
            if (i >= w && x[i - w] != NULL_DOUBLE) s.add<K>(x[i - w], -1);
        }
        same.step(x[i]);
        emit(i, s, same.constant(s.n));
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
    slideMoments<2>(in.x, in.rule.window, [&](INDEX i, const PowerSums& s, bool constant) {
        if (!in.rule.ready(i, s.n, ddof + 1)) {
            o[i] = NULL_DOUBLE;
            return;
        }
        double var = constant ? 0.0 : s.m2() / static_cast<double>(s.n - ddof);
        o[i] = root ? std::sqrt(var) : var;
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
    slideMoments<3>(in.x, in.rule.window, [&](INDEX i, const PowerSums& s, bool constant) {
        if (!in.rule.ready(i, s.n, 3)) {
            o[i] = NULL_DOUBLE;
            return;
        }
        double n = static_cast<double>(s.n);
        double mean = s.s1 / n;
        double m2 = s.s2 / n - mean * mean;
        double m3 = s.s3 / n - 3 * mean * s.s2 / n + 2 * mean * mean * mean;
        o[i] = constant || m2 <= 0 ? 0.0 : std::sqrt(n * (n - 1)) / (n - 2) * m3 / (m2 * std::sqrt(m2));
    });
    return moving::shaped(args[0], out);
}

// Bias-corrected excess kurtosis (four values or more); a constant window has none.
ConstantSP mkurtosisBody(Heap*, std::vector<ConstantSP>& args) {
    OneColumn in(args, "mkurtosis");
    double* o;
    VectorSP out = doubleVector(in.x.size(), o);
    slideMoments<4>(in.x, in.rule.window, [&](INDEX i, const PowerSums& s, bool constant) {
        if (!in.rule.ready(i, s.n, 4)) {
            o[i] = NULL_DOUBLE;
            return;
        }
        double n = static_cast<double>(s.n);
        double a = s.s1 / n, a2 = a * a;
        double m2 = s.s2 / n - a2;
        double m4 = s.s4 / n - 4 * a * s.s3 / n + 6 * a2 * s.s2 / n - 3 * a2 * a2;
        if (constant || m2 <= 0) {
            o[i] = 0.0;
            return;
        }
        double g2 = m4 / (m2 * m2) - 3;
        o[i] = (n - 1) / ((n - 2) * (n - 3)) * ((n + 1) * g2 + 6);
    });
    return moving::shaped(args[0], out);
}

// Sum of squares of the window's non-null values.
ConstantSP msum2Body(Heap*, std::vector<ConstantSP>& args) {
    OneColumn in(args, "msum2");
    const double* x = in.x.data();
    INDEX n = in.x.size();
    int w = in.rule.window;
    double* o;
    VectorSP out = doubleVector(n, o);
    double total = 0;
    INDEX count = 0, anchor = 0;
    for (INDEX i = 0; i < n; ++i) {
        if (i == anchor) {
            total = 0;
            count = 0;
            for (INDEX j = std::max<INDEX>(0, i - w + 1); j <= i; ++j) {
                if (x[j] != NULL_DOUBLE) {
                    total += x[j] * x[j];
                    ++count;
                }
            }
            anchor = i + moving::period(w);
        } else {
            if (x[i] != NULL_DOUBLE) {
                total += x[i] * x[i];
                ++count;
            }
            if (i >= w && x[i - w] != NULL_DOUBLE) {
                total -= x[i - w] * x[i - w];
                --count;
            }
        }
        o[i] = in.rule.ready(i, count) ? std::max(0.0, total) : NULL_DOUBLE;
    }
    return moving::shaped(args[0], out);
}

// ---- two columns ---------------------------------------------------------------------

// Sums over the window's rows where both x and y are non-null, x and y
// shifted by the pair (cx, cy).
struct PairSums {
    double cx = 0, cy = 0;
    double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
    INDEX n = 0;
    void add(double x, double y, double sign) {
        double dx = x - cx, dy = y - cy;
        sx += sign * dx;
        sy += sign * dy;
        sxx += sign * dx * dx;
        syy += sign * dy * dy;
        sxy += sign * dx * dy;
        n += sign > 0 ? 1 : -1;
    }
    void rebuild(const double* x, const double* y, INDEX lo, INDEX hi, bool centre) {
        double tx = 0, ty = 0;
        INDEX count = 0;
        if (centre) {
            for (INDEX j = lo; j <= hi; ++j) {
                if (x[j] != NULL_DOUBLE && y[j] != NULL_DOUBLE) {
                    tx += x[j];
                    ty += y[j];
                    ++count;
                }
            }
        }
        *this = PairSums();
        if (count > 0) {
            cx = tx / count;
            cy = ty / count;
        }
        for (INDEX j = lo; j <= hi; ++j) {
            if (x[j] != NULL_DOUBLE && y[j] != NULL_DOUBLE) add(x[j], y[j], 1);
        }
    }
    double cxx() const { return std::max(0.0, sxx - sx * sx / n); }
    double cyy() const { return std::max(0.0, syy - sy * sy / n); }
    double cxy() const { return sxy - sx * sy / n; }
    // Raw sums (only when not centred: shifts are zero).
    double sumXY() const { return sxy; }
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
void slidePairs(const TwoColumns& in, bool centre, Emit emit) {
    const double* x = in.x.data();
    const double* y = in.y.data();
    INDEX n = in.x.size();
    int w = in.rule.window;
    PairSums s;
    moving::SameRun sameX, sameY;
    INDEX anchor = 0;
    for (INDEX i = 0; i < n; ++i) {
        bool both = x[i] != NULL_DOUBLE && y[i] != NULL_DOUBLE;
        if (i == anchor) {
            s.rebuild(x, y, std::max<INDEX>(0, i - w + 1), i, centre);
            anchor = i + moving::period(w);
        } else {
            if (both) s.add(x[i], y[i], 1);
            if (i >= w && x[i - w] != NULL_DOUBLE && y[i - w] != NULL_DOUBLE) s.add(x[i - w], y[i - w], -1);
        }
        if (both) {
            sameX.step(x[i]);
            sameY.step(y[i]);
        }
        emit(i, s, sameX.constant(s.n), sameY.constant(s.n));
    }
}

enum class PairStat { Covar, Corr, Beta };

ConstantSP pairStatistic(std::vector<ConstantSP>& args, const char* name, PairStat stat) {
    TwoColumns in(args, name);
    double* o;
    VectorSP out = doubleVector(in.x.size(), o);
    slidePairs(in, true, [&](INDEX i, const PairSums& s, bool xConstant, bool yConstant) {
        o[i] = NULL_DOUBLE;
        if (!in.rule.ready(i, s.n, 2)) return;
        double cxy = xConstant || yConstant ? 0.0 : s.cxy();
        switch (stat) {
            case PairStat::Covar:
                o[i] = cxy / static_cast<double>(s.n - 1);
                break;
            case PairStat::Corr: {
                double cxx = s.cxx(), cyy = s.cyy();
                if (xConstant || yConstant || cxx <= 0 || cyy <= 0) return;
                o[i] = std::max(-1.0, std::min(1.0, cxy / std::sqrt(cxx * cyy)));
                break;
            }
            case PairStat::Beta: {
                // beta(Y, X): X is the second argument, the regressor.
                double cyy = s.cyy();
                if (yConstant || cyy <= 0) return;
                o[i] = cxy / cyy;
                break;
            }
        }
    });
    return moving::shaped(args[0], out);
}

ConstantSP mcovarBody(Heap*, std::vector<ConstantSP>& args) { return pairStatistic(args, "mcovar", PairStat::Covar); }
ConstantSP mcorrBody(Heap*, std::vector<ConstantSP>& args) { return pairStatistic(args, "mcorr", PairStat::Corr); }
ConstantSP mbetaBody(Heap*, std::vector<ConstantSP>& args) { return pairStatistic(args, "mbeta", PairStat::Beta); }

// Sum of x * y over the window's rows where both are non-null.
ConstantSP mwsumBody(Heap*, std::vector<ConstantSP>& args) {
    TwoColumns in(args, "mwsum");
    double* o;
    VectorSP out = doubleVector(in.x.size(), o);
    slidePairs(in, false, [&](INDEX i, const PairSums& s, bool, bool) {
        o[i] = in.rule.ready(i, s.n) ? s.sumXY() : NULL_DOUBLE;
    });
    return moving::shaped(args[0], out);
}

// Average of x weighted by w over the window's rows where both are non-null.
ConstantSP mwavgBody(Heap*, std::vector<ConstantSP>& args) {
    TwoColumns in(args, "mwavg", "X", "W");
    double* o;
    VectorSP out = doubleVector(in.x.size(), o);
    slidePairs(in, false, [&](INDEX i, const PairSums& s, bool, bool) {
        o[i] = in.rule.ready(i, s.n) && s.sy != 0 ? s.sumXY() / s.sy : NULL_DOUBLE;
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
    slidePairs(in, true, [&](INDEX i, const PairSums& s, bool, bool xConstant) {
        a[i] = b[i] = NULL_DOUBLE;
        if (!in.rule.ready(i, s.n, 2)) return;
        double cxx = s.cyy();
        if (xConstant || cxx <= 0) return;
        double k = s.cxy() / cxx;
        double meanX = s.cy + s.sy / s.n, meanY = s.cx + s.sx / s.n;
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
    slidePairs(in, true, [&](INDEX i, const PairSums& s, bool yConstant, bool xConstant) {
        o[i] = NULL_DOUBLE;
        if (!in.rule.ready(i, s.n, 2)) return;
        double cxx = s.cyy();
        if (xConstant || cxx <= 0) return;
        double cxy = s.cxy();
        double residual = yConstant ? 0.0 : std::max(0.0, s.cxx() - cxy * cxy / cxx);
        o[i] = residual / static_cast<double>(s.n);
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
