// Radix sorts of unsigned keys, stable, on the query worker pool. The
// elements: a key and its row (KeyRow, for orders), or the key alone (a
// 64-bit or 32-bit unit, for sorting values). One pass over memory by the
// most significant digit in which the keys differ, counted and moved by
// parts at once; then each bucket, small enough for a core's cache, sorted
// by one thread, the buckets spread over the workers.
//
// A run that was interrupted (krv/interrupt.h) stops the sort between
// blocks of its passes and between buckets; the sort writes only its
// working storage and what its finish callback is handed.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "core/block_cache.h"
#include "krv/interrupt.h"
#include "krv/types.h"
#include "runtime/worker_pool.h"

namespace krv {
namespace vecimpl {

// A key and its row, sorted by the key's bits.
struct KeyRow {
    uint64_t key;
    INDEX row;
};

inline uint64_t radixKey(const KeyRow& e) { return e.key; }
inline uint64_t radixKey(uint64_t e) { return e; }
inline uint64_t radixKey(uint32_t e) { return e; }

// Digits of a radix sort: at most 11 bits.
constexpr int RADIX_BITS = 11;
constexpr int RADIX_BUCKETS = 1 << RADIX_BITS;

// Keys from which a radix sort splits its passes over the workers (the
// work per key is some thirty times an element-wise operation's: 1.69x
// on 8 workers at 2^16 keys where `a + b * 2` gained nothing).
constexpr INDEX RADIX_PARALLEL_MIN = 1 << 16;

// Runs sorted by insertion: shorter than the fewest counters a digit's
// pass fills and adds up.
constexpr INDEX RADIX_SHORT_RUN = 48;

// Digits of a run sorted in cache: as many bits as make buckets of about
// a key, up to 13.
constexpr int RADIX_RUN_BITS = 13;
constexpr int RADIX_RUN_BUCKETS = 1 << RADIX_RUN_BITS;

// Keys that one thread sorts in cache at once (16 bytes a key and row).
constexpr INDEX RADIX_IN_CACHE = 1 << 14;

// Inserts each of src[from, to) in turn into dst[from, ...), after the
// equal keys before it (src == dst: an insertion sort in place).
template <class E>
inline void insertionRun(const E* src, E* dst, INDEX from, INDEX to) {
    for (INDEX i = from; i < to; ++i) {
        const E x = src[i];
        const uint64_t k = radixKey(x);
        INDEX j = i;
        for (; j > from && radixKey(dst[j - 1]) > k; --j) dst[j] = dst[j - 1];
        dst[j] = x;
    }
}

// Sorts src[from, to) stably by key; the result lands in dst[from, to)
// when `intoDst`, else back in src, the other array's range being scratch.
// By the most significant digit in which the run's keys differ (as many
// bits as make buckets of about a key, at most 13), long buckets the same
// way again, then every key inserted in turn (moving within its bucket
// only). Evenly spread keys take one pass over the run where sorting by
// all their lower digits, least significant first, took four (each
// filling and adding up 2048 counters).
template <class E>
void radixRun(E* src, E* dst, INDEX from, INDEX to, bool intoDst) {
    const INDEX len = to - from;
    if (len <= RADIX_SHORT_RUN) {
        insertionRun(src, intoDst ? dst : src, from, to);
        return;
    }
    uint64_t any = 0, all = ~uint64_t(0);
    for (INDEX i = from; i < to; ++i) {
        const uint64_t k = radixKey(src[i]);
        any |= k;
        all &= k;
    }
    const uint64_t differ = any ^ all;
    if (differ == 0) {
        if (intoDst) std::copy(src + from, src + to, dst + from);
        return;
    }
    const int high = 63 - __builtin_clzll(differ), low = __builtin_ctzll(differ);
    const int want = std::min(RADIX_RUN_BITS, 65 - __builtin_clzll(static_cast<uint64_t>(len)));
    const int shift = std::max(low, high - want + 1);
    const uint64_t digit = (uint64_t(2) << (high - shift)) - 1;
    INDEX counts[RADIX_RUN_BUCKETS];
    std::fill(counts, counts + (digit + 1), 0);
    for (INDEX i = from; i < to; ++i) ++counts[(radixKey(src[i]) >> shift) & digit];
    INDEX at = from;
    bool longBucket = false;
    for (uint64_t v = 0; v <= digit; ++v) {
        const INDEX k = counts[v];
        longBucket |= k > RADIX_SHORT_RUN;
        counts[v] = at;
        at += k;
    }
    for (INDEX i = from; i < to; ++i) dst[counts[(radixKey(src[i]) >> shift) & digit]++] = src[i];
    // counts[v] is now the end of bucket v. Long buckets sorted in dst by
    // the lower digits, then every key inserted in turn: a key moves only
    // within its bucket.
    if (longBucket) {
        INDEX start = from;
        for (uint64_t v = 0; v <= digit; ++v) {
            const INDEX end = counts[v];
            if (end - start > RADIX_SHORT_RUN) radixRun(dst, src, start, end, false);
            start = end;
        }
    }
    insertionRun(dst, intoDst ? dst : src, from, to);
}

// Parts a radix sort of n keys splits its passes over memory into.
inline INDEX radixParts(INDEX n) {
    if (n < RADIX_PARALLEL_MIN || pool::workerCount() <= 1) return 1;
    return std::min<INDEX>(2 * pool::workerCount(), std::max<INDEX>(1, n / pool::MORSEL));
}

// Where part p of radixParts(n) parts starts.
inline INDEX radixPartStart(INDEX n, INDEX parts, INDEX p) { return pool::partStart(n, parts, p, 1); }

// The shift of the top digit (the 11 bits down from the highest in which
// the keys differ).
inline int radixTop(uint64_t differ) { return std::max(0, 63 - __builtin_clzll(differ) - (RADIX_BITS - 1)); }

// Counts of the top digit by part (RADIX_BUCKETS a part, parts of
// radixPartStart), made by a pass that read the keys anyway, for a top
// digit guessed before the highest differing bit was known: used when the
// guess was right (top == radixTop(differ)).
struct RadixCounts {
    int top = -1;
    std::vector<INDEX> counts;
};

template <class E>
uint64_t radixDiffer(const E* a, INDEX n, RadixCounts* counts);

// Elements read from an array.
template <class E>
struct ArrayLoad {
    const E* at;
    E operator()(INDEX i) const { return at[i]; }
};

// A finish callback passed on by pointer: sorting a bucket the same way
// again hands its runs to the same kind of callback at every depth.
template <class E>
struct RunSink {
    const void* context;
    void (*call)(const void*, const E*, INDEX, INDEX);
    void operator()(const E* run, INDEX at, INDEX len) const { call(context, run, at, len); }
};

// Sorts the n elements load(0), ..., load(n - 1) stably by key; `differ`
// has the bits in which their keys differ (0: all equal). The sorted
// elements are handed to finish(run, at, len): run[0, len) are those at
// places [at, at + len) of the order; every place once, runs handed from
// several threads at once, each run in cache. tmp[0, n) and a[0, n) are
// working storage (a is not read before every load(i) has been called).
// load(i) is called from several threads at once, once or twice for each i.
//
// The pass by the top digit: each part counted (unless `counted` has its
// counts) and moved at once, every part writing its elements after those
// of the parts before it, so equal digits keep their order. Its buckets,
// a few hundred kilobytes for evenly spread keys, are then each sorted in
// cache by one thread into that thread's buffer and handed on from there,
// buckets claimed in turn; a bucket of more (keys bunched in a digit) is
// sorted the same way again, its own parts on the pool. Every pass of a
// long run over memory (the order before) took `sort` of 10M doubles on
// one thread 870 ms, the bucket passes in cache 360 ms. Handing each
// bucket on from cache rather than through a second array the size of the
// input (written, then read again), with the count of the top digit made
// by the scan of the keys, took the sort of 10M doubles by value on one
// thread from 277 ms to 186 ms (same machine and load).
template <class E, class Load, class Finish>
void radixSortFrom(INDEX n, Load&& load, E* a, E* tmp, uint64_t differ, Finish&& finish,
                   const RadixCounts* counted = nullptr) {
    if (n <= 0) return;
    if (differ == 0) {
        // All keys equal: in the order they come, a morsel at a time.
        pool::forMorselsChecked(n, [&](INDEX from, INDEX to) {
            for (INDEX i = from; i < to; ++i) tmp[i] = load(i);
            finish(static_cast<const E*>(tmp + from), from, to - from);
        });
        return;
    }
    if (n <= RADIX_IN_CACHE) {
        for (INDEX i = 0; i < n; ++i) tmp[i] = load(i);
        radixRun(tmp, a, 0, n, true);
        finish(static_cast<const E*>(a), INDEX(0), n);
        return;
    }
    const INDEX parts = radixParts(n);
    std::vector<INDEX> bounds(static_cast<size_t>(parts) + 1);
    for (INDEX p = 0; p <= parts; ++p) bounds[p] = radixPartStart(n, parts, p);
    constexpr uint64_t DIGIT = RADIX_BUCKETS - 1;
    const int top = radixTop(differ);
    std::vector<INDEX> counts;
    if (counted && counted->top == top && counted->counts.size() == static_cast<size_t>(parts) * RADIX_BUCKETS) {
        counts = counted->counts;
    } else {
        counts.assign(static_cast<size_t>(parts) * RADIX_BUCKETS, 0);
        pool::parallelFor(parts, [&](INDEX p) {
            INDEX* c = &counts[static_cast<size_t>(p) * RADIX_BUCKETS];
            const BlockChecks checks;
            for (INDEX from = bounds[p], to = from; from < bounds[p + 1]; from = to) {
                to = checks.blockEnd(from, bounds[p + 1]);
                for (INDEX i = from; i < to; ++i) ++c[(radixKey(load(i)) >> top) & DIGIT];
            }
        });
    }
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
        const BlockChecks checks;
        for (INDEX from = bounds[p], to = from; from < bounds[p + 1]; from = to) {
            to = checks.blockEnd(from, bounds[p + 1]);
            for (INDEX i = from; i < to; ++i) {
                const E e = load(i);
                tmp[place[(radixKey(e) >> top) & DIGIT]++] = e;
            }
        }
    });
    if ((differ & ((uint64_t(1) << top) - 1)) == 0) {
        // Keys told apart by the top digit alone: each bucket's keys are equal.
        pool::forMorselsChecked(n, [&](INDEX from, INDEX to) { finish(static_cast<const E*>(tmp + from), from, to - from); });
        return;
    }
    std::vector<int> used;
    INDEX longest = 0;
    for (int v = 0; v < RADIX_BUCKETS; ++v) {
        const INDEX len = buckets[v + 1] - buckets[v];
        if (len > 0) used.push_back(v);
        if (len <= RADIX_IN_CACHE * 8) longest = std::max(longest, len);
    }
    // Lanes, each with its buffer, claiming buckets in turn.
    const INDEX tasks = static_cast<INDEX>(used.size());
    const INDEX lanes = parts > 1 ? std::min<INDEX>(pool::workerCount(), tasks) : 1;
    std::atomic<INDEX> next{0};
    auto lane = [&](INDEX) {
        Scratch<E> buffer(static_cast<size_t>(longest));
        for (INDEX t = next.fetch_add(1, std::memory_order_relaxed); t < tasks;
             t = next.fetch_add(1, std::memory_order_relaxed)) {
            checkInterrupt();
            const int v = used[static_cast<size_t>(t)];
            const INDEX from = buckets[v], len = buckets[v + 1] - from;
            if (len <= RADIX_IN_CACHE * 8) {
                radixRun(tmp + from, buffer.data(), 0, len, true);
                finish(static_cast<const E*>(buffer.data()), from, len);
            } else {
                // Sorted the same way again, its own parts on the pool: from
                // tmp into a, then tmp is its working storage; its runs are
                // handed on at their places.
                struct Shifted {
                    const std::remove_reference_t<Finish>* finish;
                    INDEX from;
                };
                const Shifted shifted{&finish, from};
                const RunSink<E> sink{&shifted, [](const void* c, const E* run, INDEX at, INDEX l) {
                                          const Shifted* s = static_cast<const Shifted*>(c);
                                          (*s->finish)(run, s->from + at, l);
                                      }};
                RadixCounts bucketCounts;
                const uint64_t bucketDiffer = radixDiffer(tmp + from, len, &bucketCounts);
                radixSortFrom(len, ArrayLoad<E>{tmp + from}, tmp + from, a + from, bucketDiffer, sink, &bucketCounts);
            }
        }
    };
    if (lanes > 1) {
        pool::parallelFor(lanes, lane);
    } else {
        lane(0);
    }
}

