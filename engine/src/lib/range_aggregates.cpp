// Built-in aggregates over many windows of one set of columns: prefix sums
// for sums, means and counts, running states slid over the windows for the
// extremes, the moment family and products, an order-statistics tree for
// the median (range_aggregates_order.cpp).
#include "lib/range_aggregates.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <type_traits>

#include "krv/interrupt.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "krv/type_traits.h"
#include "lib/aggregate_kernels.h"
#include "lib/decimal_folds.h"
#include "lib/join_keys.h"
#include "lib/range_aggregates_detail.h"
#include "lib/script_lib.h"
#include "lib/script_lib_statistics_noise.h"

namespace krv {
namespace lib {
namespace ranges {
namespace {

using detail::DD;

// ---- sums, means, counts, first and last ------------------------------------------

bool integralLike(const Constant& v) {
    const DATA_CATEGORY c = v.getCategory();
    return (c == INTEGRAL || c == LOGICAL || c == TEMPORAL) && v.getType() != DT_SYMBOL;
}

// Prefix sums of an integral column in 128 bits (exact; nulls count 0) and
// prefix counts of its non-null values.
void prefixSums(const Vector& v, std::vector<agg::Wide>& sums, std::vector<INDEX>& counts) {
    const INDEX n = v.size();
    sums.assign(static_cast<size_t>(n) + 1, 0);
    counts.assign(static_cast<size_t>(n) + 1, 0);
    long long buf[CHUNK];
    for (INDEX start = 0; start < n; start += CHUNK) {
        const int len = static_cast<int>(std::min(CHUNK, n - start));
        const long long* p = v.getLongConst(start, len, buf);
        for (int i = 0; i < len; ++i) {
            const bool null = p[i] == NULL_LONG;
            sums[start + i + 1] = sums[start + i] + (null ? 0 : p[i]);
            counts[start + i + 1] = counts[start + i] + (null ? 0 : 1);
        }
    }
}

// Prefix counts of a numeric column's non-null values (NaN counts as null).
void prefixCounts(const Vector& v, std::vector<INDEX>& counts) {
    const INDEX n = v.size();
    counts.assign(static_cast<size_t>(n) + 1, 0);
    double buf[CHUNK];
    for (INDEX start = 0; start < n; start += CHUNK) {
        const int len = static_cast<int>(std::min(CHUNK, n - start));
        const double* p = v.getDoubleConst(start, len, buf);
        for (int i = 0; i < len; ++i)
            counts[start + i + 1] = counts[start + i] + (p[i] == NULL_DOUBLE || std::isnan(p[i]) ? 0 : 1);
    }
}

struct RunningSum {
    long long n = 0;
    DD sum;
};

struct RunningSumOp {
    const double* x;
    RunningSum identity() const { return {}; }
    RunningSum leaf(INDEX i) const {
        return x[i] == NULL_DOUBLE || std::isnan(x[i]) ? RunningSum{} : RunningSum{1, DD{x[i], 0}};
    }
    RunningSum merge(const RunningSum& a, const RunningSum& b) const {
        if (b.n == 0) return a;
        if (a.n == 0) return b;
        return {a.n + b.n, a.sum + b.sum};
    }
};

ConstantSP ends(const ConstantSP& column, const std::vector<INDEX>& lo, const std::vector<INDEX>& hi, bool first) {
    std::vector<INDEX> at(lo.size(), -1);
    for (size_t r = 0; r < lo.size(); ++r)
        if (hi[r] > lo[r]) at[r] = first ? lo[r] : hi[r] - 1;
    return gatherRows(column, at);
}

ConstantSP sums(const std::string& f, const Vector& col, const std::vector<INDEX>& lo, const std::vector<INDEX>& hi) {
    const INDEX nl = static_cast<INDEX>(lo.size());
    const bool isNum = isNumeric(col) && col.getType() != DT_SYMBOL;
    const bool integral = integralLike(col) && col.getCategory() != TEMPORAL;
    std::vector<INDEX> counts;
    if (f == "sum" && integral) {
        // Prefix sums in 128 bits: each window's sum is exact or refused.
        std::vector<agg::Wide> s;
        prefixSums(col, s, counts);
        VectorSP out = Util::createVector(DT_LONG, nl);
        auto* p = static_cast<long long*>(out->getDataArray());
        for (INDEX r = 0; r < nl; ++r) {
            const bool any = hi[r] > lo[r] && counts[hi[r]] > counts[lo[r]];
            p[r] = any ? agg::longOrOverflow(s[hi[r]] - s[lo[r]], true, "sum", col.getType()) : NULL_LONG;
        }
        out->setNullFlag(true);
        return out;
    }
    if (f == "count") {
        if (!isNum) {
            counts.assign(static_cast<size_t>(col.size()) + 1, 0);
            for (INDEX i = 0; i < col.size(); ++i) counts[i + 1] = counts[i] + (col.isNull(i) ? 0 : 1);
        } else {
            prefixCounts(col, counts);
        }
        VectorSP out = Util::createVector(DT_INT, nl);
        auto* p = static_cast<INDEX*>(out->getDataArray());
        for (INDEX r = 0; r < nl; ++r) p[r] = hi[r] > lo[r] ? counts[hi[r]] - counts[lo[r]] : 0;
        return out;
    }
    // Floating values: prefix sums in double-double, each window the
    // difference of two. Its rounding follows the prefix sums' magnitude, not
    // the window's: a window whose values are small beside the column's
    // earlier ones (1e200 earlier in the group) is summed by the running
    // double-double sum slid over such windows instead.
    const size_t n = static_cast<size_t>(col.size());
    // sum[k] + error[k]: the sum of the first k values, the rounding of the
    // running sum carried apart (compensated summation).
    std::vector<double> sum(n + 1), error(n + 1), magnitude(n + 1);
    // Without nulls a window's count is its length: no counts to keep.
    const bool nulls = col.getNullFlag();
    if (nulls) counts.resize(n + 1);
    sum[0] = error[0] = magnitude[0] = 0;
    if (nulls) counts[0] = 0;
    double running = 0, lost = 0, size = 0;
    INDEX present = 0;
    double buf[CHUNK];
    for (INDEX start = 0; start < static_cast<INDEX>(n); start += CHUNK) {
        const int len = static_cast<int>(std::min<INDEX>(CHUNK, static_cast<INDEX>(n) - start));
        const double* q = col.getDoubleConst(start, len, buf);
        for (int k = 0; k < len; ++k) {
            double v = q[k];
            const bool null = v == NULL_DOUBLE || v != v;
            v = null ? 0.0 : v;
            const DD t = detail::twoSum(running, v);
            running = t.hi;
            lost += t.lo;
            size += std::fabs(v);
            present += null ? 0 : 1;
            const size_t i = static_cast<size_t>(start + k) + 1;
            sum[i] = running;
            error[i] = lost;
            magnitude[i] = size;
            if (nulls) counts[i] = present;
        }
    }
    if (!nulls && present != static_cast<INDEX>(n)) {
        // A NaN, which counts as null, in a column that said it held none.
        counts.assign(n + 1, 0);
        for (size_t i = 0; i < n; ++i) {
            const double v = col.getDouble(static_cast<INDEX>(i));
            counts[i + 1] = counts[i] + (v == NULL_DOUBLE || v != v ? 0 : 1);
        }
    }
    const bool counted = !counts.empty();
    double* p;
    VectorSP out = doubleVector(nl, p);
    const bool average = f == "avg";
    std::vector<INDEX> redoLo, redoHi, redo;
    for (INDEX r = 0; r < nl; ++r) {
        const INDEX a = lo[r], b = hi[r];
        const INDEX c = b <= a ? 0 : counted ? counts[b] - counts[a] : b - a;
        if (c == 0) {
            p[r] = NULL_DOUBLE;
            continue;
        }
        // The prefix sums' rounding, about 2^-100 of their magnitude, within
        // 2^-50 of the window's own magnitude.
        if (!(magnitude[b] * 0x1p-50 <= magnitude[b] - magnitude[a])) {
            redo.push_back(r);
            redoLo.push_back(a);
            redoHi.push_back(b);
            continue;
        }
        const double t = (sum[b] - sum[a]) + (error[b] - error[a]);
        p[r] = average ? t / static_cast<double>(c) : t;
    }
    if (!redo.empty()) {
        std::vector<double> x(n);
        if (n > 0) col.getDouble(0, static_cast<INDEX>(n), x.data());
        detail::slide<RunningSum>(redoLo, redoHi, RunningSumOp{x.data()}, [&](INDEX k, const RunningSum& t) {
            p[redo[k]] = average ? (t.sum / static_cast<double>(t.n)).value() : t.sum.value();
        });
    }
    out->setNullFlag(true);
    return out;
}

// ---- extremes and their positions ---------------------------------------------------

// The state of a run of rows: its first non-null row and the first row of its
// extreme among the non-null values other than NaN (-1: none). A run whose
// first non-null value is NaN has that NaN for extreme, as the built-ins give.
struct Extreme {
    INDEX first = -1;
    INDEX best = -1;
};

template <class T>
struct ExtremeOp {
    const std::vector<T>& keys;
    bool wantMax;
    bool lastTie;  // ties go to the later row (imaxLast / iminLast)
    T null;
    Extreme identity() const { return {}; }
    Extreme leaf(INDEX i) const {
        const T v = keys[i];
        if (v == null) return {};
        return {i, v != v ? -1 : i};
    }
    Extreme merge(const Extreme& a, const Extreme& b) const {
        Extreme r{a.first >= 0 ? a.first : b.first, a.best};
        if (b.best >= 0) {
            if (r.best < 0) {
                r.best = b.best;
            } else {
                const T x = keys[r.best], y = keys[b.best];
                if (wantMax ? (y > x || (lastTie && y == x)) : (y < x || (lastTie && y == x))) r.best = b.best;
            }
        }
        return r;
    }
    INDEX position(const Extreme& s) const {
        if (s.first < 0) return -1;
        const T v = keys[s.first];
        return v != v || s.best < 0 ? s.first : s.best;
    }
};

template <class T>
ConstantSP extremes(const std::string& f, const ConstantSP& column, const std::vector<T>& keys, T null,
                    const std::vector<INDEX>& lo, const std::vector<INDEX>& hi) {
    const bool wantMax = f == "max" || f == "imax" || f == "imaxLast";
    const bool lastTie = f == "imaxLast" || f == "iminLast";
    ExtremeOp<T> op{keys, wantMax, lastTie, null};
    std::vector<INDEX> at(lo.size(), -1);
    detail::slide<Extreme>(lo, hi, op, [&](INDEX r, const Extreme& s) { at[r] = op.position(s); });
    if (f == "max" || f == "min") return gatherRows(column, at);
    VectorSP out = Util::createVector(DT_INT, static_cast<INDEX>(lo.size()));
    auto* p = static_cast<int*>(out->getDataArray());
    bool nulls = false;
    for (size_t r = 0; r < at.size(); ++r) {
        p[r] = at[r] < 0 ? NULL_INT : static_cast<int>(at[r] - lo[r]);
        nulls = nulls || at[r] < 0;
    }
    out->setNullFlag(nulls);
    return out;
}

// ---- the moment family ----------------------------------------------------------------

// A value the running sums leave to the built-in: NaN, an infinity, or a
// magnitude whose fourth power leaves the doubles' comfortable range.
inline bool special(double v) {
    const double a = std::fabs(v);
    return !(a <= 1e60) || (a < 1e-60 && a != 0);
}

// Sums of the powers 1..P of a run's non-null values, with their count and
// largest magnitude (the scale of their rounding).
template <int P>
struct PowerSums {
    long long n = 0;
    DD s[P];
    double maxAbs = 0;
};

// The sums are of x - shift: a shift near the values (their mean) leaves the
// central moments as they are and takes the common part of the values out
// of the sums, whose rounding then follows the spread alone.
template <int P>
struct PowerOp {
    const double* x;
    double shift;
    PowerSums<P> identity() const { return {}; }
    PowerSums<P> leaf(INDEX i) const {
        PowerSums<P> r;
        if (x[i] == NULL_DOUBLE) return r;
        const double v = x[i] - shift;
        r.n = 1;
        r.maxAbs = std::fabs(x[i]);
        r.s[0] = DD{v, 0};
        if constexpr (P >= 2) r.s[1] = detail::twoProduct(v, v);
        if constexpr (P >= 3) r.s[2] = r.s[1] * v;
        if constexpr (P >= 4) r.s[3] = r.s[1] * r.s[1];
        return r;
    }
    PowerSums<P> merge(const PowerSums<P>& a, const PowerSums<P>& b) const {
        if (b.n == 0) return a;
        if (a.n == 0) return b;
        PowerSums<P> r;
        r.n = a.n + b.n;
        r.maxAbs = std::max(a.maxAbs, b.maxAbs);
        for (int k = 0; k < P; ++k) r.s[k] = a.s[k] + b.s[k];
        return r;
    }
};

// The statistic `f` of a run from its power sums, as the built-in defines it.
template <int P>
double momentStatistic(const std::string& f, const PowerSums<P>& s) {
    const long long n = s.n;
    if (n == 0) return NULL_DOUBLE;
    if (f == "sum2") return s.s[1].value();
    if constexpr (P >= 3) {
        if (f == "sum3") return s.s[2].value();
    }
    if constexpr (P >= 4) {
        if (f == "sum4") return s.s[3].value();
    }
    const double dn = static_cast<double>(n);
    const DD mean = s.s[0] / dn;
    // Central sums: M2 = S2 - m S1, M3 = S3 - 3m S2 + 2m^2 S1, M4 = S4 - 4m S3 + 6m^2 S2 - 3m^3 S1.
    const double m2 = std::max(0.0, (s.s[1] - mean * s.s[0]).value());
    if (f == "var" || f == "std" || f == "varp" || f == "stdp") {
        const bool sample = f == "var" || f == "std";
        if (n < (sample ? 2 : 1)) return NULL_DOUBLE;
        const double v = m2 / (sample ? dn - 1 : dn);
        return f[0] == 's' ? std::sqrt(v) : v;
    }
    const double unit = std::numeric_limits<double>::epsilon() * s.maxAbs;
    auto noise = [&](double sum, int power) { return powerSumIsNoise(sum, dn, unit, power) ? 0.0 : sum; };
    if constexpr (P >= 3) {
        if (f == "skew") {
            if (n < 3) return NULL_DOUBLE;
            const DD mm = mean * mean;
            const double m3 = (s.s[2] - mean * s.s[1] * 3.0 + mm * s.s[0] * 2.0).value();
            const double c2 = noise(m2, 2), c3 = noise(m3, 3);
            if (c2 == 0) return 0;
            return dn * std::sqrt(dn - 1) / (dn - 2) * (c3 / std::pow(c2, 1.5));
        }
    }
    if constexpr (P >= 4) {
        if (f == "kurtosis") {
            if (n < 4) return NULL_DOUBLE;
            const DD mm = mean * mean;
            const double m4 =
                (s.s[3] - mean * s.s[2] * 4.0 + mm * s.s[1] * 6.0 - mm * mean * s.s[0] * 3.0).value();
            const double c2 = noise(m2, 2), c4 = noise(m4, 4);
            const double denominator = (dn - 2) * (dn - 3) * c2 * c2;
            if (denominator == 0) return 0;
            const double adjust = 3 * (dn - 1) * (dn - 1) / ((dn - 2) * (dn - 3));
            return dn * (dn + 1) * (dn - 1) * c4 / denominator - adjust;
        }
    }
    return NULL_DOUBLE;
}

// Prefix counts of the rows whose values the running sums leave to the built-in.
std::vector<INDEX> specialCounts(const std::vector<const double*>& columns, INDEX n, bool (*isSpecial)(double)) {
    std::vector<INDEX> c(static_cast<size_t>(n) + 1, 0);
    for (INDEX i = 0; i < n; ++i) {
        bool s = false;
        for (const double* x : columns) s = s || (x[i] != NULL_DOUBLE && isSpecial(x[i]));
        c[i + 1] = c[i] + (s ? 1 : 0);
    }
    return c;
}

// What a running form gives for a window it leaves to the built-in.
const double ASK_BUILTIN = std::numeric_limits<double>::quiet_NaN();

double directDouble(const DirectCall& direct, INDEX r) {
    ConstantSP v = direct(r);
    return !v || v->isNull() ? NULL_DOUBLE : v->getDouble();
}

// Runs `op` over the windows and writes each window's double, leaving the
// windows that hold a special value to the built-in.
template <class State, class Op, class Value>
ConstantSP slidDoubles(const Op& op, const std::vector<const double*>& columns, INDEX n, bool (*isSpecial)(double),
                       const std::vector<INDEX>& lo, const std::vector<INDEX>& hi, const DirectCall& direct,
                       Value value) {
    const std::vector<INDEX> specials = specialCounts(columns, n, isSpecial);
    double* p;
    VectorSP out = doubleVector(static_cast<INDEX>(lo.size()), p);
    std::fill(p, p + lo.size(), NULL_DOUBLE);
    detail::slide<State>(lo, hi, op, [&](INDEX r, const State& s) {
        const double v = specials[hi[r]] > specials[lo[r]] ? ASK_BUILTIN : value(s);
        p[r] = std::isnan(v) ? directDouble(direct, r) : v;
    });
    out->setNullFlag(true);
    return out;
}

// var, std, varp, stdp from compensated prefix sums of x - shift and its
// square, each window's central sum taken in double-double from two
// differences. A window whose central sum is small beside the prefix sums'
// rounding (its values far from the shift, or tiny beside earlier ones) is
// left to the running sums slid over such windows.
ConstantSP variances(const std::string& f, const std::vector<double>& x, double shift, const std::vector<INDEX>& lo,
                     const std::vector<INDEX>& hi, const DirectCall& direct) {
    const size_t n = x.size();
    const std::vector<INDEX> specials = specialCounts({x.data()}, static_cast<INDEX>(n), &special);
    std::vector<double> s1(n + 1, 0.0), e1(n + 1, 0.0), s2(n + 1, 0.0), e2(n + 1, 0.0), size(n + 1, 0.0);
    std::vector<INDEX> counts(n + 1, 0);
    double r1 = 0, l1 = 0, r2 = 0, l2 = 0, m = 0;
    INDEX present = 0;
    for (size_t i = 0; i < n; ++i) {
        const bool use = x[i] != NULL_DOUBLE && !special(x[i]);
        const double y = use ? x[i] - shift : 0.0;
        const DD t = detail::twoSum(r1, y);
        r1 = t.hi;
        l1 += t.lo;
        const DD q = detail::twoProduct(y, y);
        const DD u = detail::twoSum(r2, q.hi);
        r2 = u.hi;
        l2 += u.lo + q.lo;
        m += q.hi;
        present += use ? 1 : 0;
        s1[i + 1] = r1;
        e1[i + 1] = l1;
        s2[i + 1] = r2;
        e2[i + 1] = l2;
        size[i + 1] = m;
        counts[i + 1] = present;
    }
    const bool sample = f == "var" || f == "std";
    const bool root = f == "std" || f == "stdp";
    auto statistic = [&](double m2, long long c) {
        if (c < (sample ? 2 : 1)) return NULL_DOUBLE;
        const double v = m2 / static_cast<double>(sample ? c - 1 : c);
        return root ? std::sqrt(v) : v;
    };
    double* p;
    VectorSP out = doubleVector(static_cast<INDEX>(lo.size()), p);
    std::vector<INDEX> redoLo, redoHi, redo;
    for (size_t r = 0; r < lo.size(); ++r) {
        const INDEX a = lo[r], b = std::max(lo[r], hi[r]);
        p[r] = NULL_DOUBLE;
        if (specials[b] > specials[a]) {
            p[r] = directDouble(direct, static_cast<INDEX>(r));
            continue;
        }
        const INDEX c = counts[b] - counts[a];
        if (c == 0) continue;
        const DD sum1 = detail::plus(detail::twoSum(s1[b], -s1[a]), e1[b] - e1[a]);
        const DD sum2 = detail::plus(detail::twoSum(s2[b], -s2[a]), e2[b] - e2[a]);
        const double m2 = (sum2 - sum1 * sum1 / static_cast<double>(c)).value();
        // The prefix sums round by about 2^-100 of their size: within 2^-45 of the central sum.
        if (!(size[b] * 0x1p-55 <= m2)) {
            redo.push_back(static_cast<INDEX>(r));
            redoLo.push_back(a);
            redoHi.push_back(b);
            continue;
        }
        p[r] = statistic(m2, c);
    }
    if (!redo.empty()) {
        detail::slide<PowerSums<2>>(redoLo, redoHi, PowerOp<2>{x.data(), shift}, [&](INDEX k, const PowerSums<2>& t) {
            p[redo[k]] = momentStatistic<2>(f, t);
        });
    }
    out->setNullFlag(true);
    return out;
}

// ---- two columns: covariance, correlation, beta, weighted sums ----------------------

struct PairSums {
    long long n = 0;
    DD sx, sy, sxy, sxx, syy;
    double maxAbsX = 0, maxAbsY = 0;
};

// Sums of x - shiftX and y - shiftY, as PowerOp's.
struct PairOp {
    const double* x;
    const double* y;
    double shiftX, shiftY;
    PairSums identity() const { return {}; }
    PairSums leaf(INDEX i) const {
        PairSums r;
        if (x[i] == NULL_DOUBLE || y[i] == NULL_DOUBLE) return r;
        const double a = x[i] - shiftX, b = y[i] - shiftY;
        r.n = 1;
        r.sx = DD{a, 0};
        r.sy = DD{b, 0};
        r.sxy = detail::twoProduct(a, b);
        r.sxx = detail::twoProduct(a, a);
        r.syy = detail::twoProduct(b, b);
        r.maxAbsX = std::fabs(x[i]);
        r.maxAbsY = std::fabs(y[i]);
        return r;
    }
    PairSums merge(const PairSums& a, const PairSums& b) const {
        if (b.n == 0) return a;
        if (a.n == 0) return b;
        PairSums r;
        r.n = a.n + b.n;
        r.sx = a.sx + b.sx;
        r.sy = a.sy + b.sy;
        r.sxy = a.sxy + b.sxy;
        r.sxx = a.sxx + b.sxx;
        r.syy = a.syy + b.syy;
        r.maxAbsX = std::max(a.maxAbsX, b.maxAbsX);
        r.maxAbsY = std::max(a.maxAbsY, b.maxAbsY);
        return r;
    }
};

// covar or corr of x and y.
double pairStatistic(const std::string& f, const PairSums& s) {
    if (s.n < 2) return NULL_DOUBLE;
    const double dn = static_cast<double>(s.n);
    const double cxy = (s.sxy - s.sx * s.sy / dn).value();
    const double cxx = std::max(0.0, (s.sxx - s.sx * s.sx / dn).value());
    const double cyy = std::max(0.0, (s.syy - s.sy * s.sy / dn).value());
    if (f == "covar") return cxy / (dn - 1);
    // A spread within the values' rounding is none: equal values have no correlation.
    const double ux = std::numeric_limits<double>::epsilon() * s.maxAbsX;
    const double uy = std::numeric_limits<double>::epsilon() * s.maxAbsY;
    if (cxx <= dn * ux * ux || cyy <= dn * uy * uy) return NULL_DOUBLE;
    return cxy / std::sqrt(cxx * cyy);
}

struct WeightedSums {
    long long n = 0;
    DD sxw, sw;
};

struct WeightedOp {
    const double* x;
    const double* w;
    WeightedSums identity() const { return {}; }
    WeightedSums leaf(INDEX i) const {
        WeightedSums r;
        if (x[i] == NULL_DOUBLE || w[i] == NULL_DOUBLE) return r;
        r.n = 1;
        r.sxw = detail::twoProduct(x[i], w[i]);
        r.sw = DD{w[i], 0};
        return r;
    }
    WeightedSums merge(const WeightedSums& a, const WeightedSums& b) const {
        if (b.n == 0) return a;
        if (a.n == 0) return b;
        return {a.n + b.n, a.sxw + b.sxw, a.sw + b.sw};
    }
};



bool plainColumn(const ConstantSP& v) {
    return v && v->isVector() && !v->isMatrix() && v->getType() != DT_ANY && !isArrayType(v->getType()) &&
           v->getType() != DT_SYMBOL;
}

// The mean of the values the running sums take (0 when there is none).
double shiftFor(const std::vector<double>& x) {
    double sum = 0;
    long long n = 0;
    for (double v : x)
        if (v != NULL_DOUBLE && !special(v)) sum += v, ++n;
    return n > 0 ? sum / static_cast<double>(n) : 0.0;
}

// The values of a numeric column as doubles (nulls as NULL_DOUBLE).
std::vector<double> doublesOf(const Vector& v) {
    std::vector<double> out(static_cast<size_t>(v.size()));
    if (!out.empty()) v.getDouble(0, v.size(), out.data());
    return out;
}

}  // namespace

ConstantSP aggregate(const std::string& f, const std::vector<ConstantSP>& args, const std::vector<INDEX>& lo,
                     const std::vector<INDEX>& hi, const DirectCall& direct) {
    if (args.empty()) return ConstantSP();
    if (args.size() == 1 && args[0] && args[0]->isVector() && !args[0]->isMatrix()) {
        if (f == "first" || f == "last") return ends(args[0], lo, hi, f == "first");
        if (f == "count") return sums(f, static_cast<const Vector&>(*args[0]), lo, hi);
    }
    if (f == "percentile" && (args.size() == 2 || args.size() == 3) && plainColumn(args[0]) && isNumeric(*args[0]) &&
        args[1] && args[1]->isScalar() && isNumeric(*args[1]) && !args[1]->isNull() &&
        (args.size() == 2 || (args[2] && args[2]->isScalar() && args[2]->getCategory() == LITERAL))) {
        const double percent = args[1]->getDouble();
        if (!(percent >= 0 && percent <= 100)) return ConstantSP();  // the built-in's error
        std::vector<ConstantSP> rest(args);
        const stat::Interpolation how = stat::interpolationArgument(rest, 2, "percentile");
        return detail::percentiles(doublesOf(static_cast<const Vector&>(*args[0])), percent / 100, how, lo, hi,
                                   direct);
    }
    for (const ConstantSP& a : args)
        if (!plainColumn(a) || a->size() != args[0]->size()) return ConstantSP();
    const Vector& col = static_cast<const Vector&>(*args[0]);
    const INDEX n = col.size();
    const bool numericCol = isNumeric(col);
    if (args.size() == 1) {
        if ((f == "sum" || f == "avg") && numericCol) return sums(f, col, lo, hi);
        if (f == "max" || f == "min" || f == "imax" || f == "imin" || f == "imaxLast" || f == "iminLast") {
            if (integralLike(col)) {
                std::vector<long long> keys(static_cast<size_t>(n));
                if (n > 0) col.getLong(0, n, keys.data());
                return extremes<long long>(f, args[0], keys, NULL_LONG, lo, hi);
            }
            if (dec::isDecimalSeries(args[0])) {
                // Decimals by their units: exact, where doubles would round them alike.
                return dec::visitDecimal(col.getType(), [&](auto tag) {
                    using U = typename decltype(tag)::type;
                    std::vector<U> copy;
                    const U* units = dec::allUnits<U>(col, copy);
                    const std::vector<U> keys(units, units + n);
                    return extremes<U>(f, args[0], keys, nullOf<U>(), lo, hi);
                });
            }
            if (!numericCol) return ConstantSP();
            return extremes<double>(f, args[0], doublesOf(col), NULL_DOUBLE, lo, hi);
        }
        if (!numericCol) return ConstantSP();
        const std::vector<double> x = doublesOf(col);
        const std::vector<const double*> columns{x.data()};
        // Power sums of the raw values, central moments of the shifted ones.
        const double shift = f == "sum2" || f == "sum3" || f == "sum4" ? 0.0 : shiftFor(x);
        if (f == "var" || f == "std" || f == "varp" || f == "stdp") return variances(f, x, shift, lo, hi, direct);
        if (f == "sum2")
            return slidDoubles<PowerSums<2>>(PowerOp<2>{x.data(), shift}, columns, n, &special, lo, hi, direct,
                                             [&](const PowerSums<2>& s) { return momentStatistic<2>(f, s); });
        if (f == "skew" || f == "sum3")
            return slidDoubles<PowerSums<3>>(PowerOp<3>{x.data(), shift}, columns, n, &special, lo, hi, direct,
                                             [&](const PowerSums<3>& s) { return momentStatistic<3>(f, s); });
        if (f == "kurtosis" || f == "sum4")
            return slidDoubles<PowerSums<4>>(PowerOp<4>{x.data(), shift}, columns, n, &special, lo, hi, direct,
                                             [&](const PowerSums<4>& s) { return momentStatistic<4>(f, s); });
        if (f == "prod") return detail::products(x, lo, hi, direct);
        if (f == "med") return detail::medians(x, lo, hi, direct);
        return ConstantSP();
    }
    if (args.size() != 2 || !numericCol || !isNumeric(*args[1])) return ConstantSP();
    const std::vector<double> x = doublesOf(col), y = doublesOf(static_cast<const Vector&>(*args[1]));
    const std::vector<const double*> columns{x.data(), y.data()};
    if (f == "covar" || f == "corr")
        return slidDoubles<PairSums>(PairOp{x.data(), y.data(), shiftFor(x), shiftFor(y)}, columns, n, &special, lo, hi, direct,
                                     [&](const PairSums& s) { return pairStatistic(f, s); });
    if (f == "beta") {
        // beta(y, x): the slope of y on x, null where x's spread is rounding.
        return slidDoubles<PairSums>(PairOp{y.data(), x.data(), shiftFor(y), shiftFor(x)}, columns, n, &special, lo, hi, direct,
                                     [](const PairSums& s) {
                                         if (s.n < 2) return NULL_DOUBLE;
                                         const double dn = static_cast<double>(s.n);
                                         const double cxy = (s.sxy - s.sx * s.sy / dn).value();
                                         const double cxx = std::max(0.0, (s.sxx - s.sx * s.sx / dn).value());
                                         const double unit = std::numeric_limits<double>::epsilon() * s.maxAbsX;
                                         if (cxx <= dn * unit * unit) return NULL_DOUBLE;
                                         return cxy / cxx;
                                     });
    }
    if (f == "wavg" || f == "wsum") {
        const bool average = f == "wavg";
        return slidDoubles<WeightedSums>(WeightedOp{x.data(), y.data()}, columns, n, &special, lo, hi, direct,
                                         [average](const WeightedSums& s) {
                                             const double sw = s.sw.value();
                                             if (s.n == 0 || (average && sw == 0)) return NULL_DOUBLE;
                                             return average ? (s.sxw / sw).value() : s.sxw.value();
                                         });
    }
    return ConstantSP();
}

}  // namespace ranges
}  // namespace lib
}  // namespace krv
