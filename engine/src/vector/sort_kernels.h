// Stable sorts of long runs on the query worker pool. By comparison: the
// run is cut into parts sorted at once, then merged pairwise, each merge
// cut at the places where the merged output is split evenly (found by
// binary search), so every round keeps every worker busy. Numeric keys: a
// radix sort of their bits, each pass counted and moved by parts at once.
// A stable sort has one answer, so the result is the one a single thread's
// std::stable_sort gives.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "core/block_cache.h"
#include "krv/types.h"
#include "runtime/worker_pool.h"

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

// Sorts data[0, n) stably by `less` (a strict weak order), on the pool when
// n is long enough; `less` is called from several threads at once.
template <class E, class Less>
void stableSort(E* data, INDEX n, Less less) {
    if (!pool::parallel(n)) {
        std::stable_sort(data, data + n, less);
        return;
    }
    // Parts: a power of two, about two per worker.
    INDEX parts = 1;
    while (parts < 2 * pool::workerCount() && n / (parts * 2) >= pool::MORSEL) parts *= 2;
    std::vector<INDEX> bounds(static_cast<size_t>(parts) + 1);
    for (INDEX p = 0; p <= parts; ++p) bounds[p] = pool::partStart(n, parts, p, 1);
    pool::parallelFor(parts, [&](INDEX p) { std::stable_sort(data + bounds[p], data + bounds[p + 1], less); });
    std::vector<E> buffer(static_cast<size_t>(n));
    E* from = data;
    E* to = buffer.data();
    const INDEX pieces = 2 * pool::workerCount();
    for (INDEX width = 1; width < parts; width *= 2) {
        // Runs [bounds[p], bounds[p + width]) and [bounds[p + width], bounds[p + 2 width]) merged,
        // each output cut into pieces merged apart.
        const INDEX pairs = parts / (2 * width);
        const INDEX per = std::max<INDEX>(1, pieces / pairs);
        pool::parallelFor(pairs * per, [&](INDEX t) {
            const INDEX pair = t / per, piece = t % per;
            const INDEX start = bounds[pair * 2 * width], mid = bounds[pair * 2 * width + width],
                        end = bounds[pair * 2 * width + 2 * width];
            const E* a = from + start;
            const E* b = from + mid;
            const INDEX na = mid - start, nb = end - mid, total = na + nb;
            const INDEX k0 = static_cast<INDEX>(static_cast<long long>(total) * piece / per);
            const INDEX k1 = static_cast<INDEX>(static_cast<long long>(total) * (piece + 1) / per);
            const INDEX i0 = mergeSplit(a, na, b, nb, k0, less), i1 = mergeSplit(a, na, b, nb, k1, less);
            std::merge(a + i0, a + i1, b + (k0 - i0), b + (k1 - i1), to + start + k0, less);
        });
        std::swap(from, to);
    }
    if (from != data) {
        pool::forMorsels(n, [&](INDEX s, INDEX e) { std::copy(from + s, from + e, data + s); });
    }
}

// A key and its row, sorted by the key's bits.
struct KeyRow {
    uint64_t key;
    INDEX row;
};

// Digits of a radix sort: 11 bits, so 64-bit keys take at most 6 passes.
constexpr int RADIX_BITS = 11;
constexpr int RADIX_BUCKETS = 1 << RADIX_BITS;

// Keys from which a radix sort splits its passes over the workers (the
// work per key is some thirty times an element-wise operation's: 1.69x
// on 8 workers at 2^16 keys where `a + b * 2` gained nothing).
constexpr INDEX RADIX_PARALLEL_MIN = 1 << 16;

// Runs sorted by insertion: shorter than the fewest counters a digit's
// pass fills and adds up.
constexpr INDEX RADIX_SHORT_RUN = 48;

