// The first rows of a stable order without ordering the others: the rows a
// query's `order by ... limit k` keeps, found in one pass.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "krv/interrupt.h"
#include "vector/sort_kernels.h"

namespace krv {
namespace vecimpl {

// The first m rows of stableOrder(keys, n, ascending) into order[0, m), in
// that order, for m < n: rows ordered by the keys' ordered bits (ascending,
// or descending), equal keys in row order, as the radix sort of
// stableOrder orders them. One pass keeps the m least (key, row) pairs in a
// heap: a row enters only with a key less than the greatest kept, since a
// later row never wins a tie. False (order unwritten) for keys with a NaN
// among them, which stableOrder orders by comparison.
template <class K>
bool stableFirst(const K* keys, INDEX n, bool ascending, INDEX m, INDEX* order) {
    if (m <= 0 || m >= n) return false;
    const uint64_t flip = ascending ? 0 : ~uint64_t(0);
    using Kept = std::pair<uint64_t, INDEX>;
    std::vector<Kept> heap;
    heap.reserve(static_cast<size_t>(m));
    const BlockChecks checks;
    for (INDEX from = 0, to = 0; from < n; from = to) {
        to = checks.blockEnd(from, n);
        for (INDEX i = from; i < to; ++i) {
            if (!hasOrder(keys[i])) return false;
            const uint64_t key = orderedKey(keys[i]) ^ flip;
            if (static_cast<INDEX>(heap.size()) < m) {
                heap.emplace_back(key, i);
                std::push_heap(heap.begin(), heap.end());
            } else if (key < heap.front().first) {
                std::pop_heap(heap.begin(), heap.end());
                heap.back() = Kept(key, i);
                std::push_heap(heap.begin(), heap.end());
            }
        }
    }
    std::sort_heap(heap.begin(), heap.end());
    for (INDEX i = 0; i < m; ++i) order[i] = heap[static_cast<size_t>(i)].second;
    return true;
}

}  // namespace vecimpl
}  // namespace krv
