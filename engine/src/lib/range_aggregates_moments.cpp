// The moment family over many windows: var, std, varp, stdp from
// compensated prefix sums; skew, kurtosis, sum2..sum4, covar, corr, beta,
// wavg and wsum from running double-double sums slid over the windows.
// Windows holding a value near the ends of the doubles go to the built-in.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#include "krv/util.h"
#include "krv/vector.h"
#include "lib/range_aggregates_detail.h"
#include "lib/script_lib.h"
#include "lib/script_lib_statistics_noise.h"

namespace krv {
namespace lib {
namespace ranges {
namespace detail {
namespace {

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



// The mean of the values the running sums take (0 when there is none).
double shiftFor(const std::vector<double>& x) {
    double sum = 0;
    long long n = 0;
    for (double v : x)
        if (v != NULL_DOUBLE && !special(v)) sum += v, ++n;
    return n > 0 ? sum / static_cast<double>(n) : 0.0;
}

}  // namespace

ConstantSP moments(const std::string& f, const std::vector<double>& x, const std::vector<INDEX>& lo,
                   const std::vector<INDEX>& hi, const DirectCall& direct) {
    const INDEX n = static_cast<INDEX>(x.size());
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
    return ConstantSP();
}

ConstantSP pairMoments(const std::string& f, const std::vector<double>& x, const std::vector<double>& y,
                       const std::vector<INDEX>& lo, const std::vector<INDEX>& hi, const DirectCall& direct) {
    const INDEX n = static_cast<INDEX>(x.size());
    const std::vector<const double*> columns{x.data(), y.data()};
    if (f == "covar" || f == "corr")
        return slidDoubles<PairSums>(PairOp{x.data(), y.data(), shiftFor(x), shiftFor(y)}, columns, n, &special, lo,
                                     hi, direct, [&](const PairSums& s) { return pairStatistic(f, s); });
    if (f == "beta") {
        // beta(y, x): the slope of y on x, null where x's spread is rounding.
        return slidDoubles<PairSums>(PairOp{y.data(), x.data(), shiftFor(y), shiftFor(x)}, columns, n, &special, lo,
                                     hi, direct, [](const PairSums& s) {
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

}  // namespace detail
}  // namespace ranges
}  // namespace lib
}  // namespace krv
