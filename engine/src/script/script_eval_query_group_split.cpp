// Evaluator of the script language: grouping and group sizes of long inputs
// split over the query worker pool. Every result is the one a single
// thread finds: groups keep their first-seen codes, sizes are exact.
#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <memory>

#include "runtime/worker_pool.h"
#include "script/script_eval.h"

namespace krv {
namespace script {

INDEX groupSlotsSplit(INDEX* ids, INDEX rows, long long slots, const std::function<void(INDEX, INDEX, INDEX*)>& slotsOf,
                      std::vector<INDEX>& sizes) {
    // Each lane: the slots of its morsels, and the first row of every slot
    // it meets (a lane takes its morsels in row order, so the first row it
    // writes for a slot is its least).
    constexpr INDEX NONE = NO_ROW;
    const INDEX lanes = pool::lanesFor(rows);
    std::vector<std::vector<INDEX>> firsts(static_cast<size_t>(lanes));
    pool::forLanes(rows, lanes, [&](INDEX lane, INDEX from, INDEX to) {
        std::vector<INDEX>& first = firsts[static_cast<size_t>(lane)];
        if (first.empty()) first.assign(static_cast<size_t>(slots), NONE);
        slotsOf(from, to, first.data());
    });
    // Codes in order of first rows.
    std::vector<std::pair<INDEX, INDEX>> used;  // (first row, slot)
    for (long long s = 0; s < slots; ++s) {
        INDEX f = NONE;
        for (const std::vector<INDEX>& first : firsts)
            if (!first.empty()) f = std::min(f, first[static_cast<size_t>(s)]);
        if (f != NONE) used.emplace_back(f, static_cast<INDEX>(s));
    }
    std::sort(used.begin(), used.end());
    std::vector<INDEX> code(static_cast<size_t>(slots), -1);
    for (size_t c = 0; c < used.size(); ++c) code[static_cast<size_t>(used[c].second)] = static_cast<INDEX>(c);
    // Slots to codes, the rows of each code counted on the way.
    const INDEX groups = static_cast<INDEX>(used.size());
    std::vector<std::vector<INDEX>> counts(static_cast<size_t>(lanes));
    pool::forLanes(rows, lanes, [&](INDEX lane, INDEX from, INDEX to) {
        std::vector<INDEX>& c = counts[static_cast<size_t>(lane)];
        if (c.empty()) c.assign(static_cast<size_t>(groups), 0);
        INDEX* n = c.data();
        const INDEX* map = code.data();
        for (INDEX i = from; i < to; ++i) {
            const INDEX g = map[ids[i]];
            ids[i] = g;
            ++n[g];
        }
    });
    sizes.assign(static_cast<size_t>(groups), 0);
    for (const std::vector<INDEX>& c : counts)
        for (INDEX g = 0; g < static_cast<INDEX>(c.size()); ++g) sizes[static_cast<size_t>(g)] += c[static_cast<size_t>(g)];
    return groups;
}

INDEX groupSlotsCounted(INDEX rows, long long slots, const std::function<void(INDEX, INDEX, INDEX*, INDEX*)>& scan,
                        std::vector<INDEX>& codeOfSlot, std::vector<INDEX>& sizes, std::vector<INDEX>& firsts) {
    const INDEX lanes = pool::lanesFor(rows);
    // A lane's first rows, then its counts, `slots` entries each.
    std::vector<std::vector<INDEX>> state(static_cast<size_t>(lanes));
    pool::forLanes(rows, lanes, [&](INDEX lane, INDEX from, INDEX to) {
        std::vector<INDEX>& s = state[static_cast<size_t>(lane)];
        if (s.empty()) {
            s.assign(static_cast<size_t>(slots) * 2, 0);
            std::fill(s.begin(), s.begin() + slots, NO_ROW);
        }
        scan(from, to, s.data(), s.data() + slots);
    });
    std::vector<std::pair<INDEX, INDEX>> used;  // (first row, slot)
    for (long long slot = 0; slot < slots; ++slot) {
        INDEX f = NO_ROW;
        for (const std::vector<INDEX>& s : state)
            if (!s.empty()) f = std::min(f, s[static_cast<size_t>(slot)]);
        if (f != NO_ROW) used.emplace_back(f, static_cast<INDEX>(slot));
    }
    std::sort(used.begin(), used.end());
    const INDEX groups = static_cast<INDEX>(used.size());
    codeOfSlot.assign(static_cast<size_t>(slots), -1);
    sizes.assign(static_cast<size_t>(groups), 0);
    firsts.resize(static_cast<size_t>(groups));
    for (INDEX c = 0; c < groups; ++c) {
        const size_t slot = static_cast<size_t>(used[static_cast<size_t>(c)].second);
        codeOfSlot[slot] = c;
        firsts[static_cast<size_t>(c)] = used[static_cast<size_t>(c)].first;
        for (const std::vector<INDEX>& s : state)
            if (!s.empty()) sizes[static_cast<size_t>(c)] += s[static_cast<size_t>(slots) + slot];
    }
    return groups;
}

bool countRowsSplit(const INDEX* ids, INDEX rows, INDEX groups, std::vector<INDEX>& sizes) {
    const INDEX parts = pool::partsFor(rows, groups);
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

bool forGroupedParts(const GroupedRows& grouped, const std::function<void(INDEX, INDEX, INDEX*)>& move) {
    const INDEX rows = grouped.rows, groups = grouped.groupCount;
    if (!pool::parallel(rows) || grouped.offsets.empty()) return false;
    const INDEX parts = pool::partsFor(rows, groups);
    if (parts < 2 || static_cast<long long>(groups) * parts > MAX_SPLIT_STATE) return false;
    // Each part's rows of each code counted, then turned into places: a
    // group's rows from part 0 first, then part 1's, ... (row order kept).
    std::vector<INDEX> next(static_cast<size_t>(parts) * static_cast<size_t>(groups));
    const INDEX* ids = grouped.ids.data();
    pool::parallelFor(parts, [&](INDEX p) {
        INDEX* c = &next[static_cast<size_t>(p) * groups];
        std::fill(c, c + groups, 0);
        const INDEX end = pool::partStart(rows, parts, p + 1);
        for (INDEX i = pool::partStart(rows, parts, p); i < end; ++i) ++c[ids[i]];
    });
    for (INDEX g = 0; g < groups; ++g) {
        const INDEX code = grouped.codeOf[g];
        INDEX at = grouped.offsets[g];
        for (INDEX p = 0; p < parts; ++p) {
            INDEX& c = next[static_cast<size_t>(p) * groups + code];
            const INDEX k = c;
            c = at;
            at += k;
        }
    }
    pool::parallelFor(parts, [&](INDEX p) {
        move(pool::partStart(rows, parts, p), pool::partStart(rows, parts, p + 1), &next[static_cast<size_t>(p) * groups]);
    });
    return true;
}

}  // namespace script
}  // namespace krv
