// Ranking and binning built-ins: ranks from 1 (rank, denseRank), the
// percentile rank of a score, positions of the first values in sorted
// order, equal-width buckets, equal-count cut points, numpy's digitize,
// pieces of a vector and runs of equal values.
#include <type_traits>

#include "krv/interrupt.h"
#include "lib/script_lib_statistics.h"
#include "runtime/builtin_table.h"
#include "vector/sort_kernels.h"

namespace krv {
namespace lib {
namespace stat {
namespace {

VectorSP intVector(INDEX n, int*& out) {
    VectorSP v = Util::createVector(DT_INT, n);
    out = static_cast<int*>(v->getDataArray());
    v->setNullFlag(true);
    return v;
}

// The positions of the elements (all, or the present ones) in stable sorted
// order; nulls are the least values. On the query workers (numbers by a
// radix sort of their bits), which a run that was interrupted stops.
template <class K, class IsNull>
std::vector<INDEX> orderOf(const std::vector<K>& keys, IsNull isNull, bool ascending, bool withNulls) {
    const INDEX n = static_cast<INDEX>(keys.size());
    std::vector<INDEX> order;
    if constexpr (std::is_arithmetic_v<K> && !std::is_same_v<K, int128>) {
        std::vector<K> present;
        std::vector<INDEX> at;
        const K* sorted = keys.data();
        if (!withNulls) {
            const BlockChecks checks;
            for (INDEX i = 0; i < n; ++i) {
                if (i % INTERRUPT_BLOCK == 0) checks.check();
                if (isNull(i)) continue;
                present.push_back(keys[i]);
                at.push_back(i);
            }
            sorted = present.data();
        }
        order.resize(withNulls ? keys.size() : present.size());
        vecimpl::stableOrder(sorted, static_cast<INDEX>(order.size()), ascending, order.data());
        if (!withNulls)
            for (INDEX& o : order) o = at[static_cast<size_t>(o)];
    } else {
        order.reserve(n);
        const BlockChecks checks;
        for (INDEX i = 0; i < n; ++i) {
            if (i % INTERRUPT_BLOCK == 0) checks.check();
            if (withNulls || !isNull(i)) order.push_back(i);
        }
        const INDEX m = static_cast<INDEX>(order.size());
        if (ascending)
            vecimpl::stableSort(order.data(), m, [&](INDEX a, INDEX b) { return keys[a] < keys[b]; });
        else
            vecimpl::stableSort(order.data(), m, [&](INDEX a, INDEX b) { return keys[b] < keys[a]; });
    }
    return order;
}

enum class Ties { Min, Max, First, Average, Dense };

// rank(X, [ascending=true], [groupNum], [ignoreNA=true],
// [tiesMethod="average"], [percent=false]): the rank of each element from 1,
// as pandas' Series.rank (and as the window, cumulative and row-wise ranks);
// ties as pandas' `method`; ignoreNA leaves nulls unranked (null), else they
// rank as the least values. groupNum splits the elements into that many
// groups of about equal size (0 .. groupNum - 1); percent gives rank / count.
ConstantSP rankOf(const char* function, const ConstantSP& x, bool ascending, long long groupNum, bool ignoreNA,
                  Ties ties, bool percent) {
    if (x && x->isScalar()) {
        if (x->isNull() && ignoreNA) return ties == Ties::Average ? doubleScalar(NULL_DOUBLE) : ConstantSP(new Int(NULL_INT));
        return ties == Ties::Average ? doubleScalar(1.0) : ConstantSP(new Int(1));
    }
    return withSortKeys(x, function, [&](const auto& keys, auto isNull) -> ConstantSP {
        const INDEX n = static_cast<INDEX>(keys.size());
        std::vector<INDEX> order = orderOf(keys, isNull, ascending, !ignoreNA);
        const INDEX m = static_cast<INDEX>(order.size());
        std::vector<double> rank(n, NULL_DOUBLE);
        auto same = [&](INDEX a, INDEX b) { return keys[a] == keys[b]; };  // nulls share one key
        INDEX dense = 0;
        InterruptBudget budget;
        for (INDEX i = 0; i < m;) {
            INDEX j = i + 1;
            while (j < m && same(order[i], order[j])) ++j;
            budget.spend(j - i);
            for (INDEX k = i; k < j; ++k) {
                double r;
                switch (ties) {
                    case Ties::Min: r = i; break;
                    case Ties::Max: r = j - 1; break;
                    case Ties::First: r = k; break;
                    case Ties::Average: r = (i + j - 1) / 2.0; break;
                    default: r = dense; break;
                }
                rank[order[k]] = r;
            }
            ++dense;
            i = j;
        }
        const double total = ties == Ties::Dense ? dense : m;
        if (percent) {
            double* o;
            VectorSP out = doubleVector(n, o);
            for (INDEX i = 0; i < n; ++i) o[i] = rank[i] == NULL_DOUBLE ? NULL_DOUBLE : (rank[i] + 1) / total;
            return out;
        }
        if (groupNum > 0) {
            int* o;
            VectorSP out = intVector(n, o);
            for (INDEX i = 0; i < n; ++i)
                o[i] = rank[i] == NULL_DOUBLE ? NULL_INT : static_cast<int>(std::floor(rank[i] * groupNum / total));
            return out;
        }
        if (ties == Ties::Average) {
            double* o;
            VectorSP out = doubleVector(n, o);
            for (INDEX i = 0; i < n; ++i) o[i] = rank[i] == NULL_DOUBLE ? NULL_DOUBLE : rank[i] + 1;
            return out;
        }
        int* o;
        VectorSP out = intVector(n, o);
        for (INDEX i = 0; i < n; ++i) o[i] = rank[i] == NULL_DOUBLE ? NULL_INT : static_cast<int>(rank[i]) + 1;
        return out;
    });
}

ConstantSP rankBody(Heap*, std::vector<ConstantSP>& args) {
    const char* function = "rank";
    bool ascending = boolArgument(args, 1, true, function, "order");
    long long groupNum = 0;
    if (args.size() > 2 && args[2] && !(args[2]->isScalar() && args[2]->getType() == DT_VOID)) {
        groupNum = integerArgument(args[2], function, "group count");
        if (groupNum < 1) fail(function, "the group count must be a positive integer.");
    }
    bool ignoreNA = boolArgument(args, 3, true, function, "ignoreNA flag");
    std::string tiesName = stringArgument(args, 4, "average", function, "ties method");
    Ties ties;
    if (tiesName == "min") ties = Ties::Min;
    else if (tiesName == "max") ties = Ties::Max;
    else if (tiesName == "first") ties = Ties::First;
    else if (tiesName == "average") ties = Ties::Average;
    else fail(function, "the ties method must be \"min\", \"max\", \"first\" or \"average\".");
    bool percent = boolArgument(args, 5, false, function, "percent flag");
    return rankOf(function, args[0], ascending, groupNum, ignoreNA, ties, percent);
}

// denseRank(X, [ascending=true], [ignoreNA=true], [percent=false]).
ConstantSP denseRankBody(Heap*, std::vector<ConstantSP>& args) {
    const char* function = "denseRank";
    bool ascending = boolArgument(args, 1, true, function, "order");
    bool ignoreNA = boolArgument(args, 2, true, function, "ignoreNA flag");
    bool percent = boolArgument(args, 3, false, function, "percent flag");
    return rankOf(function, args[0], ascending, 0, ignoreNA, Ties::Dense, percent);
}

// percentileRank(X, score, [method="excel"]): the percentage of the present
// values of X below a score. "rank", "weak", "strict" and "mean" as scipy's
// `percentileofscore(kind=...)`; "excel" as Excel's PERCENTRANK.INC (times
// 100): the score's position among the sorted values interpolated, over n -
// 1, null outside [min, max].
ConstantSP percentileRankBody(Heap*, std::vector<ConstantSP>& args) {
    const char* function = "percentileRank";
    Doubles x(args[0], function);
    std::string method = stringArgument(args, 2, "excel", function, "method");
    if (method != "excel" && method != "rank" && method != "weak" && method != "strict" && method != "mean")
        fail(function, "the method must be \"excel\", \"rank\", \"weak\", \"strict\" or \"mean\".");
    std::vector<double> v = presentValues(x);
    std::sort(v.begin(), v.end());
    const double n = static_cast<double>(v.size());
    auto one = [&](double score) -> double {
        if (score == NULL_DOUBLE || v.empty()) return NULL_DOUBLE;
        double below = std::lower_bound(v.begin(), v.end(), score) - v.begin();
        double atOrBelow = std::upper_bound(v.begin(), v.end(), score) - v.begin();
        if (method == "strict") return below / n * 100;
        if (method == "weak") return atOrBelow / n * 100;
        if (method == "mean") return (below + atOrBelow) / 2 / n * 100;
        if (method == "rank") {
            double equal = atOrBelow - below;
            return (below + (equal > 0 ? (equal + 1) / 2 : 0)) / n * 100;  // scipy: mean of the ranks of equals
        }
        if (score < v.front() || score > v.back()) return NULL_DOUBLE;
        if (v.size() == 1) return 100.0;
        if (atOrBelow > below) return below / (n - 1) * 100;
        // Between v[below - 1] and v[below].
        double lo = v[static_cast<size_t>(below) - 1], hi = v[static_cast<size_t>(below)];
        return ((below - 1) + (score - lo) / (hi - lo)) / (n - 1) * 100;
    };
    const ConstantSP& score = args[1];
    if (score && score->isScalar()) {
        if (!isNumeric(*score) && score->getType() != DT_VOID) fail(function, "the score must be numeric.");
        return doubleScalar(one(score->isNull() ? NULL_DOUBLE : score->getDouble()));
    }
    Doubles scores(score, function, "score");
    double* o;
    VectorSP out = doubleVector(scores.size(), o);
    for (INDEX i = 0; i < scores.size(); ++i) o[i] = one(scores[i]);
    return out;
}

// The first `top` positions of the keys in stable sorted order, kept in a
// heap of the best seen so far (its last-placed element on top).
template <class K>
ConstantSP topPositions(const K* keys, INDEX n, long long top, bool ascending) {
    const INDEX k = static_cast<INDEX>(std::min<long long>(top, n));
    auto before = [&](INDEX a, INDEX b) {
        if (keys[a] == keys[b]) return a < b;
        return ascending ? keys[a] < keys[b] : keys[b] < keys[a];
    };
    std::vector<INDEX> heap;
    heap.reserve(k);
    for (INDEX i = 0; i < n && k > 0; ++i) {
        if (static_cast<INDEX>(heap.size()) < k) {
            heap.push_back(i);
            std::push_heap(heap.begin(), heap.end(), before);
            continue;
        }
        // Later positions lose ties, so only a strictly better key enters.
        const K& worst = keys[heap.front()];
        if (ascending ? !(keys[i] < worst) : !(worst < keys[i])) continue;
        std::pop_heap(heap.begin(), heap.end(), before);
        heap.back() = i;
        std::push_heap(heap.begin(), heap.end(), before);
    }
    std::sort_heap(heap.begin(), heap.end(), before);
    int* o;
    VectorSP out = intVector(k, o);
    std::copy(heap.begin(), heap.end(), o);
    out->setNullFlag(false);
    return out;
}

// isortTop(X, top, [ascending=true]): the first `top` positions of
// isort(X, ascending) (ties keep their order; nulls are the least values).
ConstantSP isortTopBody(Heap*, std::vector<ConstantSP>& args) {
    const char* function = "isortTop";
    long long top = integerArgument(args[1], function, "count");
    if (top < 0) fail(function, "the count must not be negative.");
    bool ascending = boolArgument(args, 2, true, function, "order");
    const ConstantSP& x = args[0];
    if (x && x->getType() == DT_DOUBLE && (x->isVector() || x->isPair()) && !x->isMatrix() &&
        static_cast<const Vector&>(*x).getDataArray()) {
        return topPositions(static_cast<const double*>(static_cast<const Vector&>(*x).getDataArray()), x->size(), top,
                            ascending);
    }
    return withSortKeys(x, function, [&](const auto& keys, auto) -> ConstantSP {
        return topPositions(keys.data(), static_cast<INDEX>(keys.size()), top, ascending);
    });
}

// ---- buckets -----------------------------------------------------------------------------

struct BucketSpec {
    double lo, hi;
    long long count;
    bool outbound;
};

BucketSpec bucketSpec(std::vector<ConstantSP>& args, const char* function) {
    const ConstantSP& range = args[1];
    if (!range || !range->isPair() || !isNumeric(*range) || range->isNull(0) || range->isNull(1))
        fail(function, "the data range must be a pair of numbers (low:high).");
    BucketSpec s;
    s.lo = range->getDouble(0);
    s.hi = range->getDouble(1);
    if (!(s.hi > s.lo)) fail(function, "the data range must have its low end below its high end.");
    s.count = integerArgument(args[2], function, "bucket count");
    if (s.count < 1 || s.count > INT32_MAX - 2) fail(function, "the bucket count must be a positive integer.");
    s.outbound = boolArgument(args, 3, false, function, "includeOutbound flag");
    return s;
}

// The bucket of one value: buckets of equal width over [lo, hi); with
// outbound, 0 takes values below lo and count + 1 values at or above hi.
inline int bucketOf(const BucketSpec& s, double v) {
    if (v == NULL_DOUBLE) return NULL_INT;
    if (v < s.lo) return s.outbound ? 0 : NULL_INT;
    if (v >= s.hi) return s.outbound ? static_cast<int>(s.count + 1) : NULL_INT;
    long long b = static_cast<long long>(std::floor((v - s.lo) * s.count / (s.hi - s.lo)));
    if (b >= s.count) b = s.count - 1;
    return static_cast<int>(b + (s.outbound ? 1 : 0));
}

// bucket(X, low:high, count, [includeOutbound=false]).
ConstantSP bucketBody(Heap*, std::vector<ConstantSP>& args) {
    BucketSpec s = bucketSpec(args, "bucket");
    if (args[0] && args[0]->isScalar()) {
        if (!isNumeric(*args[0]) && args[0]->getType() != DT_VOID) fail("bucket", "the argument must be numeric.");
        return new Int(bucketOf(s, args[0]->isNull() ? NULL_DOUBLE : args[0]->getDouble()));
    }
    Doubles x(args[0], "bucket");
    int* o;
    VectorSP out = intVector(x.size(), o);
    const BlockChecks checks;
    for (INDEX from = 0, to = 0; from < x.size(); from = to) {
        to = checks.blockEnd(from, x.size());
        for (INDEX i = from; i < to; ++i) o[i] = bucketOf(s, x[i]);
    }
    return out;
}

// bucketCount(X, low:high, count, [includeOutbound=false]): the number of
// values in each bucket.
ConstantSP bucketCountBody(Heap*, std::vector<ConstantSP>& args) {
    BucketSpec s = bucketSpec(args, "bucketCount");
    Doubles x(args[0], "bucketCount");
    const INDEX buckets = static_cast<INDEX>(s.count + (s.outbound ? 2 : 0));
    int* o;
    VectorSP out = intVector(buckets, o);
    std::fill(o, o + buckets, 0);
    out->setNullFlag(false);
    const BlockChecks checks;
    for (INDEX from = 0, to = 0; from < x.size(); from = to) {
        to = checks.blockEnd(from, x.size());
        for (INDEX i = from; i < to; ++i) {
            int b = bucketOf(s, x[i]);
            if (b != NULL_INT) ++o[b];
        }
    }
    return out;
}

// cutPoints(X, binNum): binNum + 1 edges of bins holding about equal numbers
// of the present values, as pandas `qcut(x, binNum, retbins=True)[1]`.
ConstantSP cutPointsBody(Heap*, std::vector<ConstantSP>& args) {
    Doubles x(args[0], "cutPoints");
    long long bins = integerArgument(args[1], "cutPoints", "bin count");
    if (bins < 1 || bins > 1000000) fail("cutPoints", "the bin count must be a positive integer.");
    std::vector<double> v = presentValues(x);
    if (v.empty()) fail("cutPoints", "the argument has no values.");
    const size_t n = v.size();
    // The positions each edge reads, placed by one recursive selection:
    // select the middle position, then the positions on each side of it.
    std::vector<size_t> ks;
    for (long long i = 0; i <= bins; ++i) {
        double h = (n - 1) * (static_cast<double>(i) / bins);
        size_t lo = std::min(static_cast<size_t>(std::floor(h)), n - 1);
        ks.push_back(lo);
        if (lo + 1 < n && h != lo) ks.push_back(lo + 1);
    }
    std::sort(ks.begin(), ks.end());
    ks.erase(std::unique(ks.begin(), ks.end()), ks.end());
    struct Range {
        size_t begin, end, kFirst, kLast;  // values [begin, end), positions ks[kFirst, kLast)
    };
    std::vector<Range> stack{{0, n, 0, ks.size()}};
    const BlockChecks checks;
    while (!stack.empty()) {
        checks.check();  // a selection is one pass over its range
        Range r = stack.back();
        stack.pop_back();
        if (r.kFirst >= r.kLast) continue;
        size_t mid = (r.kFirst + r.kLast) / 2, k = ks[mid];
        std::nth_element(v.begin() + r.begin, v.begin() + k, v.begin() + r.end);
        stack.push_back({r.begin, k, r.kFirst, mid});
        stack.push_back({k + 1, r.end, mid + 1, r.kLast});
    }
    double* o;
    VectorSP out = doubleVector(static_cast<INDEX>(bins + 1), o);
    for (long long i = 0; i <= bins; ++i) {
        double h = (n - 1) * (static_cast<double>(i) / bins);
        size_t lo = std::min(static_cast<size_t>(std::floor(h)), n - 1);
        o[i] = h == lo || lo + 1 >= n ? v[lo] : v[lo] + (v[lo + 1] - v[lo]) * (h - lo);
    }
    return out;
}

// digitize(X, bins, [right=false]): for each value the index of its bin, as numpy.
ConstantSP digitizeBody(Heap*, std::vector<ConstantSP>& args) {
    const char* function = "digitize";
    Doubles bins(args[1], function, "bins");
    bool right = boolArgument(args, 2, false, function, "right flag");
    const INDEX nb = bins.size();
    bool increasing = true, decreasing = true;
    for (INDEX i = 0; i < nb; ++i) {
        if (bins[i] == NULL_DOUBLE) fail(function, "the bins must not hold nulls.");
        if (i > 0) {
            increasing = increasing && bins[i] >= bins[i - 1];
            decreasing = decreasing && bins[i] <= bins[i - 1];
        }
    }
    if (!increasing && !decreasing) fail(function, "the bins must be monotonically increasing or decreasing.");
    const double* b = bins.data();
    auto one = [&](double v) -> int {
        if (v == NULL_DOUBLE) return NULL_INT;
        if (increasing) {
            return static_cast<int>(right ? std::lower_bound(b, b + nb, v) - b : std::upper_bound(b, b + nb, v) - b);
        }
        // Decreasing bins: numpy counts from the end.
        auto greater = [](double a, double c) { return a > c; };
        return static_cast<int>(right ? std::upper_bound(b, b + nb, v, greater) - b
                                      : std::lower_bound(b, b + nb, v, greater) - b);
    };
    if (args[0] && args[0]->isScalar()) {
        Doubles x(args[0], function);
        return new Int(one(x[0]));
    }
    Doubles x(args[0], function);
    int* o;
    VectorSP out = intVector(x.size(), o);
    // A value's bin is a binary search over the bins: a block of values
    // takes some milliseconds against a million bins.
    const BlockChecks checks;
    for (INDEX from = 0, to = 0; from < x.size(); from = to) {
        to = checks.blockEnd(from, x.size(), static_cast<INDEX>(INTERRUPT_BLOCK / 4));
        for (INDEX i = from; i < to; ++i) o[i] = one(x[i]);
    }
    return out;
}

// segment(X, [segmentOffset=true]): runs of equal consecutive values (nulls
// equal to each other); each element gets the position where its run
// starts, or with segmentOffset false the run's number from 0.
template <class K>
ConstantSP segments(const K* keys, INDEX n, bool offset) {
    int* o;
    VectorSP out = intVector(n, o);
    out->setNullFlag(false);
    if (n == 0) return out;
    int start = 0, number = 0;
    o[0] = 0;
    for (INDEX i = 1; i < n; ++i) {
        const bool changed = !(keys[i] == keys[i - 1]);  // nulls share one key
        start = changed ? i : start;
        number += changed;
        o[i] = offset ? start : number;
    }
    return out;
}

ConstantSP segmentBody(Heap*, std::vector<ConstantSP>& args) {
    bool offset = boolArgument(args, 1, true, "segment", "segmentOffset flag");
    const ConstantSP& x = args[0];
    if (x && x->getType() == DT_DOUBLE && (x->isVector() || x->isPair()) && !x->isMatrix() &&
        static_cast<const Vector&>(*x).getDataArray()) {
        return segments(static_cast<const double*>(static_cast<const Vector&>(*x).getDataArray()), x->size(), offset);
    }
    return withSortKeys(x, "segment", [&](const auto& keys, auto) -> ConstantSP {
        return segments(keys.data(), static_cast<INDEX>(keys.size()), offset);
    });
}

// cut(X, size) splits X into pieces of `size` elements (the last may be
// shorter); cut(X, positions) splits it where each piece starts, as numpy
// `np.split(x, positions)` without an empty first piece. A tuple of pieces.
ConstantSP cutBody(Heap*, std::vector<ConstantSP>& args) {
    const char* function = "cut";
    const ConstantSP& x = args[0];
    if (!x || !(x->isVector() || x->isPair()) || x->isMatrix()) fail(function, "the first argument must be a vector.");
    const INDEX n = x->size();
    std::vector<INDEX> starts;
    const ConstantSP& by = args[1];
    if (by && by->isScalar()) {
        long long size = integerArgument(by, function, "size");
        if (size < 1) fail(function, "the size must be a positive integer.");
        for (long long s = 0; s < n; s += size) starts.push_back(static_cast<INDEX>(s));
    } else {
        if (!by || !(by->isVector() || by->isPair()) || by->getCategory() != INTEGRAL)
            fail(function, "the second argument must be a size or a vector of positions.");
        for (INDEX i = 0; i < by->size(); ++i) {
            long long p = by->getLong(i);
            if (by->isNull(i) || p < 0 || p > n || (!starts.empty() && p < starts.back()))
                fail(function, "the positions must be ascending and within the vector.");
            if (starts.empty() && p != 0) starts.push_back(0);
            starts.push_back(static_cast<INDEX>(p));
        }
        if (starts.empty()) starts.push_back(0);
    }
    VectorSP out = Util::createVector(DT_ANY, 0, static_cast<INDEX>(starts.size()));
    for (size_t i = 0; i < starts.size(); ++i) {
        INDEX end = i + 1 < starts.size() ? starts[i + 1] : n;
        out->append(x->get(ConstantSP(Util::createIndexVector(starts[i], end - starts[i]))));
    }
    return out;
}

const bool registeredRank = [] {
    const BuiltinEntry entries[] = {
        {"rank", &rankBody, 1, 6},                  // as pandas `Series.rank(method=tiesMethod)`
        {"denseRank", &denseRankBody, 1, 4},        // as pandas `Series.rank(method="dense")`
        {"isortTop", &isortTopBody, 2, 3},          // as numpy `np.argsort(x, kind="stable")[:top]`
        {"bucket", &bucketBody, 3, 4},              // equal-width buckets of [low, high), as numpy `np.floor`
        {"bucketCount", &bucketCountBody, 3, 4},    // the number of values in each bucket of `bucket`
        {"cutPoints", &cutPointsBody, 2, 2},        // as pandas `qcut(x, binNum, retbins=True)[1]`
        {"digitize", &digitizeBody, 2, 3},          // as numpy `np.digitize(x, bins, right)`
        {"segment", &segmentBody, 1, 2},            // as pandas `(s != s.shift()).cumsum() - 1` (or run start)
        {"cut", &cutBody, 2, 2},                    // as numpy `np.split(x, positions)`
    };
    const BuiltinEntry aggregates[] = {
        {"percentileRank", &percentileRankBody, 2, 3},  // as scipy `stats.percentileofscore(x, score, kind)`
    };
    registerBuiltins(entries);
    return registerBuiltins(aggregates, true);
}();

}  // namespace
}  // namespace stat
}  // namespace lib
}  // namespace krv
