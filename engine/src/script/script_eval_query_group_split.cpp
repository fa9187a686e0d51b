// Evaluator of the script language: grouping and group sizes of long inputs
// split over the query worker pool. Every result is the one a single
// thread finds: groups keep their first-seen codes, sizes are exact.
#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>

#include "runtime/worker_pool.h"
#include "script/script_eval.h"

namespace krv {
namespace script {

INDEX numberSlotsFirstSeen(INDEX* ids, INDEX rows, long long slots) {
    // The first row of every slot (the least row number written by any morsel).
    constexpr INDEX NONE = std::numeric_limits<INDEX>::max();
    std::unique_ptr<std::atomic<INDEX>[]> first(new std::atomic<INDEX>[static_cast<size_t>(slots)]);
    for (long long s = 0; s < slots; ++s) first[static_cast<size_t>(s)].store(NONE, std::memory_order_relaxed);
    pool::forMorsels(rows, [&](INDEX from, INDEX to) {
        for (INDEX i = from; i < to; ++i) {
            std::atomic<INDEX>& f = first[static_cast<size_t>(ids[i])];
            INDEX seen = f.load(std::memory_order_relaxed);
            while (i < seen && !f.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
            }
        }
    });
    // Codes in order of first rows.
    std::vector<std::pair<INDEX, INDEX>> used;  // (first row, slot)
    for (long long s = 0; s < slots; ++s) {
        const INDEX f = first[static_cast<size_t>(s)].load(std::memory_order_relaxed);
        if (f != NONE) used.emplace_back(f, static_cast<INDEX>(s));
    }
    std::sort(used.begin(), used.end());
    std::vector<INDEX> code(static_cast<size_t>(slots), -1);
    for (size_t c = 0; c < used.size(); ++c) code[static_cast<size_t>(used[c].second)] = static_cast<INDEX>(c);
    pool::forMorsels(rows, [&](INDEX from, INDEX to) {
        for (INDEX i = from; i < to; ++i) ids[i] = code[static_cast<size_t>(ids[i])];
    });
    return static_cast<INDEX>(used.size());
}

bool countRowsSplit(const INDEX* ids, INDEX rows, INDEX groups, std::vector<INDEX>& sizes) {
    const INDEX parts = pool::partsFor(rows);
    if (!pool::parallel(rows) || parts < 2 || static_cast<long long>(groups) * parts > MAX_SPLIT_STATE) return false;
    std::vector<std::vector<INDEX>> counts(static_cast<size_t>(parts));
    pool::parallelFor(parts, [&](INDEX part) {
        std::vector<INDEX>& c = counts[static_cast<size_t>(part)];
        c.assign(static_cast<size_t>(groups), 0);
        const INDEX end = pool::partStart(rows, parts, part + 1);
        for (INDEX i = pool::partStart(rows, parts, part); i < end; ++i) ++c[static_cast<size_t>(ids[i])];
    });
    sizes.assign(static_cast<size_t>(groups), 0);
    for (const std::vector<INDEX>& c : counts)
        for (INDEX g = 0; g < groups; ++g) sizes[static_cast<size_t>(g)] += c[static_cast<size_t>(g)];
    return true;
}

}  // namespace script
}  // namespace krv