// The bits in which the keys of a[0, n) differ (by parts on the pool);
// with `counts`, the same pass counts the top digit that the first keys
// show (as scanKeys does).
template <class E>
uint64_t radixDiffer(const E* a, INDEX n, RadixCounts* counts) {
    const INDEX parts = radixParts(n);
    int top = -1;
    if (counts) {
        uint64_t any = 0, all = ~uint64_t(0);
        for (INDEX i = 0, e = std::min<INDEX>(n, 1 << 12); i < e; ++i) {
            any |= radixKey(a[i]);
            all &= radixKey(a[i]);
        }
        if (any != all) top = radixTop(any ^ all);
        counts->top = top;
        counts->counts.clear();
        if (top >= 0) counts->counts.assign(static_cast<size_t>(parts) * RADIX_BUCKETS, 0);
    }
    std::vector<uint64_t> ors(static_cast<size_t>(parts), 0), ands(static_cast<size_t>(parts), ~uint64_t(0));
    pool::parallelFor(parts, [&](INDEX p) {
        uint64_t o = 0, x = ~uint64_t(0);
        const INDEX from = radixPartStart(n, parts, p), to = radixPartStart(n, parts, p + 1);
        if (top >= 0) {
            INDEX* c = &counts->counts[static_cast<size_t>(p) * RADIX_BUCKETS];
            const BlockChecks checks;
            for (INDEX s = from, e = s; s < to; s = e) {
                e = checks.blockEnd(s, to);
                for (INDEX i = s; i < e; ++i) {
                    const uint64_t k = radixKey(a[i]);
                    o |= k;
                    x &= k;
                    ++c[(k >> top) & (RADIX_BUCKETS - 1)];
                }
            }
        } else {
            const BlockChecks checks;
            for (INDEX s = from, e = s; s < to; s = e) {
                e = checks.blockEnd(s, to);
                for (INDEX i = s; i < e; ++i) {
                    o |= radixKey(a[i]);
                    x &= radixKey(a[i]);
                }
            }
        }
        ors[p] = o;
        ands[p] = x;
    });
    uint64_t any = 0, all = ~uint64_t(0);
    for (INDEX p = 0; p < parts; ++p) {
        any |= ors[p];
        all &= ands[p];
    }
    return any ^ all;
}

}  // namespace vecimpl
}  // namespace krv
