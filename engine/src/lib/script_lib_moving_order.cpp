// Moving-window order statistics and positions: percentile, rank, mean or
// median absolute deviation (O(log w) a row, lib/moving_order.h), the first
// and last non-null value of each window and their positions, and the
// position of the last maximum or minimum (O(n)). Arguments, null and window
// rules as mavg's (see lib/moving_window.h).
#include <cmath>
#include <string>

#include "runtime/builtin_table.h"
#include "lib/cumulative_state.h"
#include "lib/interpolation.h"
#include "lib/decimal_folds.h"
#include "lib/moving_order.h"
#include "lib/moving_window.h"
#include "lib/script_lib.h"
#include "vector/decimal_keys.h"

namespace krv {
namespace lib {
namespace {

using moving::Rule;

bool isAbsent(const std::vector<ConstantSP>& args, size_t i) {
    return args.size() <= i || !args[i] || (args[i]->isScalar() && args[i]->getType() == DT_VOID);
}

bool flagArgument(const std::vector<ConstantSP>& args, size_t i, bool fallback, const char* name, const char* what) {
    if (isAbsent(args, i)) return fallback;
    const ConstantSP& v = args[i];
    if (!v->isScalar() || v->isNull() || !(v->getCategory() == LOGICAL || v->getCategory() == INTEGRAL)) {
        throw RuntimeException(std::string(name) + ": " + what + " must be a boolean.");
    }
    return v->getBool();
}

std::string textArgument(const std::vector<ConstantSP>& args, size_t i, const char* fallback, const char* name,
                         const char* what) {
    if (isAbsent(args, i)) return fallback;
    const ConstantSP& v = args[i];
    if (!v->isScalar() || v->getCategory() != LITERAL) {
        throw RuntimeException(std::string(name) + ": " + what + " must be a string.");
    }
    return v->getString();
}

Doubles numericX(const ConstantSP& v, const char* name) {
    moving::requireNumeric(v, name, "X");
    return Doubles(v, name, "X");
}

// ---- percentile ----------------------------------------------------------------------

// The interpolations and their names are the cumulative forms' (lib/cumulative_state.h).
using cum::Interpolation;
using cum::interpolationOf;

// The q-quantile (0 <= q <= 1) of the window's values, as numpy and pandas interpolate.
template <class Order>
double quantileOf(const Order& order, double q, Interpolation how) {
    INDEX c = order.count();
    double pos = q * static_cast<double>(c - 1);
    INDEX k = static_cast<INDEX>(std::floor(pos));
    double frac = pos - static_cast<double>(k);
    double lower = order.kth(k);
    if (frac == 0) return lower;
    double upper = order.kth(k + 1);
    switch (how) {
        case Interpolation::Linear: return between(lower, upper, frac);
        case Interpolation::Lower: return lower;
        case Interpolation::Higher: return upper;
        case Interpolation::Nearest: return frac < 0.5 || (frac == 0.5 && k % 2 == 0) ? lower : upper;
        case Interpolation::Midpoint: return midpoint(lower, upper);
    }
    return lower;
}

// mpercentile(X, percent, window, [interpolation='linear'], [minPeriods])
ConstantSP mpercentileBody(Heap*, std::vector<ConstantSP>& args) {
    const char* name = "mpercentile";
    Doubles x = numericX(args[0], name);
    const ConstantSP& p = args[1];
    if (!p || !p->isScalar() || !isNumeric(*p) || p->isNull() || p->getDouble() < 0 || p->getDouble() > 100) {
        throw RuntimeException("mpercentile: percent must be a number between 0 and 100.");
    }
    double q = p->getDouble() / 100;
    Interpolation how = interpolationOf(textArgument(args, 3, "linear", name, "the interpolation"), name);
    std::vector<ConstantSP> windowArgs{args[2]};
    if (args.size() > 4) windowArgs.push_back(args[4]);
    Rule rule = moving::ruleOf(windowArgs, 0, name);
    INDEX n = x.size();
    double* o;
    VectorSP out = doubleVector(n, o);
    moving::withOrder(x.data(), n, rule.window, [&](auto& order) {
        for (INDEX i = 0; i < n; ++i) {
            order.advance(i);
            o[i] = rule.ready(i, order.count()) ? quantileOf(order, q, how) : NULL_DOUBLE;
        }
    });
    return moving::shaped(args[0], out);
}

// ---- rank ----------------------------------------------------------------------------

enum class Ties { Average, Min, Max };

Ties tiesOf(const std::string& text) {
    if (text == "average") return Ties::Average;
    if (text == "min") return Ties::Min;
    if (text == "max") return Ties::Max;
    throw RuntimeException("mrank: the ties method must be 'average', 'min' or 'max'.");
}

// mrank(X, ascending, window, [tiesMethod='average'], [percent=false], [minPeriods]):
// the rank (from 1) of each row's value among the window's values.
ConstantSP mrankBody(Heap*, std::vector<ConstantSP>& args) {
    const char* name = "mrank";
    // Decimals by their order codes: ranks compare values exactly.
    Doubles x = numericX(deckeys::orderCodesOfDecimal(args[0]), name);
    bool ascending = flagArgument(args, 1, true, name, "ascending");
    std::vector<ConstantSP> windowArgs{args[2]};
    if (args.size() > 5) windowArgs.push_back(args[5]);
    Rule rule = moving::ruleOf(windowArgs, 0, name);
    Ties ties = tiesOf(textArgument(args, 3, "average", name, "the ties method"));
    bool percent = flagArgument(args, 4, false, name, "percent");
    INDEX n = x.size();
    const double* v = x.data();
    double* o;
    VectorSP out = doubleVector(n, o);
    moving::withOrder(v, n, rule.window, [&](auto& order) {
        for (INDEX i = 0; i < n; ++i) {
            order.advance(i);
            INDEX c = order.count();
            if (v[i] == NULL_DOUBLE || !rule.ready(i, c)) {
                o[i] = NULL_DOUBLE;
                continue;
            }
            INDEX below = order.countBelow(v[i], false);
            INDEX equal = order.countBelow(v[i], true) - below;
            INDEX above = c - below - equal;
            INDEX before = ascending ? below : above;  // values ranked ahead of this one
            double rank = 0;
            switch (ties) {
                case Ties::Average: rank = static_cast<double>(before) + (static_cast<double>(equal) + 1) / 2; break;
                case Ties::Min: rank = static_cast<double>(before + 1); break;
                case Ties::Max: rank = static_cast<double>(before + equal); break;
            }
            o[i] = percent ? rank / static_cast<double>(c) : rank;
        }
    });
    return moving::shaped(args[0], out);
}

// ---- absolute deviation --------------------------------------------------------------

// The k-th smallest (0-based) of the distances |v - m| of the window's values
// to m: the values below m give one increasing list of distances, the others
// a second, and the k-th of their union is found by halving.
template <class Order>
double kthDistance(const Order& order, double m, INDEX k) {
    INDEX c = order.count();
    INDEX p = order.countBelow(m, false);  // values < m
    auto left = [&](INDEX t) { return m - order.kth(p - 1 - t); };  // t-th smallest, t < p
    auto right = [&](INDEX t) { return order.kth(p + t) - m; };     // t < c - p
    // Take a from the left list and k + 1 - a from the right.
    INDEX lo = std::max<INDEX>(0, k + 1 - (c - p)), hi = std::min<INDEX>(p, k + 1);
    while (lo < hi) {
        INDEX a = (lo + hi) / 2;  // too few from the left when left(a) < right(k - a)
        if (left(a) < right(k - a)) {
            lo = a + 1;
        } else {
            hi = a;
        }
    }
    INDEX a = lo, b = k + 1 - a;
    double best = -1;
    if (a > 0) best = std::max(best, left(a - 1));
    if (b > 0) best = std::max(best, right(b - 1));
    return best;
}

// mmad(X, window, [useMedian=false], [minPeriods]): mean absolute deviation
// from the window's mean, or median absolute deviation from its median.
ConstantSP mmadBody(Heap*, std::vector<ConstantSP>& args) {
    const char* name = "mmad";
    Doubles x = numericX(args[0], name);
    std::vector<ConstantSP> windowArgs{args[1]};
    if (args.size() > 3) windowArgs.push_back(args[3]);
    Rule rule = moving::ruleOf(windowArgs, 0, name);
    bool useMedian = flagArgument(args, 2, false, name, "useMedian");
    INDEX n = x.size();
    double* o;
    VectorSP out = doubleVector(n, o);
    moving::withOrder(x.data(), n, rule.window, [&](auto& order) {
        for (INDEX i = 0; i < n; ++i) {
            order.advance(i);
            INDEX c = order.count();
            o[i] = NULL_DOUBLE;
            if (!rule.ready(i, c)) continue;
            if (useMedian) {
                double med = c % 2 ? order.kth(c / 2) : (order.kth(c / 2 - 1) + order.kth(c / 2)) / 2;
                o[i] = c % 2 ? kthDistance(order, med, c / 2)
                             : (kthDistance(order, med, c / 2 - 1) + kthDistance(order, med, c / 2)) / 2;
            } else {
                double total = order.sum();
                double mean = total / static_cast<double>(c);
                INDEX below = order.countBelow(mean, true);  // values <= mean
                double sumBelow = order.sumBelow(mean, true);
                double deviation = (mean * below - sumBelow) + ((total - sumBelow) - mean * (c - below));
                o[i] = std::max(0.0, deviation / static_cast<double>(c));
            }
        }
    });
    return moving::shaped(args[0], out);
}

// ---- first and last non-null values, last extremes ------------------------------------

// Rows of the window whose value is non-null, oldest first, in a ring of
// caller storage (never more than min(n, w) of them).
struct NonNullRows {
    std::vector<INDEX> ring;
    size_t head = 0, size = 0;
    explicit NonNullRows(size_t capacity) : ring(std::max<size_t>(capacity, 1)) {}
    void step(const double* x, INDEX i, int w) {
        if (size > 0 && ring[head] <= i - w) {
            head = head + 1 == ring.size() ? 0 : head + 1;
            --size;
        }
        if (x[i] != NULL_DOUBLE) {
            size_t tail = head + size;
            if (tail >= ring.size()) tail -= ring.size();
            ring[tail] = i;
            ++size;
        }
    }
    INDEX front() const { return ring[head]; }
    INDEX back() const {
        size_t b = head + size - 1;
        return ring[b >= ring.size() ? b - ring.size() : b];
    }
};

// The first or last non-null value of each window, or its position in the
// window (counted from the window's first row).
ConstantSP movingNonNull(std::vector<ConstantSP>& args, const char* name, bool first, bool position) {
    if (!position && dec::isDecimalSeries(args[0])) return dec::movingNonNull(args, name, first);
    Doubles x = numericX(args[0], name);
    Rule rule = moving::ruleOf(args, 1, name);
    INDEX n = x.size();
    int w = rule.window;
    NonNullRows rows(static_cast<size_t>(std::min<INDEX>(w, n)));
    double* o = nullptr;
    int* p = nullptr;
    VectorSP out;
    if (position) {
        out = Util::createVector(DT_INT, n);
        p = static_cast<int*>(out->getDataArray());
        out->setNullFlag(true);
    } else {
        out = doubleVector(n, o);
    }
    for (INDEX i = 0; i < n; ++i) {
        rows.step(x.data(), i, w);
        bool has = rule.ready(i, static_cast<INDEX>(rows.size));
        INDEX at = has ? (first ? rows.front() : rows.back()) : 0;
        if (position) {
            p[i] = has ? static_cast<int>(at - std::max<INDEX>(0, i - w + 1)) : NULL_INT;
        } else {
            o[i] = has ? x[at] : NULL_DOUBLE;
        }
    }
    return moving::shaped(args[0], out);
}

ConstantSP mfirstNotBody(Heap*, std::vector<ConstantSP>& args) { return movingNonNull(args, "mfirstNot", true, false); }
ConstantSP mlastNotBody(Heap*, std::vector<ConstantSP>& args) { return movingNonNull(args, "mlastNot", false, false); }
ConstantSP mifirstNotBody(Heap*, std::vector<ConstantSP>& args) { return movingNonNull(args, "mifirstNot", true, true); }
ConstantSP milastNotBody(Heap*, std::vector<ConstantSP>& args) { return movingNonNull(args, "milastNot", false, true); }

// Position in each window of its last maximum or minimum: a monotonic queue
// of rows whose values strictly dominate every later one.
ConstantSP movingLastExtreme(std::vector<ConstantSP>& args, const char* name, bool wantMax) {
    // Decimals by their order codes: the positions compare values exactly.
    Doubles x = numericX(deckeys::orderCodesOfDecimal(args[0]), name);
    Rule rule = moving::ruleOf(args, 1, name);
    INDEX n = x.size();
    int w = rule.window;
    const double* v = x.data();
    VectorSP out = Util::createVector(DT_INT, n);
    int* p = static_cast<int*>(out->getDataArray());
    out->setNullFlag(true);
    std::vector<INDEX> ring(static_cast<size_t>(std::max<INDEX>(1, std::min<INDEX>(w, n))));
    size_t head = 0, size = 0, cap = ring.size();
    INDEX count = 0;
    for (INDEX i = 0; i < n; ++i) {
        if (size > 0 && ring[head] <= i - w) {
            head = head + 1 == cap ? 0 : head + 1;
            --size;
        }
        if (v[i] != NULL_DOUBLE) {
            ++count;
            // Later equal values replace earlier ones: the last extreme stays in front.
            while (size > 0) {
                size_t back = head + size - 1;
                if (back >= cap) back -= cap;
                double b = v[ring[back]];
                if (wantMax ? b > v[i] : b < v[i]) break;
                --size;
            }
            size_t tail = head + size;
            if (tail >= cap) tail -= cap;
            ring[tail] = i;
            ++size;
        }
        if (i >= w && v[i - w] != NULL_DOUBLE) --count;
        p[i] = size > 0 && rule.ready(i, count) ? static_cast<int>(ring[head] - std::max<INDEX>(0, i - w + 1))
                                                : NULL_INT;
    }
    return moving::shaped(args[0], out);
}

ConstantSP mimaxLastBody(Heap*, std::vector<ConstantSP>& args) { return movingLastExtreme(args, "mimaxLast", true); }
ConstantSP miminLastBody(Heap*, std::vector<ConstantSP>& args) { return movingLastExtreme(args, "miminLast", false); }

const bool registeredMovingOrder = [] {
    const BuiltinEntry entries[] = {
        {"mpercentile", &moving::byColumn<&mpercentileBody>, 3, 5},  // as pandas `Series.rolling(w).quantile(p / 100, interpolation)`
        {"mrank", &moving::byColumn<&mrankBody>, 3, 6},              // as pandas `Series.rolling(w).rank(method, ascending, pct)`
        {"mmad", &moving::byColumn<&mmadBody>, 2, 4},                // as pandas `rolling(w).apply(lambda a: abs(a - a.mean()).mean())`
        {"mfirstNot", &moving::byColumn<&mfirstNotBody>, 2, 3},      // as pandas `rolling(w).apply(lambda a: a[notna(a)][0])`
        {"mlastNot", &moving::byColumn<&mlastNotBody>, 2, 3},        // as pandas `rolling(w).apply(lambda a: a[notna(a)][-1])`
        {"mifirstNot", &moving::byColumn<&mifirstNotBody>, 2, 3},    // as numpy `flatnonzero(notna(window))[0]`
        {"milastNot", &moving::byColumn<&milastNotBody>, 2, 3},      // as numpy `flatnonzero(notna(window))[-1]`
        {"mimaxLast", &moving::byColumn<&mimaxLastBody>, 2, 3},      // as numpy `w - 1 - argmax(window[::-1])`, nulls skipped
        {"miminLast", &moving::byColumn<&miminLastBody>, 2, 3},      // as numpy `w - 1 - argmin(window[::-1])`, nulls skipped
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace lib
}  // namespace krv
