// Time-based windows over two series and by order: tmcorr, tmcovar, tmbeta,
// tmwsum, tmwavg (pairs where both values are present), tmmed, tmpercentile,
// tmrank (order statistics over the window's non-null values) and tmove.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numeric>

#include "lib/script_lib_statistics_noise.h"
#include "lib/script_lib_timewindow.h"
#include "lib/window_integers.h"
#include "runtime/builtin_table.h"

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

// Sums over the pairs whose values are both present, as deviations from the
// first pair, which keeps the sums small.
struct PairMoments {
    double hx = 0, hy = 0;
    bool shifted = false;
    double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
    double rawXY = 0, rawY = 0;  // plain sums for the weighted functions
    INDEX count = 0;
    void add(double a, double b, double sign) {
        if (a == NULL_DOUBLE || b == NULL_DOUBLE) return;
        if (!shifted) {
            hx = a;
            hy = b;
            shifted = true;
        }
        const double dx = a - hx, dy = b - hy;
        sx += sign * dx;
        sy += sign * dy;
        sxx += sign * dx * dx;
        syy += sign * dy * dy;
        sxy += sign * dx * dy;
        rawXY += sign * a * b;
        rawY += sign * b;
        count += sign > 0 ? 1 : -1;
        if (count == 0) sx = sy = sxx = syy = sxy = rawXY = rawY = 0;
    }
    double cxy() const { return sxy - sx * sy / count; }
    double cxx() const { return std::max(0.0, sxx - sx * sx / count); }
    double cyy() const { return std::max(0.0, syy - sy * sy / count); }
    // Whether the first (or second) series varies relative to its scale.
    bool varies(bool first) const {
        const double c = first ? cxx() : cyy();
        // One within the rounding of the subtraction that centres it is no spread.
        return count >= 2 && c > DBL_MIN && !shiftedSpreadIsNoise(c, static_cast<double>(count), first ? sxx : syy);
    }
};

template <class Result>
ConstantSP pairsOf(std::vector<ConstantSP>& args, const char* function, Result result) {
    Pairs p(args, function);
    const double *x = p.x.data(), *y = p.y.data();
    double* o;
    VectorSP out = doubleVector(p.x.size(), o);
    PairMoments m;
    scan(
        p.t, [&](INDEX i) { m.add(x[i], y[i], 1); }, [&](INDEX j) { m.add(x[j], y[j], -1); },
        [&](INDEX i, INDEX) { o[i] = result(m); });
    return out;
}

ConstantSP tmcorrBody(Heap*, std::vector<ConstantSP>& args) {
    return pairsOf(args, "tmcorr", [](const PairMoments& m) {
        if (!m.varies(true) || !m.varies(false)) return NULL_DOUBLE;
        return std::max(-1.0, std::min(1.0, m.cxy() / std::sqrt(m.cxx() * m.cyy())));
    });
}
ConstantSP tmcovarBody(Heap*, std::vector<ConstantSP>& args) {
    return pairsOf(args, "tmcovar",
                   [](const PairMoments& m) { return m.count >= 2 ? m.cxy() / (m.count - 1) : NULL_DOUBLE; });
}
// tmbeta(T, Y, X, window): the slope of Y regressed on X.
ConstantSP tmbetaBody(Heap*, std::vector<ConstantSP>& args) {
    return pairsOf(args, "tmbeta",
                   [](const PairMoments& m) { return m.varies(false) ? m.cxy() / m.cyy() : NULL_DOUBLE; });
}
ConstantSP tmwsumBody(Heap*, std::vector<ConstantSP>& args) {
    return pairsOf(args, "tmwsum", [](const PairMoments& m) { return m.count > 0 ? m.rawXY : NULL_DOUBLE; });
}
// tmwavg(T, X, W, window): the average of X weighted by W.
ConstantSP tmwavgBody(Heap*, std::vector<ConstantSP>& args) {
    return pairsOf(args, "tmwavg", [](const PairMoments& m) {
        return m.count > 0 && m.rawY != 0 ? m.rawXY / m.rawY : NULL_DOUBLE;
    });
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
        case Interpolation::Midpoint: return (lo + hi) / 2;
        default: return lo + (hi - lo) * fraction;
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
    Values x(args[1], "tmrank", "X");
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

const bool registered = [] {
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
