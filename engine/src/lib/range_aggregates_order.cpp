// The order of the windows for the sweep, and the median of many windows
// by a Fenwick tree of counts over the values' ranks: a row joins or leaves
// in log time, and the k-th smallest value is found in log time.
#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>

#include "krv/util.h"
#include "krv/vector.h"
#include "lib/interpolation.h"
#include "lib/range_aggregates_detail.h"
#include "lib/script_lib.h"

namespace krv {
namespace lib {
namespace ranges {
namespace detail {

std::vector<INDEX> sweepOrder(const std::vector<INDEX>& lo, const std::vector<INDEX>& hi) {
    std::vector<INDEX> order;
    order.reserve(lo.size());
    bool sorted = true;
    for (size_t r = 0; r < lo.size(); ++r) {
        if (hi[r] <= lo[r]) continue;
        if (!order.empty()) {
            const INDEX p = order.back();
            sorted = sorted && (lo[p] < lo[r] || (lo[p] == lo[r] && hi[p] <= hi[r]));
        }
        order.push_back(static_cast<INDEX>(r));
    }
    if (!sorted) {
        // Two stable counting sorts, by upper bound then by lower bound: linear
        // in the windows and the rows they cover.
        INDEX top = 0;
        for (INDEX r : order) top = std::max(top, hi[r]);
        std::vector<INDEX> counts(static_cast<size_t>(top) + 2), scratch(order.size());
        for (const std::vector<INDEX>* key : {&hi, &lo}) {
            std::fill(counts.begin(), counts.end(), 0);
            for (INDEX r : order) ++counts[static_cast<size_t>((*key)[r]) + 1];
            for (size_t k = 1; k < counts.size(); ++k) counts[k] += counts[k - 1];
            for (INDEX r : order) scratch[static_cast<size_t>(counts[static_cast<size_t>((*key)[r])]++)] = r;
            order.swap(scratch);
        }
    }
    return order;
}

namespace {

// Counts of the ranks present, with the k-th smallest present rank.
class RankCounts {
public:
    explicit RankCounts(INDEX size) : tree_(static_cast<size_t>(size) + 1, 0) {
        top_ = 1;
        while (top_ * 2 <= size) top_ *= 2;
    }
    void add(INDEX rank, int delta) {
        for (INDEX i = rank + 1; i < static_cast<INDEX>(tree_.size()); i += i & -i) tree_[i] += delta;
        total_ += delta;
    }
    INDEX total() const { return total_; }
    // The rank of the k-th smallest present (k from 0, below total()).
    INDEX kth(INDEX k) const {
        INDEX at = 0;
        for (INDEX step = top_; step > 0; step /= 2) {
            const INDEX next = at + step;
            if (next < static_cast<INDEX>(tree_.size()) && tree_[next] <= k) {
                at = next;
                k -= tree_[next];
            }
        }
        return at;  // tree positions are ranks + 1
    }

private:
    std::vector<INDEX> tree_;
    INDEX top_ = 1;
    INDEX total_ = 0;
};

}  // namespace

ConstantSP medians(const std::vector<double>& x, const std::vector<INDEX>& lo, const std::vector<INDEX>& hi,
                   const DirectCall& direct) {
    return orderStatistics(x, lo, hi, direct, [](INDEX c, const std::function<double(INDEX)>& kth) {
        const double upper = kth(c / 2);
        return c % 2 == 1 ? upper : midpoint(kth(c / 2 - 1), upper);
    });
}

ConstantSP percentiles(const std::vector<double>& x, double q, stat::Interpolation how, const std::vector<INDEX>& lo,
                       const std::vector<INDEX>& hi, const DirectCall& direct) {
    // As the built-in's quantile of the sorted values, the k-th smallest read from the tree.
    return orderStatistics(x, lo, hi, direct, [q, how](INDEX c, const std::function<double(INDEX)>& kth) {
        const size_t n = static_cast<size_t>(c);
        const double h = static_cast<double>(n - 1) * q;
        size_t low = static_cast<size_t>(std::floor(h));
        if (low >= n) low = n - 1;
        const size_t high = std::min(low + 1, n - 1);
        auto at = [&](size_t k) { return kth(static_cast<INDEX>(k)); };
        switch (how) {
            case stat::Interpolation::Lower:
                return at(low);
            case stat::Interpolation::Higher:
                return at(h == std::floor(h) ? low : high);
            case stat::Interpolation::Nearest:
                return at(static_cast<size_t>(std::nearbyint(h)));
            default:
                break;
        }
        const double a = at(low);
        if (high == low || h == low) return a;
        const double b = at(low + 1);
        if (how == stat::Interpolation::Midpoint) return midpoint(a, b);
        const double frac = h - low;
        return frac == 0 ? a : between(a, b, frac);
    });
}

ConstantSP orderStatistics(const std::vector<double>& x, const std::vector<INDEX>& lo, const std::vector<INDEX>& hi,
                           const DirectCall& direct, const Pick& pick) {
    const INDEX n = static_cast<INDEX>(x.size());
    // Ranks by value, ties by row; nulls and NaN have none.
    std::vector<INDEX> byValue;
    std::vector<INDEX> nans(static_cast<size_t>(n) + 1, 0);
    byValue.reserve(x.size());
    for (INDEX i = 0; i < n; ++i) {
        const bool nan = std::isnan(x[i]);
        nans[i + 1] = nans[i] + (nan ? 1 : 0);
        if (!nan && x[i] != NULL_DOUBLE) byValue.push_back(i);
    }
    std::stable_sort(byValue.begin(), byValue.end(), [&](INDEX a, INDEX b) { return x[a] < x[b]; });
    std::vector<INDEX> rank(static_cast<size_t>(n), -1);
    std::vector<double> sorted(byValue.size());
    for (size_t k = 0; k < byValue.size(); ++k) {
        rank[byValue[k]] = static_cast<INDEX>(k);
        sorted[k] = x[byValue[k]];
    }
    double* p;
    VectorSP out = doubleVector(static_cast<INDEX>(lo.size()), p);
    std::fill(p, p + lo.size(), NULL_DOUBLE);
    RankCounts counts(static_cast<INDEX>(byValue.size()));
    INDEX from = 0, to = 0;  // the rows [from, to) are counted
    auto join = [&](INDEX i, int delta) {
        if (rank[i] >= 0) counts.add(rank[i], delta);
    };
    InterruptBudget budget;
    const std::function<double(INDEX)> kth = [&](INDEX k) { return sorted[static_cast<size_t>(counts.kth(k))]; };
    for (INDEX r : sweepOrder(lo, hi)) {
        const INDEX a = lo[r], b = hi[r];
        if (a >= to || b <= from) {  // no overlap: empty the counts
            for (INDEX i = from; i < to; ++i) join(i, -1);
            budget.spend(to - from);
            from = to = a;
        }
        budget.spend(1 + std::abs(a - from) + std::abs(b - to));
        for (; to < b; ++to) join(to, 1);
        for (; to > b; --to) join(to - 1, -1);
        for (; from > a; --from) join(from - 1, 1);
        for (; from < a; ++from) join(from, -1);
        if (nans[b] > nans[a]) {
            ConstantSP v = direct(r);
            p[r] = !v || v->isNull() ? NULL_DOUBLE : v->getDouble();
            continue;
        }
        const INDEX c = counts.total();
        if (c == 0) continue;
        p[r] = pick(c, kth);
    }
    out->setNullFlag(true);
    return out;
}

}  // namespace detail
}  // namespace ranges
}  // namespace lib
}  // namespace krv
