// Evaluator of the script language: grouping and group sizes of long inputs
// split over the query worker pool. Every result is the one a single
// thread finds: groups keep their first-seen codes, sizes are exact. A run
// that was interrupted (krv/interrupt.h) stops between morsels and parts.
#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <memory>

#include "krv/builtin_registry.h"
#include "krv/interrupt.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "runtime/worker_pool.h"
#include "script/script_eval.h"

namespace krv {
namespace script {

INDEX groupSlotsSplit(INDEX* ids, INDEX rows, long long slots, const std::function<void(INDEX, INDEX, INDEX*)>& slotsOf,
                      std::vector<INDEX>& sizes, std::vector<INDEX>& firstRows, std::vector<INDEX>* keptSlots) {
    // Each lane: the slots of its morsels, and the first row of every slot
    // it meets (a lane takes its morsels in row order, so the first row it
    // writes for a slot is its least).
    constexpr INDEX NONE = NO_ROW;
    const INDEX lanes = pool::lanesFor(rows);
    std::vector<std::vector<INDEX>> firsts(static_cast<size_t>(lanes));
    pool::forLanesChecked(rows, lanes, [&](INDEX lane, INDEX from, INDEX to) {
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
    firstRows.resize(used.size());
    for (size_t c = 0; c < used.size(); ++c) {
        code[static_cast<size_t>(used[c].second)] = static_cast<INDEX>(c);
        firstRows[c] = used[c].first;
    }
    const INDEX groups = static_cast<INDEX>(used.size());
    if (keptSlots && fewSlotsFor(slots, groups)) {
        // The ids stay slots, read as key codes; codes are put in their
        // place only when work in group order asks for them.
        *keptSlots = std::move(code);
        sizes.clear();
        return groups;
    }
    // Slots to codes, the rows of each code counted on the way.
    std::vector<std::vector<INDEX>> counts(static_cast<size_t>(lanes));
    pool::forLanesChecked(rows, lanes, [&](INDEX lane, INDEX from, INDEX to) {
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
    pool::forLanesChecked(rows, lanes, [&](INDEX lane, INDEX from, INDEX to) {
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

void GroupedRows::finishPending(INDEX parts, const std::vector<const INDEX*>& partCounts) {
    const INDEX slots = static_cast<INDEX>(keySlots);
    // Each key code's rows in all, and the first part that has any.
    std::vector<INDEX> total(static_cast<size_t>(slots), 0), firstPart(static_cast<size_t>(slots), -1);
    for (INDEX k = 0; k < parts; ++k) {
        const INDEX* c = partCounts[static_cast<size_t>(k)];
        for (INDEX s = 0; s < slots; ++s) {
            if (c[s] == 0) continue;
            if (firstPart[static_cast<size_t>(s)] < 0) firstPart[static_cast<size_t>(s)] = k;
            total[static_cast<size_t>(s)] += c[s];
        }
    }
    // Each key code's first row: the part where its rows start reads its
    // rows from the start until it has met every code that starts there
    // (most often the first part alone, and a few of its rows).
    std::vector<INDEX> wanted(static_cast<size_t>(parts), 0), firstRow(static_cast<size_t>(slots), NO_ROW);
    for (INDEX s = 0; s < slots; ++s)
        if (firstPart[static_cast<size_t>(s)] >= 0) ++wanted[static_cast<size_t>(firstPart[static_cast<size_t>(s)])];
    std::vector<INDEX> scanned;
    for (INDEX k = 0; k < parts; ++k)
        if (wanted[static_cast<size_t>(k)] > 0) scanned.push_back(k);
    auto scan = [&](INDEX t) {
        const INDEX k = scanned[static_cast<size_t>(t)];
        INDEX left = wanted[static_cast<size_t>(k)];
        const INDEX to = pool::partStart(rows, parts, k + 1);
        INDEX buf[1024];
        for (INDEX start = pool::partStart(rows, parts, k); start < to && left > 0; start += 1024) {
            const int len = static_cast<int>(std::min<INDEX>(1024, to - start));
            const INDEX* c = codes(start, len, buf);
            for (int i = 0; i < len && left > 0; ++i) {
                const size_t s = static_cast<size_t>(c[i]);
                if (firstPart[s] == k && firstRow[s] == NO_ROW) {
                    firstRow[s] = start + i;
                    --left;
                }
            }
        }
    };
    if (scanned.size() == 1) {
        scan(0);
    } else {
        pool::parallelFor(static_cast<INDEX>(scanned.size()), scan);
    }
    // Codes in order of first rows, as formGroups numbers them.
    std::vector<std::pair<INDEX, INDEX>> used;  // (first row, key code)
    for (INDEX s = 0; s < slots; ++s)
        if (firstPart[static_cast<size_t>(s)] >= 0) used.emplace_back(firstRow[static_cast<size_t>(s)], s);
    std::sort(used.begin(), used.end());
    const INDEX count = static_cast<INDEX>(used.size());
    codeOfSlot.assign(static_cast<size_t>(slots), -1);
    sizes.resize(static_cast<size_t>(count));
    keyCodeOf.resize(static_cast<size_t>(count));
    std::vector<INDEX> first(static_cast<size_t>(count));
    for (INDEX c = 0; c < count; ++c) {
        const INDEX s = used[static_cast<size_t>(c)].second;
        // Key code s is slot s + 1; the null's key code, the last, is slot 0.
        codeOfSlot[static_cast<size_t>(s == slots - 1 ? 0 : s + 1)] = c;
        sizes[static_cast<size_t>(c)] = total[static_cast<size_t>(s)];
        keyCodeOf[static_cast<size_t>(c)] = s;
        first[static_cast<size_t>(c)] = used[static_cast<size_t>(c)].first;
    }
    std::vector<const Node*> keys;
    keys.swap(pendingKeys);
    orderGroups(keys, *this, count, first);
}

bool countRowsSplit(const INDEX* ids, INDEX rows, INDEX groups, std::vector<INDEX>& sizes) {
    const INDEX parts = pool::partsFor(rows, groups);
    if (!pool::parallel(rows) || parts < 2 || static_cast<long long>(groups) * parts > MAX_SPLIT_STATE) return false;
    std::vector<std::vector<INDEX>> counts(static_cast<size_t>(parts));
    pool::parallelFor(parts, [&](INDEX part) {
        checkInterrupt();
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
        checkInterrupt();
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
        checkInterrupt();
        move(pool::partStart(rows, parts, p), pool::partStart(rows, parts, p + 1), &next[static_cast<size_t>(p) * groups]);
    });
    return true;
}

ConstantSP Evaluator::groupSplit(QueryRun& run, GroupedRows& grouped, GroupOrder& ordered, const Node& n) {
    const INDEX groups = grouped.groupCount;
    if (groups < 2 || !pool::parallel(run.rows)) return {};
    if (n.kind != NodeKind::Call || n.kids.size() < 2 || n.kids[0]->kind != NodeKind::Var) return {};
    const std::string& name = n.kids[0]->name;
    // Only the built-in itself, not a function of that name defined by script code.
    FunctionDefSP function = BuiltinRegistry::find(name);
    if (!function || !function->isAggregation() || resolveFunction(*n.kids[0]).get() != function.get()) return {};
    // Arguments: columns of the table (in group order, each group's rows a
    // slice) and constants.
    std::vector<ConstantSP> fixed(n.kids.size() - 1);
    std::vector<const Vector*> columns(n.kids.size() - 1, nullptr);
    for (size_t k = 1; k < n.kids.size(); ++k) {
        const Node* a = n.kids[k].get();
        if (!a) return {};
        if (a->kind == NodeKind::Literal && a->value) {
            fixed[k - 1] = a->value;
            continue;
        }
        if (a->kind != NodeKind::Var || run.scope.table->getColumnIndex(a->name) < 0) return {};
        ConstantSP byGroup = ordered.column(a->name);
        if (!byGroup || !byGroup->isVector() || byGroup->size() != run.rows) return {};
        const Vector* v = static_cast<const Vector*>(byGroup.get());
        if (v->getDataArray() == nullptr) return {};
        columns[k - 1] = v;
        fixed[k - 1] = byGroup;  // held while the groups run
    }
    Heap* h = heap();
    std::vector<ConstantSP> values(static_cast<size_t>(groups));
    std::atomic<bool> failed{false};
    auto group = [&](INDEX g) {
        std::vector<ConstantSP> args(fixed.size());
        for (size_t k = 0; k < fixed.size(); ++k)
            args[k] = columns[k] ? ConstantSP(columns[k]->getSubVector(grouped.offsets[g], grouped.groupSize(g)))
                                 : fixed[k];
        ConstantSP v = function->call(h, args);
        if (!v || !v->isScalar()) failed.store(true, std::memory_order_relaxed);
        values[static_cast<size_t>(g)] = v;
    };
    // Groups in runs of about equal rows, a run per task (claimed in turn).
    const INDEX tasks = std::min<INDEX>(groups, 8 * pool::workerCount());
    std::vector<INDEX> starts(static_cast<size_t>(tasks) + 1, groups);
    starts[0] = 0;
    for (INDEX t = 1, g = 0; t < tasks; ++t) {
        const INDEX target = static_cast<INDEX>(static_cast<long long>(run.rows) * t / tasks);
        while (g < groups && grouped.offsets[g] < target) ++g;
        starts[static_cast<size_t>(t)] = std::max(g, starts[static_cast<size_t>(t - 1)]);
    }
    pool::parallelFor(tasks, [&](INDEX t) {
        for (INDEX g = starts[static_cast<size_t>(t)]; g < starts[static_cast<size_t>(t) + 1]; ++g) {
            if (failed.load(std::memory_order_relaxed)) return;
            checkInterrupt();
            try {
                group(g);
            } catch (const InterruptedException&) {
                throw;  // the run ends (no other way to try)
            } catch (const std::exception&) {
                failed.store(true, std::memory_order_relaxed);
            }
        }
    });
    if (failed.load()) return {};
    // The column, typed by the first group's value, filled as one thread fills it.
    const ConstantSP& first = values[0];
    const DATA_TYPE type = first->getType() == DT_VOID ? DT_DOUBLE : first->getType();
    VectorSP out = Util::createVector(type, groups, 0, true, first->getExtraParamForType());
    if (!out) return {};
    for (INDEX g = 0; g < groups; ++g) {
        const ConstantSP& v = values[static_cast<size_t>(g)];
        if (v->getType() == DT_VOID ? (out->setNull(g), false) : !out->set(g, v)) return {};
    }
    return out;
}

}  // namespace script
}  // namespace krv
