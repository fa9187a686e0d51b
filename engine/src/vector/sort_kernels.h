// Stable sorts of long runs on the query worker pool. By comparison: the
// run is cut into parts sorted at once, then merged pairwise, each merge
// cut at the places where the merged output is split evenly (found by
// binary search), so every round keeps every worker busy. Numeric keys: a
// radix sort of their bits, each pass counted and moved by parts at once.
// A stable sort has one answer, so the result is the one a single thread's
// std::stable_sort gives. A run that was interrupted (krv/interrupt.h) stops
// a sort between blocks of its passes; a sort writes only its working
// storage and its output.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/block_cache.h"
#include "krv/interrupt.h"
#include "krv/types.h"
#include "runtime/worker_pool.h"
#include "vector/sort_kernels_radix.h"

namespace krv {
namespace vecimpl {

// How many of the first k elements of the stable merge of a[0, na) and
// b[0, nb) come from a (ties: a first).
template <class E, class Less>
INDEX mergeSplit(const E* a, INDEX na, const E* b, INDEX nb, INDEX k, Less& less) {
    INDEX lo = std::max<INDEX>(0, k - nb), hi = std::min(k, na);
    while (lo < hi) {
        const INDEX i = lo + (hi - lo) / 2;
        const INDEX j = k - i;
        // b[j - 1] must come before a[i]: else more of a is taken.
        if (i < na && j > 0 && !less(b[j - 1], a[i])) {
            lo = i + 1;
        } else {
            hi = i;
        }
    }
    return lo;
}

// Elements a stable sort by comparison sorts or merges at a time: a run
// that was interrupted (krv/interrupt.h) stops the sort between such
// pieces, on one worker too (within about a second for strings).
constexpr INDEX SORT_PIECE = 1 << 20;

// `less` counting its calls into `budget`: positions are compared through
// keys read at random (several columns, texts), a piece of them sorted in
// seconds, so an interrupted run stops after some thousands of comparisons.
// A piece of values compared in place takes a fraction of a second (a
// million texts), and is not slowed by the count. The standard algorithms
// copy their comparison at every level; the copies share the one budget of
// their task.
template <class E, class Less>
auto countedLess(Less& less, InterruptBudget& budget) {
    return [&less, &budget](const E& a, const E& b) {
        if constexpr (std::is_same<E, INDEX>::value) budget.spend(1);
        return less(a, b);
    };
}

// Sorts data[0, n) stably by `less` (a strict weak order), on the pool when
// n is long enough; `less` is called from several threads at once.
template <class E, class Less>
void stableSort(E* data, INDEX n, Less less) {
    static_assert(std::is_trivially_copyable<E>::value, "sorted elements are moved as bytes");
    const bool parallel = pool::parallel(n);
    if (!parallel && n <= SORT_PIECE) {
        checkInterrupt();
        InterruptBudget budget;
        std::stable_sort(data, data + n, countedLess<E>(less, budget));
        return;
    }
    // Parts: a power of two, about two per worker, none longer than a piece.
    INDEX parts = 1;
    while ((parallel && parts < 2 * pool::workerCount() && n / (parts * 2) >= pool::MORSEL) || n / parts > SORT_PIECE)
        parts *= 2;
    std::vector<INDEX> bounds(static_cast<size_t>(parts) + 1);
    for (INDEX p = 0; p <= parts; ++p) bounds[p] = pool::partStart(n, parts, p, 1);
    pool::parallelFor(parts, [&](INDEX p) {
        checkInterrupt();
        InterruptBudget budget;
        std::stable_sort(data + bounds[p], data + bounds[p + 1], countedLess<E>(less, budget));
    });
    Scratch<E> buffer(static_cast<size_t>(n));
    E* from = data;
    E* to = buffer.data();
    const INDEX pieces = parallel ? 2 * pool::workerCount() : 1;
    for (INDEX width = 1; width < parts; width *= 2) {
        // Runs [bounds[p], bounds[p + width]) and [bounds[p + width], bounds[p + 2 width]) merged,
        // each output cut into pieces merged apart.
        const INDEX pairs = parts / (2 * width);
        const INDEX per = std::max<INDEX>({1, pieces / pairs, (n / pairs + SORT_PIECE - 1) / SORT_PIECE});
        pool::parallelFor(pairs * per, [&](INDEX t) {
            checkInterrupt();
            InterruptBudget budget;
            const INDEX pair = t / per, piece = t % per;
            const INDEX start = bounds[pair * 2 * width], mid = bounds[pair * 2 * width + width],
                        end = bounds[pair * 2 * width + 2 * width];
            const E* a = from + start;
            const E* b = from + mid;
            const INDEX na = mid - start, nb = end - mid, total = na + nb;
            const INDEX k0 = static_cast<INDEX>(static_cast<long long>(total) * piece / per);
            const INDEX k1 = static_cast<INDEX>(static_cast<long long>(total) * (piece + 1) / per);
            const INDEX i0 = mergeSplit(a, na, b, nb, k0, less), i1 = mergeSplit(a, na, b, nb, k1, less);
            std::merge(a + i0, a + i1, b + (k0 - i0), b + (k1 - i1), to + start + k0, countedLess<E>(less, budget));
        });
        std::swap(from, to);
    }
    if (from != data) {
        pool::forMorselsChecked(n, [&](INDEX s, INDEX e) { std::copy(from + s, from + e, data + s); });
    }
}

// Ranges that selectNth leaves to std::nth_element.
constexpr INDEX SELECT_PIECE = 1 << 16;

// std::nth_element(first, nth, last, less) whose run an interrupt stops:
// long ranges are narrowed by partitions around the median of three (its
// scans counted, the interrupt checked every block of them) until the range
// holding nth is short; after 2 log2(n) rounds (pivots an input defeats) the
// rest is std::nth_element's too. The elements end as std::nth_element leaves
// them: *nth in its sorted place, none after it less, none before it greater.
template <class T, class Less = std::less<>>
void selectNth(T* first, T* nth, T* last, Less less = Less()) {
    if (nth >= last) return;
    InterruptBudget budget;
    int rounds = 0;
    for (INDEX n = static_cast<INDEX>(last - first); n > 1; n /= 2) rounds += 2;
    while (last - first > SELECT_PIECE && rounds-- > 0) {
        T* mid = first + (last - first) / 2;
        // *first <= *mid <= *(last - 1): the scans' sentinels.
        if (less(*mid, *first)) std::iter_swap(mid, first);
        if (less(*(last - 1), *mid)) {
            std::iter_swap(last - 1, mid);
            if (less(*mid, *first)) std::iter_swap(mid, first);
        }
        const T pivot = *mid;
        T* i = first;
        T* j = last - 1;
        while (true) {
            T* const fromI = i;
            T* const fromJ = j;
            do ++i;
            while (less(*i, pivot));
            do --j;
            while (less(pivot, *j));
            budget.spend(static_cast<long long>((i - fromI) + (fromJ - j)));
            if (i >= j) break;
            std::iter_swap(i, j);
        }
        // [first, i) holds no element greater than the pivot, [j + 1, last)
        // none less; with i == j, *i is the pivot's equal.
        if (nth < i) {
            last = i;
        } else if (i == j && nth == i) {
            return;
        } else {
            first = i == j ? i + 1 : i;
        }
    }
    budget.spend(static_cast<long long>(last - first));
    std::nth_element(first, nth, last, less);
}

// Bits of a key whose unsigned order is the key's order: the sign bit
// flipped for integers; for doubles all bits flipped below zero and the
// sign bit above, -0.0 read as 0.0 (they are equal). A NaN has no place
// in that order (hasOrder). Without branches, so that a pass over the
// keys runs on vector units.
inline uint64_t orderedKey(long long v) { return static_cast<uint64_t>(v) ^ (uint64_t(1) << 63); }
inline uint64_t orderedKey(int v) { return orderedKey(static_cast<long long>(v)); }
inline uint64_t orderedKey(double v) {
    uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    u = v == 0 ? 0 : u;
    const uint64_t negative = static_cast<uint64_t>(static_cast<int64_t>(u) >> 63);
    return u ^ (negative | (uint64_t(1) << 63));
}
inline bool hasOrder(long long) { return true; }
inline bool hasOrder(int) { return true; }
inline bool hasOrder(double v) { return v == v; }
inline bool isNegativeZero(double v) {
    uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    return u == (uint64_t(1) << 63);
}
inline bool isNegativeZero(long long) { return false; }
inline bool isNegativeZero(int) { return false; }

// Keys from which a radix sort pays.
constexpr INDEX RADIX_MIN = 1 << 12;

// What a radix sort needs to know of its keys before it starts: whether
// every key has ordered bits (no NaN), the bits in which they differ, and
// whether a -0.0 is among them.
struct KeyScan {
    bool ordered = true;
    bool negativeZero = false;
    uint64_t differ = 0;
    uint64_t common = 0;  // bits every key has
    // The keys as they come: never falling, never rising, always falling.
    bool rising = true, falling = true, strictlyFalling = true;
};

// Scans keys[0, n) by parts on the pool; key(k) gives a key's bits as
// sorted. With `counts`, the pass also counts the top digit of a radix sort
// by part, for the top digit of the first few keys (right, for keys spread
// alike over the input, and saving the sort's counting pass over memory).
template <class K, class Key>
KeyScan scanKeys(const K* keys, INDEX n, Key&& key, RadixCounts* counts = nullptr) {
    struct Part {
        uint64_t any = 0, all = ~uint64_t(0), first = 0, last = 0;
        bool ordered = true, negativeZero = false, up = false, down = false, flat = false;
    };
    const INDEX parts = radixParts(n);
    int top = -1;
    if (counts) {
        uint64_t any = 0, all = ~uint64_t(0);
        for (INDEX i = 0, e = std::min<INDEX>(n, RADIX_MIN); i < e; ++i) {
            any |= key(keys[i]);
            all &= key(keys[i]);
        }
        if (any != all) top = radixTop(any ^ all);
        counts->top = top;
        counts->counts.clear();
        if (top >= 0) counts->counts.assign(static_cast<size_t>(parts) * RADIX_BUCKETS, 0);
    }
    std::vector<Part> part(static_cast<size_t>(parts));
    auto scanPart = [&](INDEX p, auto counting) {
        const INDEX from = radixPartStart(n, parts, p), to = radixPartStart(n, parts, p + 1);
        if (from >= to) return;
        INDEX* c = counting ? &counts->counts[static_cast<size_t>(p) * RADIX_BUCKETS] : nullptr;
        uint64_t any = 0, all = ~uint64_t(0);
        bool unordered = false, negativeZero = false, up = false, down = false, flat = false;
        const uint64_t first = key(keys[from]);
        uint64_t prev = first;
        const BlockChecks checks;
        for (INDEX s = from, e = s; s < to; s = e) {
            e = checks.blockEnd(s, to);
            for (INDEX i = s; i < e; ++i) {
                const uint64_t bits = key(keys[i]);
                any |= bits;
                all &= bits;
                unordered |= !hasOrder(keys[i]);
                negativeZero |= isNegativeZero(keys[i]);
                up |= bits > prev;
                down |= bits < prev;
                flat |= (bits == prev) & (i != from);
                prev = bits;
                if (counting) ++c[(bits >> top) & (RADIX_BUCKETS - 1)];
            }
        }
        Part& r = part[static_cast<size_t>(p)];
        r.any = any;
        r.all = all;
        r.first = first;
        r.last = prev;
        r.ordered = !unordered;
        r.negativeZero = negativeZero;
        r.up = up;
        r.down = down;
        r.flat = flat;
    };
    pool::parallelFor(parts, [&](INDEX p) {
        if (top >= 0) {
            scanPart(p, std::true_type());
        } else {
            scanPart(p, std::false_type());
        }
    });
    KeyScan scan;
    uint64_t any = 0, all = ~uint64_t(0);
    const Part* before = nullptr;
    for (INDEX p = 0; p < parts; ++p) {
        if (radixPartStart(n, parts, p) >= radixPartStart(n, parts, p + 1)) continue;
        const Part& r = part[static_cast<size_t>(p)];
        scan.ordered &= r.ordered;
        scan.negativeZero |= r.negativeZero;
        any |= r.any;
        all &= r.all;
        scan.rising &= !r.down && (!before || before->last <= r.first);
        scan.falling &= !r.up && (!before || before->last >= r.first);
        scan.strictlyFalling &= !r.up && !r.flat && (!before || before->last > r.first);
        before = &r;
    }
    scan.differ = any ^ all;
    scan.common = all;
    return scan;
}

// The stable order of n keys (ascending, or descending with equal keys in
// row order), into order[0, n): long runs by a radix sort of the keys'
// bits (the same order), others (and doubles with a NaN) by comparison.
template <class K>
void stableOrder(const K* keys, INDEX n, bool ascending, INDEX* order) {
    if (n >= RADIX_MIN) {
        RadixCounts counts;
        const uint64_t flip = ascending ? 0 : ~uint64_t(0);
        auto key = [flip](K v) { return orderedKey(v) ^ flip; };
        const KeyScan scan = scanKeys(keys, n, key, &counts);
        if (scan.ordered && (scan.rising || scan.strictlyFalling)) {
            // In order already, or in the reverse order with no equal keys.
            const bool rising = scan.rising;
            pool::forMorselsChecked(n, [&](INDEX s, INDEX e) {
                for (INDEX i = s; i < e; ++i) order[i] = rising ? i : n - 1 - i;
            });
            return;
        }
        if (scan.ordered) {
            // Working storage from the thread's cache of freed blocks: sorting
            // again maps and zeroes no fresh pages (a fifth of a sort of 10M
            // doubles on one thread went to that); fresh pages are first
            // touched by the tasks that fill them, on every worker at once.
            // The keys' bits are made as the passes read them.
            Scratch<KeyRow> rows(static_cast<size_t>(n)), tmp(static_cast<size_t>(n));
            radixSortFrom(
                n, [&](INDEX i) { return KeyRow{key(keys[i]), i}; }, rows.data(), tmp.data(), scan.differ,
                [order](const KeyRow* run, INDEX at, INDEX len) {
                    for (INDEX i = 0; i < len; ++i) order[at + i] = run[i].row;
                },
                &counts);
            return;
        }
    }
    pool::forMorselsChecked(n, [&](INDEX s, INDEX e) {
        for (INDEX i = s; i < e; ++i) order[i] = i;
    });
    if (ascending) {
        stableSort(order, n, [&](INDEX a, INDEX b) { return keys[a] < keys[b]; });
    } else {
        stableSort(order, n, [&](INDEX a, INDEX b) { return keys[b] < keys[a]; });
    }
}

// Ranks at most this many apart are put in order by counting them.
constexpr int RANK_COUNTING_MAX = 1 << 16;

// The stable order of n ranks (values in [0, RANK_COUNTING_MAX), ascending,
// or descending with equal ranks in row order) into order[0, n), as
// stableOrder gives it, by a counting sort: each part of the rows counts
// its ranks, the counts give each (rank, part) the place its rows start,
// and each part writes its rows there in row order. False (order
// untouched) when a rank lies outside that range.
inline bool stableOrderOfRanks(const int* ranks, INDEX n, bool ascending, INDEX* order) {
    const INDEX parts = radixParts(n);
    std::vector<int> top(static_cast<size_t>(parts), -1);
    std::vector<char> outside(static_cast<size_t>(parts), 0);
    pool::parallelFor(parts, [&](INDEX p) {
        const INDEX from = radixPartStart(n, parts, p), to = radixPartStart(n, parts, p + 1);
        int high = -1;
        bool bad = false;
        const BlockChecks checks;
        for (INDEX s = from, e = s; s < to; s = e) {
            e = checks.blockEnd(s, to);
            for (INDEX i = s; i < e; ++i) {
                high = std::max(high, ranks[i]);
                bad |= ranks[i] < 0;
            }
        }
        top[static_cast<size_t>(p)] = high;
        outside[static_cast<size_t>(p)] = bad || high >= RANK_COUNTING_MAX;
    });
    int high = -1;
    for (INDEX p = 0; p < parts; ++p) {
        if (outside[static_cast<size_t>(p)]) return false;
        high = std::max(high, top[static_cast<size_t>(p)]);
    }
    const size_t buckets = static_cast<size_t>(high) + 1;
    if (static_cast<long long>(buckets) * parts > 4LL * n + RANK_COUNTING_MAX) return false;
    // at[p * buckets + r]: where part p's next row of rank r goes.
    std::vector<INDEX> at(buckets * static_cast<size_t>(parts), 0);
    pool::parallelFor(parts, [&](INDEX p) {
        INDEX* c = at.data() + static_cast<size_t>(p) * buckets;
        const BlockChecks checks;
        const INDEX to = radixPartStart(n, parts, p + 1);
        for (INDEX s = radixPartStart(n, parts, p), e = s; s < to; s = e) {
            e = checks.blockEnd(s, to);
            for (INDEX i = s; i < e; ++i) ++c[ranks[i]];
        }
    });
    INDEX start = 0;
    for (size_t k = 0; k < buckets; ++k) {
        const size_t r = ascending ? k : buckets - 1 - k;
        for (INDEX p = 0; p < parts; ++p) {
            INDEX& c = at[static_cast<size_t>(p) * buckets + r];
            const INDEX count = c;
            c = start;
            start += count;
        }
    }
    pool::parallelFor(parts, [&](INDEX p) {
        INDEX* c = at.data() + static_cast<size_t>(p) * buckets;
        const BlockChecks checks;
        const INDEX to = radixPartStart(n, parts, p + 1);
        for (INDEX s = radixPartStart(n, parts, p), e = s; s < to; s = e) {
            e = checks.blockEnd(s, to);
            for (INDEX i = s; i < e; ++i) order[c[ranks[i]]++] = i;
        }
    });
    return true;
}

// Units whose unsigned order is the order of the values sorted by value:
// 32 bits for INT (half the memory a sort moves), 64 for the others.
inline uint32_t valueUnit(int v) { return static_cast<uint32_t>(v) ^ (uint32_t(1) << 31); }
inline uint64_t valueUnit(long long v) { return orderedKey(v); }
inline uint64_t valueUnit(double v) { return orderedKey(v); }
inline int unitValue(uint32_t u, int*) { return static_cast<int>(u ^ (uint32_t(1) << 31)); }
inline long long unitValue(uint64_t u, long long*) { return static_cast<long long>(u ^ (uint64_t(1) << 63)); }
inline double unitValue(uint64_t u, double*) {
    const uint64_t positive = static_cast<uint64_t>(static_cast<int64_t>(u) >> 63);
    u ^= ~positive | (uint64_t(1) << 63);
    double v;
    std::memcpy(&v, &u, sizeof v);
    return v;
}

// Sorts the values in[0, n) into out[0, n) (ascending, or descending):
// what the stable order of the values (stableOrder) gathers, without
// the rows. Values are equal only when the same, but for 0.0 and -0.0:
// those keep their order in the input. The values' units are sorted by a
// radix sort, made as its first pass reads the values. False (out
// unwritten) for fewer than RADIX_MIN values or a NaN among them: the
// caller sorts by the order then. `out` may not be `in`.
template <class T>
bool sortValues(const T* in, INDEX n, bool ascending, T* out) {
    if (n < RADIX_MIN) return false;
    using U = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
    const U flip = ascending ? U(0) : static_cast<U>(~U(0));
    auto unit = [flip](T v) { return static_cast<U>(valueUnit(v) ^ flip); };
    RadixCounts counts;
    const KeyScan scan = scanKeys(in, n, [&](T v) { return static_cast<uint64_t>(unit(v)); }, &counts);
    if (!scan.ordered) return false;
    const int top = scan.differ != 0 ? radixTop(scan.differ) : 0;
    const uint64_t below = (uint64_t(1) << top) - 1;
    if (scan.rising || scan.falling) {
        // In order already (or in the reverse order): copied (or reversed).
        const bool rising = scan.rising;
        pool::forMorselsChecked(n, [&](INDEX s, INDEX e) {
            if (rising) {
                std::copy(in + s, in + e, out + s);
            } else {
                for (INDEX i = s; i < e; ++i) out[i] = in[n - 1 - i];
            }
        });
        if (rising) return true;
    } else if (counts.top == top && (scan.differ & below) == 0) {
        // Every key is told apart by its top digit alone (few distinct
        // values): the sorted values are a run of each digit's value, as
        // long as its count, written without moving the values.
        std::vector<INDEX> starts(RADIX_BUCKETS + 1, 0);
        const size_t parts = counts.counts.size() / RADIX_BUCKETS;
        for (int v = 0; v < RADIX_BUCKETS; ++v) {
            INDEX c = 0;
            for (size_t p = 0; p < parts; ++p) c += counts.counts[p * RADIX_BUCKETS + static_cast<size_t>(v)];
            starts[static_cast<size_t>(v) + 1] = starts[static_cast<size_t>(v)] + c;
        }
        const uint64_t rest = scan.common & ~(uint64_t(RADIX_BUCKETS - 1) << top);
        pool::forMorselsChecked(n, [&](INDEX s, INDEX e) {
            size_t v = static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), s) - starts.begin()) - 1;
            for (INDEX i = s; i < e;) {
                const T value = unitValue(static_cast<U>(static_cast<U>(rest | (uint64_t(v) << top)) ^ flip), (T*)nullptr);
                const INDEX end = std::min(e, starts[v + 1]);
                std::fill(out + i, out + end, value);
                i = end;
                ++v;
            }
        });
    } else {
        Scratch<U> units(static_cast<size_t>(n)), tmp(static_cast<size_t>(n));
        radixSortFrom(
            n, [&](INDEX i) { return unit(in[i]); }, units.data(), tmp.data(), scan.differ,
            [out, flip](const U* run, INDEX at, INDEX len) {
                for (INDEX i = 0; i < len; ++i) out[at + i] = unitValue(static_cast<U>(run[i] ^ flip), (T*)nullptr);
            },
            &counts);
    }
    if (scan.negativeZero) {
        // The zeros, all 0.0 now, are one run: given their signs in input order.
        const T zero = 0;
        const T* first = ascending ? std::lower_bound(out, out + n, zero)
                                   : std::lower_bound(out, out + n, zero, [](T a, T b) { return b < a; });
        INDEX at = static_cast<INDEX>(first - out);
        const BlockChecks checks;
        for (INDEX s = 0, e = 0; s < n; s = e) {
            e = checks.blockEnd(s, n);
            for (INDEX i = s; i < e; ++i)
                if (in[i] == 0) out[at++] = in[i];
        }
    }
    return true;
}

}  // namespace vecimpl
}  // namespace krv
