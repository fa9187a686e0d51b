// Stable sorts of long runs on the query worker pool: the run is cut into
// parts sorted at once, then merged pairwise, each merge cut at the places
// where the merged output is split evenly (found by binary search), so
// every round keeps every worker busy. A stable sort has one answer, so the
// result is the one a single thread's std::stable_sort gives.
#pragma once

#include <algorithm>
#include <utility>
#include <vector>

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

// The stable order of n keys (ascending, or descending with equal keys in
// row order), into order[0, n).
template <class K>
void stableOrder(const K* keys, INDEX n, bool ascending, INDEX* order) {
    if (!pool::parallel(n)) {
        for (INDEX i = 0; i < n; ++i) order[i] = i;
        if (ascending) {
            std::stable_sort(order, order + n, [&](INDEX a, INDEX b) { return keys[a] < keys[b]; });
        } else {
            std::stable_sort(order, order + n, [&](INDEX a, INDEX b) { return keys[b] < keys[a]; });
        }
        return;
    }
    // (key, row) pairs sorted by key: the keys sit next to their rows.
    std::vector<std::pair<K, INDEX>> pairs(static_cast<size_t>(n));
    pool::forMorsels(n, [&](INDEX s, INDEX e) {
        for (INDEX i = s; i < e; ++i) pairs[static_cast<size_t>(i)] = {keys[i], i};
    });
    using P = std::pair<K, INDEX>;
    if (ascending) {
        stableSort(pairs.data(), n, [](const P& a, const P& b) { return a.first < b.first; });
    } else {
        stableSort(pairs.data(), n, [](const P& a, const P& b) { return b.first < a.first; });
    }
    pool::forMorsels(n, [&](INDEX s, INDEX e) {
        for (INDEX i = s; i < e; ++i) order[i] = pairs[static_cast<size_t>(i)].second;
    });
}

}  // namespace vecimpl
}  // namespace krv
