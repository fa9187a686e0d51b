// Built-in aggregates over many windows of one set of columns: prefix sums
// for sums, means and counts, running states slid over the windows for the
// extremes; the moment family (range_aggregates_moments.cpp), products
// (range_aggregates_product.cpp) and the order statistics
// (range_aggregates_order.cpp) in their own files.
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

// Decimal sums: prefix totals of the unscaled units (exact), each window's
// the difference of two, in the column's type and scale, as the built-in
// gives it: null without a value, and the decimal overflow error for a
// window whose sum the type cannot hold.
ConstantSP decimalSums(const Vector& col, const std::vector<INDEX>& lo, const std::vector<INDEX>& hi) {
    const DATA_TYPE type = col.getType();
    const int scale = col.getExtraParamForType();
    const INDEX n = col.size(), nl = static_cast<INDEX>(lo.size());
    return dec::visitDecimal(type, [&](auto tag) -> ConstantSP {
        using U = typename decltype(tag)::type;
        std::vector<U> copy;
        const U* x = dec::allUnits<U>(col, copy);
        const U null = nullOf<U>();
        std::vector<dec::Total> total(static_cast<size_t>(n) + 1);
        std::vector<INDEX> counts(static_cast<size_t>(n) + 1, 0);
        for (INDEX i = 0; i < n; ++i) {
            total[i + 1] = total[i];
            counts[i + 1] = counts[i];
            if (x[i] == null) continue;
            total[i + 1].add(static_cast<int128>(x[i]));
            ++counts[i + 1];
        }
        VectorSP out = dec::vectorOf(type, scale, nl);
        U* o = static_cast<U*>(out->getDataArray());
        for (INDEX r = 0; r < nl; ++r) {
            const INDEX a = lo[r], b = hi[r];
            o[r] = b > a && counts[b] > counts[a] ? total[b].minus(total[a]).template value<U>(type, scale) : null;
        }
        return out;
    });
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

bool plainColumn(const ConstantSP& v) {
    return v && v->isVector() && !v->isMatrix() && v->getType() != DT_ANY && !isArrayType(v->getType()) &&
           v->getType() != DT_SYMBOL;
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
        if (f == "sum" && dec::isDecimalSeries(args[0])) return decimalSums(col, lo, hi);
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
        if (ConstantSP out = detail::moments(f, x, lo, hi, direct)) return out;
        if (f == "prod") return detail::products(x, lo, hi, direct);
        if (f == "med") return detail::medians(x, lo, hi, direct);
        return ConstantSP();
    }
    if (args.size() != 2 || !numericCol || !isNumeric(*args[1])) return ConstantSP();
    return detail::pairMoments(f, doublesOf(col), doublesOf(static_cast<const Vector&>(*args[1])), lo, hi, direct);
}

}  // namespace ranges
}  // namespace lib
}  // namespace krv
