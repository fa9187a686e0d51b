// Time-based windows over one series: tmsum, tmavg, tmcount, tmsum2, tmvar,
// tmvarp, tmstd, tmstdp, tmskew, tmkurtosis, tmmax, tmmin, tmfirst, tmlast,
// tmprod. Each takes (T, X, window); nulls of X are skipped, and a window
// without enough non-null values gives null. Decimal X keeps its type and
// scale in tmsum, tmmax, tmmin, tmfirst and tmlast (exact kernels of
// script_lib_timewindow_decimal.cpp).
#include "lib/script_lib_timewindow.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "krv/scalar.h"
#include "lib/decimal_folds.h"
#include "lib/moving_window.h"
#include "lib/script_lib_statistics_noise.h"
#include "lib/window_integers.h"
#include "runtime/builtin_table.h"
#include "vector/decimal_keys.h"

namespace krv {
namespace lib {
namespace timewindow {

namespace {

// The length of one unit of a temporal type in nanoseconds (0 for MONTH,
// whose unit is a calendar month, and for non-temporal types).
long long unitNanos(DATA_TYPE type) {
    switch (type) {
        case DT_DATE: return 86400000000000LL;
        case DT_DATEHOUR: return 3600000000000LL;
        case DT_MINUTE: return 60000000000LL;
        case DT_SECOND:
        case DT_DATETIME: return 1000000000LL;
        case DT_TIME:
        case DT_TIMESTAMP: return 1000000LL;
        case DT_NANOTIME:
        case DT_NANOTIMESTAMP: return 1;
        default: return 0;
    }
}

constexpr long long DURATION_NANOS[] = {1LL, 1000LL, 1000000LL, 1000000000LL, 60000000000LL, 3600000000000LL,
                                        86400000000000LL, 604800000000000LL};

}  // namespace

long long durationInUnit(const ConstantSP& value, DATA_TYPE timeType, const char* function, bool positive) {
    const std::string bad =
        std::string(function) + (positive ? ": the window must be a positive integer in the unit of T or a positive "
                                            "duration."
                                          : ": the range must hold integers in the unit of T or durations.");
    if (!value || !value->isScalar() || value->isNull()) throw RuntimeException(bad);
    if (value->getCategory() == INTEGRAL) {
        if (positive && value->getLong() < 1) throw RuntimeException(bad);
        return value->getLong();
    }
    ConstantSP duration = value;
    if (value->getType() == DT_STRING || value->getType() == DT_SYMBOL) {
        duration = Duration::parseDuration(value->getString());
        if (!duration || duration->isNull()) throw RuntimeException(bad);
    }
    if (duration->getType() != DT_DURATION) throw RuntimeException(bad);
    const auto* d = static_cast<const Duration*>(duration.get());
    const long long count = d->getCount();
    if (positive && count < 1) throw RuntimeException(bad);
    const DURATION_UNIT unit = d->getUnit();
    if (unit == DU_MONTH || unit == DU_YEAR) {
        if (timeType != DT_MONTH) {
            throw RuntimeException(std::string(function) + ": a window in months or years needs MONTH times.");
        }
        return unit == DU_YEAR ? count * 12 : count;
    }
    const long long unitOfTimes = unitNanos(timeType);
    if (unitOfTimes == 0) {
        throw RuntimeException(std::string(function) + ": a duration window needs temporal times; T of type " +
                               Util::getDataTypeString(timeType) + " takes an integer window.");
    }
    const long long nanos = DURATION_NANOS[unit];
    if (nanos > unitOfTimes) {
        // |count| < 2^31: the product passes 2^63 only for many weeks counted in nanoseconds.
        const long long ratio = nanos / unitOfTimes;
        if (count > INT64_MAX / ratio || count < -(INT64_MAX / ratio)) throw RuntimeException(bad);
        return count * ratio;
    }
    const long long ratio = unitOfTimes / nanos;
    if (count % ratio != 0) {
        throw RuntimeException(std::string(function) + ": the window " + d->getString() +
                               " is not a whole number of units of T (" + Util::getDataTypeString(timeType) + ").");
    }
    return count / ratio;
}

long long windowInUnit(const ConstantSP& window, DATA_TYPE timeType, const char* function) {
    return durationInUnit(window, timeType, function, true);
}

Times::Times(const ConstantSP& times, const ConstantSP& window, INDEX length, const char* function) {
    if (!times || !(times->isVector() || times->isPair()) ||
        !(times->getCategory() == TEMPORAL || times->getCategory() == INTEGRAL)) {
        throw RuntimeException(std::string(function) + ": T must be a temporal or integral vector.");
    }
    if (times->size() != length) {
        throw RuntimeException(std::string(function) + ": T and X must have the same length (" +
                               std::to_string(times->size()) + " and " + std::to_string(length) + ").");
    }
    type_ = times->getType();
    if (window) window_ = windowInUnit(window, type_, function);
    const auto* vec = static_cast<const Vector*>(times.get());
    data_.resize(static_cast<size_t>(length));
    long long* out = data_.data();
    long long previous = INT64_MIN;
    for (INDEX start = 0; start < length; start += CHUNK) {
        const int len = static_cast<int>(std::min<INDEX>(CHUNK, length - start));
        vec->getLong(start, len, out + start);
        bool ordered = true, present = true;
        for (int k = 0; k < len; ++k) {
            const long long v = out[start + k];
            present &= v != NULL_LONG;
            ordered &= v >= previous;
            previous = v;
        }
        if (!present) throw RuntimeException(std::string(function) + ": T must not contain nulls.");
        if (!ordered) throw RuntimeException(std::string(function) + ": T must be sorted in ascending order.");
    }
}

void requireSeries(const ConstantSP& x, const char* function, const char* what) {
    if (!x || !(x->isVector() || x->isPair()) || !isNumeric(*x)) {
        throw RuntimeException(std::string(function) + ": " + what + " must be a numeric vector.");
    }
}

namespace {

// X (argument 1) as doubles, the times (argument 0) and the window (argument `windowAt`).
struct Series {
    Series(std::vector<ConstantSP>& args, const char* function, size_t windowAt = 2)
        : x((requireSeries(args[1], function), args[1]), function, "X"),
          t(args[0], args[windowAt], x.size(), function) {}
    Values x;
    Times t;
};

// An integral X (argument 1) goes to the kernels of its own units
// (lib/window_integers.h): f(X, times).
template <class F>
ConstantSP integral(std::vector<ConstantSP>& args, const char* function, F f) {
    const Times t(args[0], args[2], args[1]->size(), function);
    return f(static_cast<const Vector&>(*args[1]), t);
}

// A sum of each window's terms, term(i) for row i (null for none):
// result(state) of its window::SumCount.
template <class Term, class Result>
ConstantSP sumOf(std::vector<ConstantSP>& args, const char* function, Term term, Result result) {
    Series s(args, function);
    const double* x = s.x.data();
    double* o;
    VectorSP out = doubleVector(s.x.size(), o);
    window::SumCount state;
    slideStates(
        s.t, state, [&](INDEX i) { return term(x[i]); },
        [&](INDEX i, const window::SumCount& m) { o[i] = result(m); });
    return out;
}

// The terms of tmsum (tmavg) and tmsum2: lambdas, which the loop inlines.
const auto itself = [](double v) { return v; };
const auto squared = [](double v) { return v == NULL_DOUBLE ? v : v * v; };

ConstantSP tmsumBody(Heap*, std::vector<ConstantSP>& args) {
    if (dec::isDecimalSeries(args[1])) {
        return integral(args, "tmsum", [](const Vector& x, const Times& t) { return dec::timeSum(x, t); });
    }
    if (intwin::takes(args[1])) {
        return integral(args, "tmsum", [](const Vector& x, const Times& t) {
            return intwin::timeSum(x, t, false, "tmsum");
        });
    }
    return sumOf(args, "tmsum", itself, [](const window::SumCount& m) { return m.total(true); });
}
ConstantSP tmavgBody(Heap*, std::vector<ConstantSP>& args) {
    if (intwin::takes(args[1])) {
        return integral(args, "tmavg", [](const Vector& x, const Times& t) {
            return intwin::timeSum(x, t, true, "tmavg");
        });
    }
    return sumOf(args, "tmavg", itself, [](const window::SumCount& m) { return m.average(true); });
}
ConstantSP tmsum2Body(Heap*, std::vector<ConstantSP>& args) {
    return sumOf(args, "tmsum2", squared, [](const window::SumCount& m) {
        return m.count > 0 ? std::max(0.0, m.value()) : NULL_DOUBLE;
    });
}

// Variance with `ddof` (or its root) of each window (window::WindowVariance);
// a window of one value repeated has none.
ConstantSP varianceOf(std::vector<ConstantSP>& args, const char* function, int ddof, bool root) {
    Series s(args, function);
    const double* x = s.x.data();
    double* o;
    VectorSP out = doubleVector(s.x.size(), o);
    window::WindowVariance state;
    moving::SameRun same;
    slideStates(
        s.t, state, [x](INDEX i) { return x[i]; },
        [&](INDEX i, const window::WindowVariance& m) {
            same.step(x[i]);
            const double v = m.variance(ddof, root);
            o[i] = v != NULL_DOUBLE && m.odd == 0 && same.constant(m.count()) ? 0.0 : v;
        });
    return out;
}

ConstantSP tmvarBody(Heap*, std::vector<ConstantSP>& args) { return varianceOf(args, "tmvar", 1, false); }
ConstantSP tmvarpBody(Heap*, std::vector<ConstantSP>& args) { return varianceOf(args, "tmvarp", 0, false); }
ConstantSP tmstdBody(Heap*, std::vector<ConstantSP>& args) { return varianceOf(args, "tmstd", 1, true); }
ConstantSP tmstdpBody(Heap*, std::vector<ConstantSP>& args) { return varianceOf(args, "tmstdp", 0, true); }

// Calls emit(i, sums) with the power sums of each window's values
// (window::WindowMoments), null where the window's values do not vary: all
// equal, or spread by no more than the rounding of the sums that centre them.
template <int K, class Emit>
ConstantSP higherMoments(std::vector<ConstantSP>& args, const char* function, Emit emit) {
    Series s(args, function);
    const double* x = s.x.data();
    double* o;
    VectorSP out = doubleVector(s.x.size(), o);
    window::WindowMoments<K> m;
    moving::SameRun same;
    WindowWalk walk(s.t);
    for (INDEX i = 0; i < s.x.size(); ++i) {
        const bool anchor = walk.advance(i);
        INDEX j = walk.left();
        const bool leaves = j < walk.first();
        m.step(x[i], leaves, leaves ? x[j++] : NULL_DOUBLE, walk.tolerance());
        for (; j < walk.first(); ++j) m.step(NULL_DOUBLE, true, x[j], walk.tolerance());
        if (anchor || m.stale) {
            const double* from = x + walk.first();
            m.rebuild([from](INDEX k) { return from[k]; }, i + 1 - walk.first());
        }
        same.step(x[i]);
        const double c = static_cast<double>(m.n);
        const bool varies = m.n >= K && m.odd == 0 && !same.constant(m.count()) &&
                            !shiftedSpreadIsNoise(m.m2(), c, m.s2);
        o[i] = varies ? emit(m) : NULL_DOUBLE;
    }
    return out;
}

// Bias-corrected skew and excess kurtosis, as mskew and mkurtosis.
ConstantSP tmskewBody(Heap*, std::vector<ConstantSP>& args) {
    return higherMoments<3>(args, "tmskew", [](const window::WindowMoments<3>& s) {
        const double n = static_cast<double>(s.n), m2 = s.m2() / n, m3 = s.m3() / n;
        return std::sqrt(n * (n - 1)) / (n - 2) * m3 / (m2 * std::sqrt(m2));
    });
}
ConstantSP tmkurtosisBody(Heap*, std::vector<ConstantSP>& args) {
    return higherMoments<4>(args, "tmkurtosis", [](const window::WindowMoments<4>& s) {
        const double n = static_cast<double>(s.n), m2 = s.m2() / n, m4 = s.m4() / n;
        const double g2 = m4 / (m2 * m2) - 3;
        return (n - 1) / ((n - 2) * (n - 3)) * ((n + 1) * g2 + 6);
    });
}

ConstantSP tmcountBody(Heap*, std::vector<ConstantSP>& args) {
    // Counts the non-null elements of X of any type.
    const ConstantSP& v = args[1];
    if (!v || !(v->isVector() || v->isPair())) throw RuntimeException("tmcount: X must be a vector.");
    const INDEX n = v->size();
    Times t(args[0], args[2], n, "tmcount");
    std::vector<char> present(static_cast<size_t>(n));
    if (isNumeric(*v)) {
        Values x(v, "tmcount", "X");
        for (INDEX i = 0; i < n; ++i) present[i] = x[i] != NULL_DOUBLE;
    } else {
        for (INDEX i = 0; i < n; ++i) present[i] = !v->isNull(i);
    }
    VectorSP out = Util::createVector(DT_INT, n);
    int* o = static_cast<int*>(out->getDataArray());
    int count = 0;
    scan(
        t, [&](INDEX i) { count += present[i]; }, [&](INDEX j) { count -= present[j]; },
        [&](INDEX i, INDEX) { o[i] = count; });
    return out;
}

// The extreme of each window with a monotonic queue of rows: candidates stay
// in time order, each worse than the one before it.
ConstantSP extremeOf(std::vector<ConstantSP>& args, const char* function, bool wantMax) {
    if (dec::isDecimalSeries(args[1])) {
        return integral(args, function, [wantMax](const Vector& x, const Times& t) {
            return dec::timeExtreme(x, t, wantMax);
        });
    }
    if (intwin::takes(args[1])) {
        return integral(args, function, [wantMax](const Vector& x, const Times& t) {
            return intwin::timeExtreme(x, t, wantMax);
        });
    }
    Series s(args, function);
    const double* x = s.x.data();
    const INDEX n = s.x.size();
    double* o;
    VectorSP out = doubleVector(n, o);
    std::vector<INDEX> queue(static_cast<size_t>(n));
    INDEX head = 0, tail = 0;
    scan(
        s.t,
        [&](INDEX i) {
            const double v = x[i];
            if (v == NULL_DOUBLE) return;
            while (tail > head && (wantMax ? x[queue[tail - 1]] <= v : x[queue[tail - 1]] >= v)) --tail;
            queue[tail++] = i;
        },
        [&](INDEX j) {
            if (tail > head && queue[head] == j) ++head;
        },
        [&](INDEX i, INDEX) { o[i] = tail > head ? x[queue[head]] : NULL_DOUBLE; });
    return out;
}

ConstantSP tmmaxBody(Heap*, std::vector<ConstantSP>& args) { return extremeOf(args, "tmmax", true); }
ConstantSP tmminBody(Heap*, std::vector<ConstantSP>& args) { return extremeOf(args, "tmmin", false); }

// The first or the last row of each window, nulls included.
ConstantSP edgeOf(std::vector<ConstantSP>& args, const char* function, bool first) {
    if (dec::isDecimalSeries(args[1])) {
        return integral(args, function, [first](const Vector& x, const Times& t) { return dec::timeEdge(x, t, first); });
    }
    if (intwin::takes(args[1])) {
        return integral(args, function, [first](const Vector& x, const Times& t) {
            return intwin::timeEdge(x, t, first);
        });
    }
    Series s(args, function);
    const double* x = s.x.data();
    double* o;
    VectorSP out = doubleVector(s.x.size(), o);
    scan(
        s.t, [](INDEX) {}, [](INDEX) {}, [&](INDEX i, INDEX start) { o[i] = x[first ? start : i]; });
    return out;
}

ConstantSP tmfirstBody(Heap*, std::vector<ConstantSP>& args) { return edgeOf(args, "tmfirst", true); }
ConstantSP tmlastBody(Heap*, std::vector<ConstantSP>& args) { return edgeOf(args, "tmlast", false); }

// The product of the non-null values of each window, without division: the
// rows before `pivot` carry the product of themselves up to pivot - 1 (built
// from the back when the window's first row passes pivot), and `back` holds
// the product of the rows from pivot on. Each row is rebuilt at most once.
ConstantSP tmprodBody(Heap*, std::vector<ConstantSP>& args) {
    Series s(args, "tmprod");
    const double* x = s.x.data();
    const INDEX n = s.x.size();
    double* o;
    VectorSP out = doubleVector(n, o);
    std::vector<double> suffix(static_cast<size_t>(n));
    INDEX pivot = 0, count = 0;
    double back = 1;
    scan(
        s.t,
        [&](INDEX i) {
            if (x[i] == NULL_DOUBLE) return;
            back *= x[i];
            ++count;
        },
        [&](INDEX j) { count -= x[j] != NULL_DOUBLE; },
        [&](INDEX i, INDEX first) {
            if (first >= pivot) {
                double p = 1;
                for (INDEX j = i; j >= first; --j) {
                    if (x[j] != NULL_DOUBLE) p *= x[j];
                    suffix[j] = p;
                    if (j == 0) break;
                }
                pivot = i + 1;
                back = 1;
            }
            o[i] = count > 0 ? suffix[first] * back : NULL_DOUBLE;
        });
    return out;
}

// How many non-null values before row i, inside its window, row i's value
// tops (is at least) or, for `top` false, stays under (is at most), counted
// back to the nearest value that beats it. A stack of the earlier rows that
// could still beat a later value finds that row; prefix counts of non-null
// values count the rows between.
ConstantSP rangeOf(std::vector<ConstantSP>& args, const char* function, bool top) {
    // Decimals by their order codes: the ranges compare values exactly.
    std::vector<ConstantSP> coded{args[0], deckeys::orderCodesOfDecimal(args[1]), args[2]};
    Series s(coded, function);
    const double* x = s.x.data();
    const INDEX n = s.x.size();
    VectorSP out = Util::createVector(DT_INT, n);
    int* o = static_cast<int*>(out->getDataArray());
    std::vector<INDEX> stack(static_cast<size_t>(n)), present(static_cast<size_t>(n) + 1, 0);
    for (INDEX i = 0; i < n; ++i) present[i + 1] = present[i] + (x[i] != NULL_DOUBLE);
    INDEX height = 0;
    scan(
        s.t, [](INDEX) {}, [](INDEX) {},
        [&](INDEX i, INDEX first) {
            const double v = x[i];
            if (v == NULL_DOUBLE) {
                o[i] = NULL_INT;
                return;
            }
            while (height > 0 && (top ? x[stack[height - 1]] <= v : x[stack[height - 1]] >= v)) --height;
            const INDEX beaten = height > 0 ? stack[height - 1] + 1 : 0;
            o[i] = static_cast<int>(present[i] - present[std::max(beaten, first)]);
            stack[height++] = i;
        });
    out->setNullFlag(true);
    return out;
}

ConstantSP tmTopRangeBody(Heap*, std::vector<ConstantSP>& args) { return rangeOf(args, "tmTopRange", true); }
ConstantSP tmLowRangeBody(Heap*, std::vector<ConstantSP>& args) { return rangeOf(args, "tmLowRange", false); }

const bool registeredTimewindow = [] {
    const BuiltinEntry entries[] = {
        {"tmsum", &tmsumBody, 3, 3},            // as pandas `Series.rolling('5s').sum()`
        {"tmavg", &tmavgBody, 3, 3},            // as pandas `Series.rolling('5s').mean()`
        {"tmcount", &tmcountBody, 3, 3},        // as pandas `Series.rolling('5s').count()`
        {"tmsum2", &tmsum2Body, 3, 3},          // as pandas `(s ** 2).rolling('5s').sum()`
        {"tmvar", &tmvarBody, 3, 3},            // as pandas `Series.rolling('5s').var()`
        {"tmvarp", &tmvarpBody, 3, 3},          // as pandas `Series.rolling('5s').var(ddof=0)`
        {"tmstd", &tmstdBody, 3, 3},            // as pandas `Series.rolling('5s').std()`
        {"tmstdp", &tmstdpBody, 3, 3},          // as pandas `Series.rolling('5s').std(ddof=0)`
        {"tmskew", &tmskewBody, 3, 3},          // as pandas `Series.rolling('5s').skew()`
        {"tmkurtosis", &tmkurtosisBody, 3, 3},  // as pandas `Series.rolling('5s').kurt()`
        {"tmmax", &tmmaxBody, 3, 3},            // as pandas `Series.rolling('5s').max()`
        {"tmmin", &tmminBody, 3, 3},            // as pandas `Series.rolling('5s').min()`
        {"tmfirst", &tmfirstBody, 3, 3},        // as pandas `Series.rolling('5s').apply(lambda w: w[0])`
        {"tmlast", &tmlastBody, 3, 3},          // as pandas `Series.rolling('5s').apply(lambda w: w[-1])`
        {"tmprod", &tmprodBody, 3, 3},          // as pandas `Series.rolling('5s').apply(np.nanprod)`
        // as pandas `s.rolling('5s').apply(f)`, f counting the values back to one above (below) the last
        {"tmTopRange", &tmTopRangeBody, 3, 3},
        {"tmLowRange", &tmLowRangeBody, 3, 3},
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace timewindow
}  // namespace lib
}  // namespace krv