// Sorts a[from, to) stably by key, least significant digit first, using
// tmp[from, to); the result is in a. One thread. The bits in which the
// run's keys differ are cut into as few digits of at most 11 bits (and no
// more values than the run has keys) as cover them, of equal width.
inline void radixSortRun(KeyRow* a, KeyRow* tmp, INDEX from, INDEX to) {
    if (to - from <= RADIX_SHORT_RUN) {
        // A few keys: inserted in turn, each after the equal keys before it.
        for (INDEX i = from + 1; i < to; ++i) {
            const KeyRow x = a[i];
            INDEX j = i;
            for (; j > from && a[j - 1].key > x.key; --j) a[j] = a[j - 1];
            a[j] = x;
        }
        return;
    }
    uint64_t any = 0, all = ~uint64_t(0);
    for (INDEX i = from; i < to; ++i) {
        any |= a[i].key;
        all &= a[i].key;
    }
    const uint64_t differ = any ^ all;
    if (differ == 0) return;
    const int low = __builtin_ctzll(differ), high = 63 - __builtin_clzll(differ);
    const int width = high - low + 1;
    // Digits of at most 11 bits and no more counters than keys (from 64).
    const int most = std::max(6, std::min(RADIX_BITS, 63 - __builtin_clzll(static_cast<uint64_t>(to - from))));
    const int passes = (width + most - 1) / most;
    const int bits = (width + passes - 1) / passes;
    const uint64_t digit = (uint64_t(1) << bits) - 1;
    INDEX counts[RADIX_BUCKETS];
    KeyRow* src = a;
    KeyRow* dst = tmp;
    for (int shift = low; shift <= high; shift += bits) {
        std::fill(counts, counts + (digit + 1), 0);
        for (INDEX i = from; i < to; ++i) ++counts[(src[i].key >> shift) & digit];
        INDEX at = from;
        for (uint64_t v = 0; v <= digit; ++v) {
            const INDEX k = counts[v];
            counts[v] = at;
            at += k;
        }
        for (INDEX i = from; i < to; ++i) dst[counts[(src[i].key >> shift) & digit]++] = src[i];
        std::swap(src, dst);
    }
    if (src != a) std::copy(src + from, src + to, a + from);
}

// Keys that one thread sorts by their digits in turn: a run and its
// scratch stay within a core's cache (16 bytes a key).
constexpr INDEX RADIX_IN_CACHE = 1 << 14;

// Sorts a[0, n) stably by key, using tmp[0, n); the result is in a. One
// pass by the most significant digit in which the keys differ
// (each part counted and moved at once, every part writing its rows after
// those of the parts before it, so equal digits keep their order), then
// each of its buckets, a few hundred kilobytes for evenly spread keys,
// sorted by the lower digits in cache by one thread, buckets spread over
// the workers. A bucket of more (keys bunched in a digit) is sorted the
// same way again (its top digit then the next one).
// Short runs: least significant digit first, one pass per digit in which
// the keys differ. Every pass of a long run over memory (the order before)
// took `sort` of 10M doubles on one thread 870 ms, the bucket passes in
// cache 360 ms (bench_query, same machine and load).
inline void radixSort(KeyRow* a, KeyRow* tmp, INDEX n) {
    INDEX parts = 1;
    if (n >= RADIX_PARALLEL_MIN && pool::workerCount() > 1) parts = std::min<INDEX>(2 * pool::workerCount(), std::max<INDEX>(1, n / pool::MORSEL));
    std::vector<INDEX> bounds(static_cast<size_t>(parts) + 1);
    for (INDEX p = 0; p <= parts; ++p) bounds[p] = pool::partStart(n, parts, p, 1);
    // Which bits differ anywhere: a digit that is the same in every key needs no pass.
    std::vector<uint64_t> ors(static_cast<size_t>(parts), 0), ands(static_cast<size_t>(parts), ~uint64_t(0));
    pool::parallelFor(parts, [&](INDEX p) {
        uint64_t o = 0, x = ~uint64_t(0);
        for (INDEX i = bounds[p]; i < bounds[p + 1]; ++i) {
            o |= a[i].key;
            x &= a[i].key;
        }
        ors[p] = o;
        ands[p] = x;
    });
    uint64_t all = ~uint64_t(0), any = 0;
    for (INDEX p = 0; p < parts; ++p) {
        any |= ors[p];
        all &= ands[p];
    }
    const uint64_t differ = any ^ all;
    if (differ == 0) return;
    constexpr uint64_t DIGIT = RADIX_BUCKETS - 1;
    if (n <= RADIX_IN_CACHE) {
        radixSortRun(a, tmp, 0, n);
        return;
    }
    // The pass by the top digit (the 11 bits down from the highest that
    // differs): a[0, n) into tmp by parts (on the pool or not).
    const int top = std::max(0, 63 - __builtin_clzll(differ) - (RADIX_BITS - 1));
    std::vector<INDEX> counts(static_cast<size_t>(parts) * RADIX_BUCKETS);
    pool::parallelFor(parts, [&](INDEX p) {
        INDEX* c = &counts[static_cast<size_t>(p) * RADIX_BUCKETS];
        std::fill(c, c + RADIX_BUCKETS, 0);
        for (INDEX i = bounds[p]; i < bounds[p + 1]; ++i) ++c[(a[i].key >> top) & DIGIT];
    });
    // Places: by digit, then by part; the buckets' starts on the way.
    std::vector<INDEX> buckets(RADIX_BUCKETS + 1, 0);
    INDEX at = 0;
    for (int v = 0; v < RADIX_BUCKETS; ++v) {
        buckets[static_cast<size_t>(v)] = at;
        for (INDEX p = 0; p < parts; ++p) {
            INDEX& c = counts[static_cast<size_t>(p) * RADIX_BUCKETS + v];
            const INDEX k = c;
            c = at;
            at += k;
        }
    }
    buckets[RADIX_BUCKETS] = n;
    pool::parallelFor(parts, [&](INDEX p) {
        INDEX* place = &counts[static_cast<size_t>(p) * RADIX_BUCKETS];
        for (INDEX i = bounds[p]; i < bounds[p + 1]; ++i) tmp[place[(a[i].key >> top) & DIGIT]++] = a[i];
    });
    // Buckets sorted by the lower digits back into a, a bucket per task
    // (claimed in turn): in cache by one thread, or, past a few megabytes,
    // the same way again (its own parts on the pool).
    std::vector<int> used;
    for (int v = 0; v < RADIX_BUCKETS; ++v)
        if (buckets[v + 1] > buckets[v]) used.push_back(v);
    auto bucket = [&](INDEX t) {
        const int v = used[static_cast<size_t>(t)];
        const INDEX from = buckets[v], len = buckets[v + 1] - from;
        if (len <= RADIX_IN_CACHE * 8) {
            radixSortRun(tmp, a, from, from + len);
        } else {
            radixSort(tmp + from, a + from, len);
        }
        std::copy(tmp + from, tmp + from + len, a + from);
    };
    if (parts > 1) {
        pool::parallelFor(static_cast<INDEX>(used.size()), bucket);
    } else {
        for (INDEX t = 0; t < static_cast<INDEX>(used.size()); ++t) bucket(t);
    }
}

