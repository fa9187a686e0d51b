// Time-based windows over two series and by order: tmcorr, tmcovar, tmbeta,
// tmwsum, tmwavg (pairs where both values are present), tmmed, tmpercentile,
// tmrank (order statistics over the window's non-null values) and tmove.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numeric>

#include "krv/interrupt.h"
#include "lib/interpolation.h"
#include "lib/weighted_mean.h"
#include "lib/moving_window.h"
#include "lib/script_lib_statistics_noise.h"
#include "lib/script_lib_timewindow.h"
#include "lib/window_integers.h"
#include "lib/window_state_pairs.h"
#include "runtime/builtin_table.h"
#include "vector/decimal_keys.h"

namespace krv {
namespace lib {
namespace timewindow {
namespace {

// ---- pairs -----------------------------------------------------------------------------

struct Pairs {
    Pairs(std::vector<ConstantSP>& args, const char* function)
        : x((requireSeries(args[1], function, "the first series"), args[1]), function, "first series"),
          y((requireSeries(args[2], function, "the second series"), args[2]), function, "second series"),
          t(args[0], args[3], x.size(), function) {
        if (y.size() != x.size()) {
            throw RuntimeException(std::string(function) + ": the two series must have the same length (" +
                                   std::to_string(x.size()) + " and " + std::to_string(y.size()) + ").");
        }
    }
    Values x, y;
    Times t;
};

// The sums once the rows [from, to) left the window: out of line and by
// value, so the loop's sums never have their address taken.
[[gnu::noinline]] window::PairSums leaveRows(window::PairSums s, const double* x, const double* y, INDEX from,
                                             INDEX to, const window::Tolerance& tol) {
    for (INDEX j = from; j < to; ++j) {
        if (x[j] != NULL_DOUBLE && y[j] != NULL_DOUBLE) s.step(false, 0, 0, true, x[j], y[j], tol);
    }
    return s;
}

// Calls emit(i, sums, xConstant, yConstant) with the sums of each window's
// pairs whose values are both present (window::PairSums, recomputed from the
// window's pairs when their rounding could show).
template <class Emit>
ConstantSP pairsOf(std::vector<ConstantSP>& args, const char* function, Emit emit) {
    Pairs p(args, function);
    const double *x = p.x.data(), *y = p.y.data();
    double* o;
    VectorSP out = doubleVector(p.x.size(), o);
    window::PairSums s;
    moving::SameRun sameX, sameY;
    WindowWalk walk(p.t);
    InterruptBudget checks;  // a row's work: one, and its window's rows when they are summed again
    for (INDEX i = 0; i < p.x.size(); ++i) {
        checks.spend(1);
        const bool anchor = walk.advance(i);
        const bool both = x[i] != NULL_DOUBLE && y[i] != NULL_DOUBLE;
        // The first row to leave goes in the step of the row that enters.
        INDEX j = walk.left();
        const bool leaves = j < walk.first() && x[j] != NULL_DOUBLE && y[j] != NULL_DOUBLE;
        s.step(both, x[i], y[i], leaves, leaves ? x[j] : 0, leaves ? y[j] : 0, walk.tolerance());
        if (j + 1 < walk.first()) s = leaveRows(s, x, y, j + 1, walk.first(), walk.tolerance());
        if (anchor || s.stale) {
            checks.spend(i + 1 - walk.first());
            s = window::PairSums::rebuilt(x, y, walk.first(), i);
        }
        if (both) {
            sameX.step(x[i]);
            sameY.step(y[i]);
        }
        const bool finite = s.odd == 0;
        o[i] = emit(s, finite && sameX.constant(s.count()), finite && sameY.constant(s.count()));
    }
    return out;
}

// Whether the x (or y) values of the pairs vary: not all equal, and spread by
// more than the rounding of the subtraction that centres them (n times the
// central sum within n^2 eps times the raw sum of squares; no division).
// Inline, so the loop's sums never have their address taken.
[[gnu::always_inline]] inline bool varies(const window::PairSums& s, bool constant, bool first) {
    if (s.n < 2 || s.odd > 0 || constant) return false;
    const double c = static_cast<double>(s.n), d = first ? s.dxx : s.dyy;
    return d > 0 && d > c * c * ROUNDING * (first ? s.sxx : s.syy);
}

// The results from n times the central sums (PairSums::dxx, dyy, nxy), as
// mcorr, mcovar and mbeta take them: a row divides once.
ConstantSP tmcorrBody(Heap*, std::vector<ConstantSP>& args) {
    return pairsOf(args, "tmcorr", [](const window::PairSums& s, bool xConstant, bool yConstant) {
        if (!varies(s, xConstant, true) || !varies(s, yConstant, false)) return NULL_DOUBLE;
        // One root of the product unless it leaves the normal range.
        const double p = s.dxx * s.dyy, nxy = s.nxy();
        const double r = p >= DBL_MIN && p <= DBL_MAX ? nxy / std::sqrt(p) : nxy / std::sqrt(s.dxx) / std::sqrt(s.dyy);
        return std::max(-1.0, std::min(1.0, r));
    });
}
ConstantSP tmcovarBody(Heap*, std::vector<ConstantSP>& args) {
    return pairsOf(args, "tmcovar", [](const window::PairSums& s, bool xConstant, bool yConstant) {
        if (s.n < 2 || s.odd > 0) return NULL_DOUBLE;
        const double c = static_cast<double>(s.n);
        return xConstant || yConstant ? 0.0 : s.nxy() / (c * (c - 1)) / s.fx / s.fy;
    });
}
// tmbeta(T, Y, X, window): the slope of Y regressed on X.
ConstantSP tmbetaBody(Heap*, std::vector<ConstantSP>& args) {
    return pairsOf(args, "tmbeta", [](const window::PairSums& s, bool yConstant, bool xConstant) {
        if (!varies(s, xConstant, false)) return NULL_DOUBLE;
        return yConstant ? 0.0 : s.nxy() / s.dyy * s.ratio;
    });
}

// Writes emit(sum of x * w, sum of w) of each window's pairs whose values
// are both present into o (scaled back); each sum recomputed from the
// window's terms when its rounding could show (window::SumCount). The pairs
// are scaled by `scales`.
template <class P, class Emit>
void weightedWindows(const P& p, double* o, Emit emit, const WeightScales& scales, char* doubtful = nullptr) {
    const double *x = p.x.data(), *y = p.y.data();
    const double xs = scales.x, ws = scales.w;
    auto product = [x, y, xs, ws](INDEX j) {
        return x[j] != NULL_DOUBLE && y[j] != NULL_DOUBLE ? (x[j] * xs) * (y[j] * ws) : NULL_DOUBLE;
    };
    auto weight = [x, y, ws](INDEX j) { return x[j] != NULL_DOUBLE && y[j] != NULL_DOUBLE ? y[j] * ws : NULL_DOUBLE; };
    window::SumCount sxy, sy;
    WindowWalk walk(p.t);
    InterruptBudget checks;  // a row's work: one, and its window's rows when they are summed again
    for (INDEX i = 0; i < p.x.size(); ++i) {
        checks.spend(1);
        const bool anchor = walk.advance(i);
        const window::Tolerance& tol = walk.tolerance();
        INDEX j = walk.left();
        const bool leaves = j < walk.first();
        sxy.step(product(i), leaves, leaves ? product(j) : NULL_DOUBLE, tol);
        sy.step(weight(i), leaves, leaves ? weight(j) : NULL_DOUBLE, tol);
        for (j += leaves; j < walk.first(); ++j) {
            sxy.step(NULL_DOUBLE, true, product(j), tol);
            sy.step(NULL_DOUBLE, true, weight(j), tol);
        }
        const INDEX first = walk.first();
        if (anchor || sxy.stale || sy.stale) checks.spend(i + 1 - first);
        if (anchor || sxy.stale) {
            sxy = window::SumCount::rebuilt([&](INDEX k) { return product(first + k); }, i + 1 - first);
        }
        if (anchor || sy.stale) {
            sy = window::SumCount::rebuilt([&](INDEX k) { return weight(first + k); }, i + 1 - first);
        }
        const double r = sxy.count > 0 ? emit(sxy.value(), sy.value()) : NULL_DOUBLE;
        if (doubtful) doubtful[i] = sxy.count > 0 && windowDoubtful(sxy.value(), sy.value());
        o[i] = r == NULL_DOUBLE ? r : r * scales.back;
    }
}

// With `scaled`, where weights or values are so large or small that a
// window's plain sums left the doubles or came near their bottom
// (windowDoubtful), the window is taken again with the pairs scaled into
// range (lib/weighted_mean.h) and emit's result scaled back, kept where it
// gives a result or the plain window gave none.
template <class Emit>
ConstantSP weightedOf(std::vector<ConstantSP>& args, const char* function, Emit emit, bool scaled = false) {
    Pairs p(args, function);
    double* o;
    VectorSP out = doubleVector(p.x.size(), o);
    std::vector<char> doubtful(static_cast<size_t>(p.x.size()));
    weightedWindows(p, o, emit, WeightScales(), doubtful.data());
    const WeightScales scales = scaled ? weightScales(p.x.data(), p.y.data(), p.x.size()) : WeightScales();
    if (scales.w != 1 || scales.x != 1) {
        std::vector<double> again(static_cast<size_t>(p.x.size()));
        weightedWindows(p, again.data(), emit, scales);
        for (INDEX i = 0; i < p.x.size(); ++i) {
            const double r = again[static_cast<size_t>(i)];
            if (doubtful[static_cast<size_t>(i)] && (r != NULL_DOUBLE || !(std::fabs(o[i]) < DBL_MAX))) o[i] = r;
        }
    }
    return out;
}

ConstantSP tmwsumBody(Heap*, std::vector<ConstantSP>& args) {
    return weightedOf(args, "tmwsum", [](double sxy, double) { return sxy; });
}
// tmwavg(T, X, W, window): the average of X weighted by W.
ConstantSP tmwavgBody(Heap*, std::vector<ConstantSP>& args) {
    return weightedOf(args, "tmwavg", [](double sxy, double sy) {
        return sy != 0 && sy != NULL_DOUBLE && sxy != NULL_DOUBLE ? sxy / sy : NULL_DOUBLE;
    }, true);
}

// ---- order statistics ------------------------------------------------------------------

// The window's non-null values as counts over their ranks in the sorted
// input (a Fenwick tree): entering and leaving, the k-th smallest value and
// the count below a rank each take O(log n). T is double, or the unit of an
// integral X (whose order statistics keep its type).
template <class T>
class OrderedWindow {
public:
    OrderedWindow(const T* x, INDEX n, T null) : x_(x), n_(n) {
        std::vector<INDEX> order;
        order.reserve(static_cast<size_t>(n_));
        for (INDEX i = 0; i < n_; ++i) {
            if (x_[i] != null) order.push_back(i);
        }
        std::sort(order.begin(), order.end(), [this](INDEX a, INDEX b) { return x_[a] < x_[b]; });
        m_ = static_cast<INDEX>(order.size());
        rank_.assign(static_cast<size_t>(n_), -1);
        low_.assign(static_cast<size_t>(n_), 0);
        high_.assign(static_cast<size_t>(n_), 0);
        sorted_.resize(static_cast<size_t>(m_));
        for (INDEX r = 0; r < m_; ++r) {
            rank_[order[r]] = r;
            sorted_[r] = x_[order[r]];
            // The first rank holding the same value.
            low_[order[r]] = r > 0 && sorted_[r - 1] == sorted_[r] ? low_[order[r - 1]] : r;
        }
        for (INDEX r = m_ - 1; r >= 0; --r) {
            // One past the last rank holding the same value.
            high_[order[r]] = r + 1 < m_ && sorted_[r + 1] == sorted_[r] ? high_[order[r + 1]] : r + 1;
        }
        tree_.assign(static_cast<size_t>(m_) + 1, 0);
        while ((top_ << 1) <= m_) top_ <<= 1;
    }
    void add(INDEX row, int sign) {
        const INDEX r = rank_[row];
        if (r < 0) return;
        count_ += sign;
        for (INDEX k = r + 1; k <= m_; k += k & -k) tree_[k] += sign;
    }
    INDEX count() const { return count_; }
    // The k-th smallest value of the window, k from 0.
    T kth(INDEX k) const {
        INDEX at = 0;
        INDEX left = k + 1;
        for (INDEX step = top_; step > 0; step >>= 1) {
            if (at + step <= m_ && tree_[at + step] < left) {
                at += step;
                left -= tree_[at];
            }
        }
        return sorted_[at];
    }
    // How many values of the window are below, and not above, row's value.
    INDEX less(INDEX row) const { return below(low_[row]); }
    INDEX notAbove(INDEX row) const { return below(high_[row]); }

private:
    // How many values of the window have a rank below `rank`.
    INDEX below(INDEX rank) const {
        INDEX s = 0;
        for (INDEX k = rank; k > 0; k -= k & -k) s += tree_[k];
        return s;
    }

