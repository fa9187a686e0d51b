// Descriptive-statistics aggregates: order statistics (percentile, quantile),
// dispersion (mad, sem), higher power sums, mode and distinct counts,
// drawdowns, regression beta, weighted covariance, sums over the rows where
// two columns are both present, and positions of the last extreme. Nulls are
// skipped; no values give null; results are DOUBLE unless said otherwise.

#include "lib/interpolation.h"
#include "lib/distinct_values.h"
#include "lib/script_lib_statistics.h"
#include "runtime/builtin_table.h"
#include "vector/decimal_keys.h"
#include "vector/sort_kernels.h"

namespace krv {
namespace lib {
namespace stat {

namespace {

// The order statistic at level q of n values, interpolated as `how` says:
// `at(k)` is the value of rank k, `above(lo)` the least value ranked above
// lo (rank lo + 1), asked for only after `at(lo)`.
template <class At, class Above>
double interpolated(size_t n, double q, Interpolation how, At&& at, Above&& above) {
    if (n == 0) return NULL_DOUBLE;
    const double h = (n - 1) * q;
    size_t lo = static_cast<size_t>(std::floor(h));
    if (lo >= n) lo = n - 1;
    const size_t hi = std::min(lo + 1, n - 1);
    switch (how) {
        case Interpolation::Lower:
            return at(lo);
        case Interpolation::Higher:
            return at(h == std::floor(h) ? lo : hi);
        case Interpolation::Nearest:
            return at(static_cast<size_t>(std::nearbyint(h)));  // halves to even, as numpy
        default:
            break;
    }
    double a = at(lo);
    if (hi == lo || h == lo) return a;
    double b = above(lo);
    if (how == Interpolation::Midpoint) return midpoint(a, b);
    double frac = h - lo;
    return frac == 0 ? a : between(a, b, frac);
}

}  // namespace

double quantileOf(std::vector<double>& v, double q, Interpolation how) {
    double* const data = v.data();
    const size_t n = v.size();
    return interpolated(
        n, q, how,
        [&](size_t k) {
            vecimpl::selectNth(data, data + k, data + n);
            return data[k];
        },
        // The least of the part above rank lo, once rank lo is in place.
        [&](size_t lo) { return extremeOf(data, lo + 1, n); });
}

double quantileOfSorted(const std::vector<double>& sorted, double q, Interpolation how) {
    return interpolated(
        sorted.size(), q, how, [&](size_t k) { return sorted[k]; }, [&](size_t lo) { return sorted[lo + 1]; });
}

MeanStd meanStd(const Doubles& x) {
    MeanStd r;
    double sum = 0;
    for (INDEX i = 0; i < x.size(); ++i) {
        if (x[i] == NULL_DOUBLE) continue;
        sum += x[i];
        ++r.n;
    }
    if (r.n == 0) return r;
    r.mean = sum / r.n;
    if (r.n < 2) return r;
    double s2 = 0, maxAbs = 0;
    for (INDEX i = 0; i < x.size(); ++i) {
        if (x[i] == NULL_DOUBLE) continue;
        double d = x[i] - r.mean;
        s2 += d * d;
        maxAbs = std::max(maxAbs, std::fabs(x[i]));
    }
    // Deviations that are only rounding error give no spread.
    double unit = std::numeric_limits<double>::epsilon() * maxAbs;
    if (s2 <= r.n * unit * unit) return r;
    r.std = std::sqrt(s2 / (r.n - 1));
    return r;
}

namespace {

// The most levels of one call that are selected one at a time.
constexpr INDEX SELECTED_LEVELS = 8;

// percentile(X, percent, [interpolation]) with percent in [0, 100];
// quantile(X, q, [interpolation]) with q in [0, 1]. A vector of levels
// gives a vector of results.
ConstantSP orderStatistic(std::vector<ConstantSP>& args, const char* function, double scale) {
    Doubles x(args[0], function);
    const ConstantSP& level = args[1];
    Interpolation how = interpolationArgument(args, 2, function);
    const char* range = scale == 100 ? "the percent must be between 0 and 100." : "the level must be between 0 and 1.";
    std::vector<double> values = presentValues(x);
    auto checked = [&](double p) {
        if (!(p >= 0 && p <= scale)) fail(function, range);
        return p / scale;
    };
    if (level && level->isScalar()) {
        return doubleScalar(quantileOf(values, checked(numberArgument(level, function, "level")), how));
    }
    Doubles levels(level, function, "level");
    for (INDEX i = 0; i < levels.size(); ++i) checked(levels[i] == NULL_DOUBLE ? -1 : levels[i]);
    double* o;
    VectorSP out = doubleVector(levels.size(), o);
    // A selection costs a pass or two over the values: a few levels are
    // selected one at a time, more are read from one sort of the values
    // (values too few for the sort, or with a NaN among them, are selected).
    std::vector<double> sorted;
    if (levels.size() > SELECTED_LEVELS) {
        sorted.resize(values.size());
        if (!vecimpl::sortValues(values.data(), static_cast<INDEX>(values.size()), true, sorted.data())) sorted.clear();
    }
    if (sorted.size() != values.size() || values.empty()) {
        for (INDEX i = 0; i < levels.size(); ++i) o[i] = quantileOf(values, levels[i] / scale, how);
        return out;
    }
    for (INDEX i = 0; i < levels.size(); ++i) o[i] = quantileOfSorted(sorted, levels[i] / scale, how);
    return out;
}

ConstantSP percentileBody(Heap*, std::vector<ConstantSP>& args) { return orderStatistic(args, "percentile", 100); }
ConstantSP quantileBody(Heap*, std::vector<ConstantSP>& args) { return orderStatistic(args, "quantile", 1); }
ConstantSP quantileSeriesBody(Heap*, std::vector<ConstantSP>& args) {
    return orderStatistic(args, "quantileSeries", 1);
}

// mad(X, [useMedian=false]): mean absolute deviation from the mean, or the
// median absolute deviation from the median.
ConstantSP madBody(Heap*, std::vector<ConstantSP>& args) {
    Doubles x(args[0], "mad");
    bool useMedian = boolArgument(args, 1, false, "mad", "second argument");
    if (useMedian) {
        std::vector<double> v = presentValues(x);
        if (v.empty()) return doubleScalar(NULL_DOUBLE);
        double center = quantileOf(v, 0.5, Interpolation::Linear);
        for (double& d : v) d = std::fabs(d - center);
        return doubleScalar(quantileOf(v, 0.5, Interpolation::Linear));
    }
    double sum = 0;
    INDEX n = 0;
    for (INDEX i = 0; i < x.size(); ++i) {
        if (x[i] == NULL_DOUBLE) continue;
        sum += x[i];
        ++n;
    }
    if (n == 0) return doubleScalar(NULL_DOUBLE);
    double mean = sum / n, dev = 0;
    for (INDEX i = 0; i < x.size(); ++i)
        if (x[i] != NULL_DOUBLE) dev += std::fabs(x[i] - mean);
    return doubleScalar(dev / n);
}

ConstantSP semBody(Heap*, std::vector<ConstantSP>& args) {
    Doubles x(args[0], "sem");
    MeanStd m = meanStd(x);
    if (m.n < 2) return doubleScalar(NULL_DOUBLE);
    return doubleScalar(m.std == NULL_DOUBLE ? 0.0 : m.std / std::sqrt(static_cast<double>(m.n)));
}

template <int POWER>
ConstantSP powerSum(std::vector<ConstantSP>& args, const char* function) {
    Doubles x(args[0], function);
    double total = 0;
    INDEX n = 0;
    for (INDEX i = 0; i < x.size(); ++i) {
        double v = x[i];
        if (v == NULL_DOUBLE) continue;
        double v2 = v * v;
        total += POWER == 3 ? v2 * v : v2 * v2;
        ++n;
    }
    return doubleScalar(n > 0 ? total : NULL_DOUBLE);
}

ConstantSP sum3Body(Heap*, std::vector<ConstantSP>& args) { return powerSum<3>(args, "sum3"); }
ConstantSP sum4Body(Heap*, std::vector<ConstantSP>& args) { return powerSum<4>(args, "sum4"); }

// ---- values compared as they are stored ----------------------------------------------------

// A vector's values in a form that sorts and compares as the type does:
// integral, temporal and BOOL values as LONG (nulls as the LONG null, the
// least), floating ones as DOUBLE, others as strings.
enum class KeyKind { Long, Double, String };

KeyKind keyKindOf(const Constant& v) {
    DATA_CATEGORY c = v.getCategory();
    if (c == INTEGRAL || c == TEMPORAL || c == LOGICAL) return KeyKind::Long;
    if (c == FLOATING || c == DENARY) return KeyKind::Double;
    return KeyKind::String;
}

const Vector* vectorArgument(const ConstantSP& v, const char* function) {
    if (!v || !(v->isVector() || v->isPair()) || v->getType() == DT_ANY || isArrayType(v->getType()))
        fail(function, "the argument must be a vector.");
    return static_cast<const Vector*>(v.get());
}

std::vector<long long> longKeys(const Vector& v) {
    std::vector<long long> out(v.size());
    if (!out.empty()) v.getLong(0, v.size(), out.data());
    return out;
}

std::vector<double> doubleKeys(const Vector& v) {
    std::vector<double> out(v.size());
    if (!out.empty()) v.getDouble(0, v.size(), out.data());
    return out;
}

std::vector<std::string> stringKeys(const Vector& v) {
    std::vector<std::string> out(v.size());
    for (INDEX i = 0; i < v.size(); ++i) out[i] = v.isNull(i) ? std::string() : v.getString(i);
    return out;
}

// The most frequent of the present keys (the least on ties), from their
// sorted order: numbers sorted in place, texts through their positions;
// the sorts and the count stop when the run is interrupted.
template <class K>
bool modeOf(std::vector<K>& keys, K& best) {
    if (keys.empty()) return false;
    const INDEX n = static_cast<INDEX>(keys.size());
    std::vector<INDEX> order;
    if constexpr (std::is_trivially_copyable<K>::value) {
        vecimpl::stableSort(keys.data(), n, std::less<K>());
    } else {
        order.resize(keys.size());
        for (INDEX i = 0; i < n; ++i) order[i] = i;
        vecimpl::stableSort(order.data(), n, [&](INDEX a, INDEX b) { return keys[a] < keys[b]; });
    }
    auto key = [&](INDEX i) -> const K& { return order.empty() ? keys[i] : keys[order[i]]; };
    INDEX bestCount = 0;
    InterruptBudget budget;
    for (INDEX i = 0; i < n;) {
        INDEX j = i;
        while (j < n && key(j) == key(i)) ++j;
        budget.spend(j - i);
        if (j - i > bestCount) {
            bestCount = j - i;
            best = key(i);
        }
        i = j;
    }
    return true;
}

ConstantSP nullOf(const ConstantSP& v) {
    ConstantSP null = Util::createNullConstant(v->getType(), v->getExtraParamForType());
    return null ? null : Util::createNullConstant(DT_DOUBLE);
}

ConstantSP modeBody(Heap*, std::vector<ConstantSP>& args) {
    const ConstantSP& x = args[0];
    if (x && x->isScalar()) return x;
    if (x && x->isVector() && !x->isMatrix() && x->size() == 0) return nullOf(x);
    vectorArgument(x, "mode");
    // Decimals by their order codes: values that differ in a late digit stay apart.
    const ConstantSP keyed = deckeys::orderCodesOfDecimal(x);
    const Vector& v = *vectorArgument(keyed, "mode");
    const INDEX n = v.size();
    INDEX at = -1;
    // The passes that pick out the present keys are checked too: a call on
    // each element, they are a fair share of the whole in slower builds.
    InterruptBudget budget;
    switch (keyKindOf(v)) {
        case KeyKind::Long: {
            std::vector<long long> keys = longKeys(v), present;
            present.reserve(n);
            for (INDEX i = 0; i < n; ++i) {
                budget.spend(1);
                if (!v.isNull(i)) present.push_back(keys[i]);
            }
            long long best = 0;
            if (modeOf(present, best)) at = static_cast<INDEX>(std::find(keys.begin(), keys.end(), best) - keys.begin());
            // a null key equal to a value's storage cannot be chosen: nulls were left out
            while (at >= 0 && at < n && v.isNull(at)) {
                at = static_cast<INDEX>(std::find(keys.begin() + at + 1, keys.end(), best) - keys.begin());
            }
            break;
        }
        case KeyKind::Double: {
            std::vector<double> keys = doubleKeys(v), present;
            present.reserve(n);
            for (double d : keys) {
                budget.spend(1);
                if (d == d && d != NULL_DOUBLE) present.push_back(d);
            }
            double best = 0;
            if (modeOf(present, best)) at = static_cast<INDEX>(std::find(keys.begin(), keys.end(), best) - keys.begin());
            break;
        }
        case KeyKind::String: {
            std::vector<std::string> keys = stringKeys(v), present;
            for (INDEX i = 0; i < n; ++i) {
                budget.spend(1);
                if (!v.isNull(i)) present.push_back(keys[i]);
            }
            std::string best;
            if (modeOf(present, best)) {
                for (INDEX i = 0; i < n && at < 0; ++i) {
                    budget.spend(1);
                    if (!v.isNull(i) && keys[i] == best) at = i;
                }
            }
            break;
        }
    }
    if (at < 0 || at >= n) return nullOf(x);
    return x->get(at);
}

// nunique(X, [ignoreNull=true]): the number of distinct present values; with
// ignoreNull false the nulls count as one more value.
ConstantSP nuniqueBody(Heap*, std::vector<ConstantSP>& args) {
    const ConstantSP& x = args[0];
    bool ignoreNull = boolArgument(args, 1, true, "nunique", "second argument");
    if (x && x->isScalar()) return new Long(x->isNull() && ignoreNull ? 0 : 1);
    if (x && x->isVector() && !x->isMatrix() && x->size() == 0) return new Long(0);
    const DistinctValues found = distinctValues(*vectorArgument(x, "nunique"), false);
    return new Long(found.count - (found.null && ignoreNull ? 1 : 0));
}

// ---- drawdowns and streaks ------------------------------------------------------------------

// maxDrawdown(X, [ratio=true]): the largest fall of X from an earlier peak,
// as a fraction of the peak (ratio) or in X's units; 0 when X never falls.
ConstantSP drawdown(std::vector<ConstantSP>& args, const char* function) {
    Doubles x(args[0], function);
    bool ratio = boolArgument(args, 1, true, function, "second argument");
    double peak = NULL_DOUBLE, worst = 0;
    bool any = false;
    for (INDEX i = 0; i < x.size(); ++i) {
        double v = x[i];
        if (v == NULL_DOUBLE) continue;
        if (!any || v > peak) peak = v;
        any = true;
        double fall = peak - v;
        if (ratio) {
            if (peak == 0) continue;
            fall /= peak;
        }
        if (fall > worst) worst = fall;
    }
    return doubleScalar(any ? worst : NULL_DOUBLE);
}

ConstantSP maxDrawdownBody(Heap*, std::vector<ConstantSP>& args) { return drawdown(args, "maxDrawdown"); }
ConstantSP mddBody(Heap*, std::vector<ConstantSP>& args) { return drawdown(args, "mdd"); }

// The largest sum of a run of consecutive positive values (0 when none is positive).
ConstantSP maxPositiveStreakBody(Heap*, std::vector<ConstantSP>& args) {
    Doubles x(args[0], "maxPositiveStreak");
    double run = 0, best = 0;
    bool any = false;
    for (INDEX i = 0; i < x.size(); ++i) {
        double v = x[i];
        if (v != NULL_DOUBLE) any = true;
        if (v != NULL_DOUBLE && v > 0) {
            run += v;
            best = std::max(best, run);
        } else {
            run = 0;
        }
    }
    return doubleScalar(any ? best : NULL_DOUBLE);
}

// ---- two and three columns ----------------------------------------------------------------

// beta(Y, X): the slope of the least-squares line of Y on X.
ConstantSP betaBody(Heap*, std::vector<ConstantSP>& args) {
    Doubles y(args[0], "beta", "first argument"), x(args[1], "beta", "second argument");
    checkSameSize(y.size(), x.size(), "beta");
    double sx = 0, sy = 0;
    INDEX n = 0;
    for (INDEX i = 0; i < x.size(); ++i) {
        if (x[i] == NULL_DOUBLE || y[i] == NULL_DOUBLE) continue;
        sx += x[i];
        sy += y[i];
        ++n;
    }
    if (n < 2) return doubleScalar(NULL_DOUBLE);
    double mx = sx / n, my = sy / n, cxy = 0, cxx = 0, maxAbs = 0;
    for (INDEX i = 0; i < x.size(); ++i) {
        if (x[i] == NULL_DOUBLE || y[i] == NULL_DOUBLE) continue;
        double dx = x[i] - mx;
        cxy += dx * (y[i] - my);
        cxx += dx * dx;
        maxAbs = std::max(maxAbs, std::fabs(x[i]));
    }
    double unit = std::numeric_limits<double>::epsilon() * maxAbs;
    if (cxx <= n * unit * unit) return doubleScalar(NULL_DOUBLE);
    return doubleScalar(cxy / cxx);
}

// wcovar(X, Y, W): the covariance of X and Y under the weights W (reliability
// weights: the sum of products over sum(W) - sum(W^2) / sum(W)).
ConstantSP wcovarBody(Heap*, std::vector<ConstantSP>& args) {
    Doubles x(args[0], "wcovar", "first argument"), y(args[1], "wcovar", "second argument"),
        w(args[2], "wcovar", "third argument");
    checkSameSize(x.size(), y.size(), "wcovar");
    checkSameSize(x.size(), w.size(), "wcovar");
    double v1 = 0, v2 = 0, sx = 0, sy = 0;
    INDEX n = 0;
    auto present = [&](INDEX i) { return x[i] != NULL_DOUBLE && y[i] != NULL_DOUBLE && w[i] != NULL_DOUBLE; };
    for (INDEX i = 0; i < x.size(); ++i) {
        if (!present(i)) continue;
        v1 += w[i];
        v2 += w[i] * w[i];
        sx += w[i] * x[i];
        sy += w[i] * y[i];
        ++n;
    }
    if (n < 2 || v1 == 0) return doubleScalar(NULL_DOUBLE);
    double mx = sx / v1, my = sy / v1, c = 0;
    for (INDEX i = 0; i < x.size(); ++i)
        if (present(i)) c += w[i] * (x[i] - mx) * (y[i] - my);
    double denominator = v1 - v2 / v1;
    if (denominator == 0) return doubleScalar(NULL_DOUBLE);
    return doubleScalar(c / denominator);
}

// contextCount(X, Y), contextSum(X, Y), contextSum2(X, Y): over the rows
// where both X and Y are present, their number, the sum of X and the sum of
// the squares of X.
template <int KIND>
ConstantSP context(std::vector<ConstantSP>& args, const char* function) {
    Doubles x(args[0], function, "first argument"), y(args[1], function, "second argument");
    // A scalar pairs with every element of the other argument.
    const bool xs = args[0]->isScalar(), ys = args[1]->isScalar();
    if (!xs && !ys) checkSameSize(x.size(), y.size(), function);
    const INDEX n = xs ? y.size() : x.size();
    double total = 0;
    long long count = 0;
    for (INDEX i = 0; i < n; ++i) {
        double a = x[xs ? 0 : i], b = y[ys ? 0 : i];
        if (a == NULL_DOUBLE || b == NULL_DOUBLE) continue;
        ++count;
        total += KIND == 2 ? a * a : a;
    }
    if (KIND == 0) return new Long(count);
    return doubleScalar(count > 0 ? total : NULL_DOUBLE);
}

ConstantSP contextCountBody(Heap*, std::vector<ConstantSP>& args) { return context<0>(args, "contextCount"); }
ConstantSP contextSumBody(Heap*, std::vector<ConstantSP>& args) { return context<1>(args, "contextSum"); }
ConstantSP contextSum2Body(Heap*, std::vector<ConstantSP>& args) { return context<2>(args, "contextSum2"); }

// ---- positions of extremes ------------------------------------------------------------------

// The position of the first (or last) largest (or least) present value; -1 for none.
INDEX extremeAt(const Doubles& x, bool wantMax, bool last) {
    INDEX best = -1;
    double bestValue = 0;
    for (INDEX i = 0; i < x.size(); ++i) {
        double v = x[i];
        if (v == NULL_DOUBLE) continue;
        bool better = best < 0 || (wantMax ? (last ? v >= bestValue : v > bestValue)
                                           : (last ? v <= bestValue : v < bestValue));
        if (better) {
            best = i;
            bestValue = v;
        }
    }
    return best;
}

template <bool MAX>
ConstantSP extremeLast(std::vector<ConstantSP>& args, const char* function) {
    Doubles x(deckeys::orderCodesOfDecimal(args[0]), function);  // decimals compared exactly
    INDEX at = extremeAt(x, MAX, true);
    return new Int(at < 0 ? NULL_INT : at);
}

ConstantSP imaxLastBody(Heap*, std::vector<ConstantSP>& args) { return extremeLast<true>(args, "imaxLast"); }
ConstantSP iminLastBody(Heap*, std::vector<ConstantSP>& args) { return extremeLast<false>(args, "iminLast"); }

// atImax(location, value): the element of value at the first largest location.
template <bool MAX>
ConstantSP atExtreme(std::vector<ConstantSP>& args, const char* function) {
    Doubles location(deckeys::orderCodesOfDecimal(args[0]), function, "first argument");  // decimals exactly
    const ConstantSP& value = args[1];
    if (!value || !(value->isScalar() || value->isVector() || value->isPair()))
        fail(function, "the second argument must be a scalar or a vector.");
    if (value->isScalar()) return value;
    checkSameSize(location.size(), value->size(), function);
    INDEX at = extremeAt(location, MAX, false);
    if (at < 0) return nullOf(value);
    return value->get(at);
}

ConstantSP atImaxBody(Heap*, std::vector<ConstantSP>& args) { return atExtreme<true>(args, "atImax"); }
ConstantSP atIminBody(Heap*, std::vector<ConstantSP>& args) { return atExtreme<false>(args, "atImin"); }

// searchK(X, k): the k-th least present value (k from 1).
ConstantSP searchKBody(Heap*, std::vector<ConstantSP>& args) {
    Doubles x(args[0], "searchK");
    long long k = integerArgument(args[1], "searchK", "second argument");
    if (k < 1) fail("searchK", "the second argument must be a positive integer.");
    std::vector<double> v = presentValues(x);
    if (static_cast<size_t>(k) > v.size()) return doubleScalar(NULL_DOUBLE);
    vecimpl::selectNth(v.data(), v.data() + (k - 1), v.data() + v.size());
    return doubleScalar(v[k - 1]);
}

const bool registeredStatistics = [] {
    const BuiltinEntry entries[] = {
        {"percentile", &percentileBody, 2, 3},        // as numpy `np.percentile(x, p, method=...)`, nulls skipped
        {"quantile", &quantileBody, 2, 3},            // as pandas `Series.quantile(q, interpolation=...)`
        {"mad", &madBody, 1, 2},                      // as pandas `(s - s.mean()).abs().mean()`; scipy `median_abs_deviation`
        {"mode", &modeBody, 1, 1},                    // as scipy `stats.mode` (the least of the most frequent)
        {"nunique", &nuniqueBody, 1, 2},              // as pandas `Series.nunique(dropna=ignoreNull)`
        {"sem", &semBody, 1, 1},                      // as pandas `Series.sem()` (ddof 1)
        {"sum3", &sum3Body, 1, 1},                    // as numpy `np.sum(x ** 3)`
        {"sum4", &sum4Body, 1, 1},                    // as numpy `np.sum(x ** 4)`
        {"maxDrawdown", &maxDrawdownBody, 1, 2},      // as `max(1 - x / cummax(x))` (or `max(cummax(x) - x)`)
        {"mdd", &mddBody, 1, 2},                      // the same as maxDrawdown
        {"maxPositiveStreak", &maxPositiveStreakBody, 1, 1},  // largest sum of consecutive positive values
        {"beta", &betaBody, 2, 2},                    // as numpy `np.polyfit(x, y, 1)[0]`
        {"wcovar", &wcovarBody, 3, 3},                // as numpy `np.cov(x, y, aweights=w)[0, 1]`
        {"contextCount", &contextCountBody, 2, 2},    // count of rows where x and y are both present
        {"contextSum", &contextSumBody, 2, 2},        // sum of x over rows where x and y are both present
        {"contextSum2", &contextSum2Body, 2, 2},      // sum of x**2 over rows where x and y are both present
        {"imaxLast", &imaxLastBody, 1, 1},            // as numpy `len(x) - 1 - np.argmax(x[::-1])`
        {"iminLast", &iminLastBody, 1, 1},            // as numpy `len(x) - 1 - np.argmin(x[::-1])`
        {"atImax", &atImaxBody, 2, 2},                // as numpy `value[np.argmax(location)]`
        {"atImin", &atIminBody, 2, 2},                // as numpy `value[np.argmin(location)]`
        {"searchK", &searchKBody, 2, 2},              // as numpy `np.partition(x, k - 1)[k - 1]`
    };
    const BuiltinEntry series[] = {
        {"quantileSeries", &quantileSeriesBody, 2, 3},  // as pandas `Series.quantile([q...])`
    };
    registerBuiltins(series);
    return registerBuiltins(entries, true);
}();

}  // namespace
}  // namespace stat
}  // namespace lib
}  // namespace krv