// Bits of a key whose unsigned order is the key's order: the sign bit
// flipped for integers; for doubles all bits flipped below zero and the
// sign bit above, -0.0 read as 0.0 (they are equal). False for a NaN,
// which has no place in that order.
inline bool orderedBits(long long v, uint64_t& bits) {
    bits = static_cast<uint64_t>(v) ^ (uint64_t(1) << 63);
    return true;
}
inline bool orderedBits(int v, uint64_t& bits) { return orderedBits(static_cast<long long>(v), bits); }
inline bool orderedBits(double v, uint64_t& bits) {
    if (v != v) return false;
    if (v == 0) v = 0;
    uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    bits = (u >> 63) ? ~u : (u | (uint64_t(1) << 63));
    return true;
}

// Keys from which a radix sort pays.
constexpr INDEX RADIX_MIN = 1 << 12;

// The stable order of n keys (ascending, or descending with equal keys in
// row order), into order[0, n): long runs by a radix sort of the keys'
// bits (the same order), others (and doubles with a NaN) by comparison.
template <class K>
void stableOrder(const K* keys, INDEX n, bool ascending, INDEX* order) {
    if (n >= RADIX_MIN) {
        // Working storage from the thread's cache of freed blocks: sorting
        // again maps and zeroes no fresh pages (a fifth of a sort of 10M
        // doubles on one thread went to that); fresh pages are first
        // touched by the tasks that fill them, on every worker at once.
        Scratch<KeyRow> rows(static_cast<size_t>(n)), tmp(static_cast<size_t>(n));
        std::atomic<bool> ordered{true};
        pool::forMorsels(n, [&](INDEX s, INDEX e) {
            for (INDEX i = s; i < e; ++i) {
                uint64_t bits;
                if (!orderedBits(keys[i], bits)) {
                    ordered.store(false, std::memory_order_relaxed);
                    return;
                }
                rows[static_cast<size_t>(i)] = {ascending ? bits : ~bits, i};
            }
        });
        if (ordered.load()) {
            radixSort(rows.data(), tmp.data(), n);
            pool::forMorsels(n, [&](INDEX s, INDEX e) {
                for (INDEX i = s; i < e; ++i) order[i] = rows[static_cast<size_t>(i)].row;
            });
            return;
        }
    }
    for (INDEX i = 0; i < n; ++i) order[i] = i;
    if (ascending) {
        stableSort(order, n, [&](INDEX a, INDEX b) { return keys[a] < keys[b]; });
    } else {
        stableSort(order, n, [&](INDEX a, INDEX b) { return keys[b] < keys[a]; });
    }
}

}  // namespace vecimpl
}  // namespace krv