    const T* x_;
    INDEX n_, m_ = 0, count_ = 0, top_ = 1;
    std::vector<INDEX> rank_, low_, high_, tree_;
    std::vector<T> sorted_;
};

// The window's non-null values kept sorted in a small array: for windows of
// few rows, a binary search and a short move beat the tree's scattered reads.
template <class T>
class SortedWindow {
public:
    SortedWindow(const T* x, INDEX capacity, T null) : x_(x), null_(null) {
        values_.reserve(static_cast<size_t>(capacity));
    }
    void add(INDEX row, int sign) {
        const T v = x_[row];
        if (v == null_) return;
        if (sign > 0) {
            values_.insert(std::upper_bound(values_.begin(), values_.end(), v), v);
        } else {
            values_.erase(std::lower_bound(values_.begin(), values_.end(), v));
        }
    }
    INDEX count() const { return static_cast<INDEX>(values_.size()); }
    T kth(INDEX k) const { return values_[k]; }
    INDEX less(INDEX row) const {
        return static_cast<INDEX>(std::lower_bound(values_.begin(), values_.end(), x_[row]) - values_.begin());
    }
    INDEX notAbove(INDEX row) const {
        return static_cast<INDEX>(std::upper_bound(values_.begin(), values_.end(), x_[row]) - values_.begin());
    }

private:
    const T* x_;
    T null_;
    std::vector<T> values_;
};

// Windows of at most this many rows keep their values in a sorted array.
constexpr INDEX SMALL_WINDOW = 128;

// The most rows any window holds.
INDEX widestWindow(const Times& t) {
    INDEX widest = 0;
    scan(
        t, [](INDEX) {}, [](INDEX) {}, [&](INDEX i, INDEX first) { widest = std::max(widest, i - first + 1); });
    return widest;
}

// Runs `body(window)` with the window kind that suits the widest window,
// over the n values x (`null` the null among them).
template <class T, class Body>
void withOrderedWindow(const T* x, INDEX n, T null, const Times& t, Body body) {
    const INDEX widest = widestWindow(t);
    if (widest <= SMALL_WINDOW) {
        SortedWindow<T> w(x, widest, null);
        body(w);
    } else {
        OrderedWindow<T> w(x, n, null);
        body(w);
    }
}
template <class Body>
void withOrderedWindow(const Values& x, const Times& t, Body body) {
    withOrderedWindow(x.data(), x.size(), NULL_DOUBLE, t, body);
}

enum class Interpolation { Linear, Lower, Higher, Nearest, Midpoint };

Interpolation interpolationOf(const ConstantSP& v, const char* function) {
    if (!v || !v->isScalar() || (v->getType() != DT_STRING && v->getType() != DT_SYMBOL)) {
        throw RuntimeException(std::string(function) +
                               ": interpolation must be 'linear', 'lower', 'higher', 'nearest' or 'midpoint'.");
    }
    const std::string s = v->getString();
    if (s == "linear") return Interpolation::Linear;
    if (s == "lower") return Interpolation::Lower;
    if (s == "higher") return Interpolation::Higher;
    if (s == "nearest") return Interpolation::Nearest;
    if (s == "midpoint") return Interpolation::Midpoint;
    throw RuntimeException(std::string(function) +
                           ": interpolation must be 'linear', 'lower', 'higher', 'nearest' or 'midpoint'.");
}

// The q-quantile (0 <= q <= 1) of the window's values as numpy's percentile.
template <class Window>
double quantile(const Window& w, double q, Interpolation how) {
    const INDEX c = w.count();
    if (c == 0) return NULL_DOUBLE;
    const double position = q * static_cast<double>(c - 1);
    const auto below = static_cast<INDEX>(std::floor(position));
    const double fraction = position - static_cast<double>(below);
    const double lo = w.kth(below);
    if (fraction == 0) return lo;
    const double hi = w.kth(std::min(below + 1, c - 1));
    switch (how) {
        case Interpolation::Lower: return lo;
        case Interpolation::Higher: return hi;
        case Interpolation::Nearest: return fraction < 0.5 || (fraction == 0.5 && below % 2 == 0) ? lo : hi;
        case Interpolation::Midpoint: return midpoint(lo, hi);
        default: return between(lo, hi, fraction);
    }
}

ConstantSP quantileOf(std::vector<ConstantSP>& args, const char* function, double q, Interpolation how,
                      size_t windowAt) {
    requireSeries(args[1], function);
    Values x(args[1], function, "X");
    Times t(args[0], args[windowAt], x.size(), function);
    double* o;
    VectorSP out = doubleVector(x.size(), o);
    withOrderedWindow(x, t, [&](auto& w) {
        scan(
            t, [&](INDEX i) { w.add(i, 1); }, [&](INDEX j) { w.add(j, -1); },
            [&](INDEX i, INDEX) { o[i] = quantile(w, q, how); });
    });
    return out;
}

// tmmed of an integral X, from its own units: each median rounded once from
// the exact integers (lib/window_integers.h).
ConstantSP integralMedian(std::vector<ConstantSP>& args) {
    const Vector& v = static_cast<const Vector&>(*args[1]);
    Times t(args[0], args[2], v.size(), "tmmed");
    double* o;
    VectorSP out = doubleVector(v.size(), o);
    intwin::visitIntegral(v.getType(), [&](auto tag) {
        using U = typename decltype(tag)::type;
        intwin::Units<U> units(v);
        withOrderedWindow(units.data(), units.size(), nullOf<U>(), t, [&](auto& w) {
            scan(
                t, [&](INDEX i) { w.add(i, 1); }, [&](INDEX j) { w.add(j, -1); },
                [&](INDEX i, INDEX) {
                    const INDEX c = w.count();
                    o[i] = c == 0 ? NULL_DOUBLE : intwin::medianOf(w.kth((c - 1) / 2), w.kth(c / 2));
                });
        });
    });
    return out;
}

ConstantSP tmmedBody(Heap*, std::vector<ConstantSP>& args) {
    if (intwin::takes(args[1])) return integralMedian(args);
    return quantileOf(args, "tmmed", 0.5, Interpolation::Linear, 2);
}

// tmpercentile(T, X, percent, window, [interpolation='linear'])
ConstantSP tmpercentileBody(Heap*, std::vector<ConstantSP>& args) {
    const ConstantSP& p = args[2];
    if (!p || !p->isScalar() || !isNumeric(*p) || p->isNull() || !(p->getDouble() >= 0 && p->getDouble() <= 100)) {
        throw RuntimeException("tmpercentile: percent must be a number between 0 and 100.");
    }
    const Interpolation how = args.size() > 4 ? interpolationOf(args[4], "tmpercentile") : Interpolation::Linear;
    return quantileOf(args, "tmpercentile", p->getDouble() / 100, how, 3);
}

// tmrank(T, X, ascending, window): the rank from 1 of each row's value among
// the window's non-null values, ties sharing their average rank.
ConstantSP tmrankBody(Heap*, std::vector<ConstantSP>& args) {
    const ConstantSP& a = args[2];
    if (!a || !a->isScalar() || a->getCategory() != LOGICAL || a->isNull()) {
        throw RuntimeException("tmrank: ascending must be a boolean.");
    }
    const bool ascending = a->getBool();
    requireSeries(args[1], "tmrank");
    // Decimals by their order codes: ranks compare values exactly.
    Values x(deckeys::orderCodesOfDecimal(args[1]), "tmrank", "X");
    Times t(args[0], args[3], x.size(), "tmrank");
    double* o;
    VectorSP out = doubleVector(x.size(), o);
    const double* values = x.data();
    withOrderedWindow(x, t, [&](auto& w) {
        scan(
            t, [&](INDEX i) { w.add(i, 1); }, [&](INDEX j) { w.add(j, -1); },
            [&](INDEX i, INDEX) {
                if (values[i] == NULL_DOUBLE) {
                    o[i] = NULL_DOUBLE;
                    return;
                }
                const INDEX less = w.less(i);
                const INDEX notAbove = w.notAbove(i);
                const INDEX before = ascending ? less : w.count() - notAbove;
                o[i] = static_cast<double>(before) + static_cast<double>(notAbove - less + 1) / 2;
            });
    });
    return out;
}

// ---- move ------------------------------------------------------------------------------

// tmove(T, X, window): the value of the last row at least `window` before
// each row's time (the last row that has left its window); null when there is none.
ConstantSP tmoveBody(Heap*, std::vector<ConstantSP>& args) {
    const ConstantSP& v = args[1];
    if (!v || !(v->isVector() || v->isPair())) throw RuntimeException("tmove: X must be a vector.");
    const INDEX n = v->size();
    Times t(args[0], args[2], n, "tmove");
    std::vector<INDEX> from(static_cast<size_t>(n));
    scan(
        t, [](INDEX) {}, [](INDEX) {}, [&](INDEX i, INDEX first) { from[i] = first - 1; });
    const auto* vec = static_cast<const Vector*>(v.get());
    const DATA_CATEGORY cat = v->getCategory();
    VectorSP out;
    if (cat == INTEGRAL || cat == TEMPORAL || cat == LOGICAL) {
        std::vector<long long> values(static_cast<size_t>(n)), moved(static_cast<size_t>(n));
        for (INDEX s = 0; s < n; s += CHUNK) {
            vec->getLong(s, static_cast<int>(std::min<INDEX>(CHUNK, n - s)), values.data() + s);
        }
        for (INDEX i = 0; i < n; ++i) moved[i] = from[i] < 0 ? NULL_LONG : values[from[i]];
        out = Util::createVector(v->getType(), n, n, true, v->getExtraParamForType());
        for (INDEX s = 0; s < n; s += CHUNK) {
            out->setLong(s, static_cast<int>(std::min<INDEX>(CHUNK, n - s)), moved.data() + s);
        }
    } else if (v->getType() == DT_DOUBLE) {
        Doubles x(v, "tmove", "X");  // DOUBLE: moved as they are
        double* o;
        out = doubleVector(n, o);
        for (INDEX i = 0; i < n; ++i) o[i] = from[i] < 0 ? NULL_DOUBLE : x[from[i]];
        return out;
    } else {
        out = Util::createVector(v->getType(), 0, n, true, v->getExtraParamForType());
        ConstantSP null = Util::createNullConstant(v->getType(), v->getExtraParamForType());
        if (!out || !null) throw RuntimeException("tmove: values of this type cannot be moved.");
        for (INDEX i = 0; i < n; ++i) {
            const bool ok = from[i] < 0 ? out->append(null) : out->append(v, from[i], 1);
            if (!ok) throw RuntimeException("tmove: the values could not be moved.");
        }
    }
    out->setNullFlag(true);
    return out;
}

const bool registeredTimewindowPairs = [] {
    const BuiltinEntry entries[] = {
        {"tmcorr", &tmcorrBody, 4, 4},              // as pandas `x.rolling('5s').corr(y)`
        {"tmcovar", &tmcovarBody, 4, 4},            // as pandas `x.rolling('5s').cov(y)`
        {"tmbeta", &tmbetaBody, 4, 4},              // as pandas `y.rolling('5s').cov(x) / x.rolling('5s').var()`
        {"tmwsum", &tmwsumBody, 4, 4},              // as pandas `(x * y).rolling('5s').sum()`
        {"tmwavg", &tmwavgBody, 4, 4},              // as pandas `(x * w).rolling('5s').sum() / w.rolling('5s').sum()`
        {"tmmed", &tmmedBody, 3, 3},                // as pandas `Series.rolling('5s').median()`
        {"tmpercentile", &tmpercentileBody, 4, 5},  // as pandas `Series.rolling('5s').quantile(p / 100)`
        {"tmrank", &tmrankBody, 4, 4},              // as pandas `Series.rolling('5s').rank(ascending=...)`
        {"tmove", &tmoveBody, 3, 3},                // as pandas `merge_asof` on T - window, direction 'backward'
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace timewindow
}  // namespace lib
}  // namespace krv
