// Evaluator of the script language: context by columns that are a built-in
// moving-window, cumulative or shifting function of one column (and
// constants), computed group by group on the query worker pool. Each group
// is computed as one thread computes it, so the values are the same.
//
// Without a group sort the rows are split into runs, and the places in
// group order of every run's rows are found once for all the columns: a
// run moves its rows' values into group order, and the results back, in
// one pass that reads the rows in order. Each group's values reach the
// function as a vector of their own and its results go to the group's
// place in group order, both copied while they are fresh in the cache;
// the large buffers are the same from one query to the next (the block
// cache keeps them mapped), where vectors per group that all live at once
// were mapped afresh for every query, their page faults costing more
// than the copies (perf, 30M rows, 100 groups).
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "krv/builtin_registry.h"
#include "krv/interrupt.h"
#include "krv/type_traits.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "runtime/worker_pool.h"
#include "script/script_eval.h"
#include "vector/unfilled_vector.h"
#include "vector/unit_scan.h"

namespace krv {
namespace script {
namespace {

// How far ahead of a group's next place the partition asks for its line.
constexpr std::uintptr_t PREFETCH_BYTES = 512;

// Built-ins that read only their arguments and give one value per element
// of their first, computed within it.
bool perGroupWindow(const std::string& name) {
    static const char* names[] = {"cumsum", "cumprod", "cumavg", "cumcount", "cummax", "cummin", "mavg",
                                  "msum",   "mcount",  "mstd",   "mvar",     "mmax",   "mmin",   "mimax",
                                  "mimin",  "mfirst",  "mlast",  "mmed",     "mprod",  "ema",    "prev",
                                  "next",   "move",    "deltas", "ratios",   "percentChange"};
    for (const char* n : names)
        if (name == n) return true;
    return false;
}

// A result of one group that goes straight into the column's units.
bool fits(const ConstantSP& r, const Vector& column, INDEX rows) {
    return r && r->isVector() && r->size() == rows && r->getType() == column.getType() &&
           r->getType() != DT_SYMBOL && r->getExtraParamForType() == column.getExtraParamForType() &&
           static_cast<const Vector*>(r.get())->getDataArray() != nullptr;
}

// Groups in runs of about equal rows, a run per task: the first group of
// each run, and the end.
std::vector<INDEX> groupRuns(const GroupedRows& grouped) {
    const INDEX groups = grouped.groupCount;
    const INDEX tasks = std::max<INDEX>(1, std::min<INDEX>(groups, 4 * pool::workerCount()));
    std::vector<INDEX> starts(static_cast<size_t>(tasks) + 1, groups);
    starts[0] = 0;
    for (INDEX t = 1, g = 0; t < tasks; ++t) {
        const INDEX target = static_cast<INDEX>(static_cast<long long>(grouped.rows) * t / tasks);
        while (g < groups && grouped.offsets[g] < target) ++g;
        starts[static_cast<size_t>(t)] = std::max(g, starts[static_cast<size_t>(t - 1)]);
    }
    return starts;
}

// Calls body(g) for every group, the runs of groupRuns() on the pool.
template <class F>
void forGroups(const GroupedRows& grouped, F&& body) {
    const std::vector<INDEX> starts = groupRuns(grouped);
    pool::parallelFor(static_cast<INDEX>(starts.size()) - 1, [&](INDEX t) {
        for (INDEX g = starts[static_cast<size_t>(t)]; g < starts[static_cast<size_t>(t) + 1]; ++g) {
            checkInterrupt();
            body(g);
        }
    });
}

// The runs of rows and the place in group order of each run's first row of
// each group code (a group's rows stay in row order: run 0's first, then
// run 1's, ...).
void placeRuns(GroupOrder& ordered) {
    if (ordered.parts > 0) return;
    const GroupedRows& grouped = *ordered.grouped;
    const INDEX rows = grouped.rows, codes = grouped.groupCount;
    INDEX parts = pool::parallel(rows) ? pool::partsFor(rows, codes) : 1;
    if (static_cast<long long>(codes) * parts > MAX_SPLIT_STATE) parts = 1;
    std::vector<INDEX>& places = ordered.partPlaces;
    places.assign(static_cast<size_t>(parts) * static_cast<size_t>(codes), 0);
    if (parts == 1) {
        for (INDEX g = 0; g < codes; ++g) places[static_cast<size_t>(grouped.codeOf[g])] = grouped.offsets[g];
        ordered.parts = 1;
        return;
    }
    const INDEX* ids = grouped.ids.data();
    pool::parallelFor(parts, [&](INDEX p) {
        // Counted in a local array and copied after (parts side by side in
        // `places` share cache lines at their ends, which threads counting
        // neighbouring parts at once pass back and forth), the codes read
        // ahead: 30M rows, 100 groups, 8 workers, 14 ms to 2.5-7 ms.
        std::vector<INDEX> local(static_cast<size_t>(codes), 0);
        INDEX* __restrict c = local.data();
        const INDEX end = pool::partStart(rows, parts, p + 1);
        INDEX i = pool::partStart(rows, parts, p);
        for (; i + 16 <= end; i += 16) {
            vecimpl::prefetchAhead(ids + i);
            for (INDEX j = i; j < i + 16; ++j) ++c[ids[j]];
        }
        for (; i < end; ++i) ++c[ids[i]];
        std::copy(local.begin(), local.end(), places.begin() + static_cast<std::ptrdiff_t>(p) * codes);
    });
    for (INDEX g = 0; g < codes; ++g) {
        const INDEX code = grouped.codeOf[g];
        INDEX at = grouped.offsets[g];
        for (INDEX p = 0; p < parts; ++p) {
            INDEX& c = places[static_cast<size_t>(p) * codes + code];
            const INDEX k = c;
            c = at;
            at += k;
        }
    }
    ordered.parts = parts;
}

// Moves each run of rows between row order (byRow) and group order
// (byGroup) in one pass, through the places placeRuns() found: into group
// order, or out of it; without a group sort only.
template <bool INTO, class U>
void moveRuns(const GroupOrder& ordered, U* byGroup, U* byRow) {
    const GroupedRows& grouped = *ordered.grouped;
    const INDEX rows = grouped.rows, codes = grouped.groupCount, parts = ordered.parts;
    pool::parallelFor(parts, [&](INDEX p) {
        // next[code]: the place of the run's next row of that code. Locals,
        // so that the stores are not taken to change them.
        const INDEX* place = &ordered.partPlaces[static_cast<size_t>(p) * codes];
        std::vector<INDEX> at(place, place + codes);
        INDEX* __restrict next = at.data();
        const INDEX* __restrict ids = grouped.ids.data();
        U* __restrict g = byGroup;
        U* __restrict r = byRow;
        const INDEX end = pool::partStart(rows, parts, p + 1);
        for (INDEX i = pool::partStart(rows, parts, p); i < end; ++i) {
            // The rows' codes and values read ahead (a 16-aligned row starts
            // a line of codes): 30M rows, 100 groups, one worker, into group
            // order 85 ms to 75 ms, back 86 ms to 62-82 ms.
            if ((i & 15) == 0) {
                vecimpl::prefetchAhead(ids + i);
                vecimpl::prefetchAhead(r + i);
                vecimpl::prefetchAhead(r + i + 8);
            }
            const INDEX at = next[ids[i]]++;
            if (INTO) {
                // The group's place some lines on asked for ahead of the
                // store: the hardware follows few of the groups' streams
                // (bench: 30M rows, 100 groups, one worker: 92 ms -> 84 ms;
                // reading back gained nothing).
                __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(g + at) + PREFETCH_BYTES), 1);
                g[at] = r[i];
            } else {
                r[i] = g[at];
            }
        }
    });
}

// The values of a column (`byRow`, of contiguous units) in group order,
// rows within a group in row order; empty when the vectors do not keep
// contiguous units.
VectorSP groupOrdered(const GroupOrder& ordered, const Vector& byRow) {
    void* units = nullptr;
    VectorSP out = vecimpl::unfilledLike(byRow, byRow.size(), units);
    if (!out || !units) return {};
    bool moved = false;
    visitRawType(byRow.getType(), [&](auto tag) {
        using U = typename decltype(tag)::type;
        if constexpr (unitWidth<U>() > 0) {
            moveRuns<true>(ordered, static_cast<U*>(units), static_cast<U*>(byRow.getDataArray()));
            moved = true;
        }
    });
    if (!moved) return {};
    out->setNullFlag(byRow.getNullFlag());
    return out;
}

// Rows [start, start + length) of `byGroup` as a vector of their own, null
// flagged exactly when one of them is null.
VectorSP slice(const Vector& byGroup, INDEX start, INDEX length) {
    void* units = nullptr;
    VectorSP v = vecimpl::unfilledLike(byGroup, length, units);
    if (!v || (!units && length > 0)) return {};
    const size_t width = static_cast<size_t>(byGroup.getUnitLength());
    if (length > 0) std::memcpy(units, static_cast<const char*>(byGroup.getDataArray()) + width * start, width * length);
    v->setNullFlag(byGroup.getNullFlag());
    if (byGroup.getNullFlag()) v->setNullFlag(v->hasNull());
    return v;
}

}  // namespace

VectorSP Evaluator::contextSplit(QueryRun& run, GroupedRows& grouped, GroupOrder& ordered, const Node& n) {
    if (grouped.groupCount < 1 || run.rows == 0) return {};
    if (n.kind != NodeKind::Call || n.kids.size() < 2 || n.kids[0]->kind != NodeKind::Var) return {};
    const std::string& name = n.kids[0]->name;
    if (!perGroupWindow(name) || !n.kids[1] || n.kids[1]->kind != NodeKind::Var) return {};
    std::vector<ConstantSP> constants;
    for (size_t k = 2; k < n.kids.size(); ++k) {
        if (!n.kids[k] || n.kids[k]->kind != NodeKind::Literal || !n.kids[k]->value) return {};
        constants.push_back(n.kids[k]->value);
    }
    // Only the built-in itself, not a function of that name defined by script code.
    FunctionDefSP function = BuiltinRegistry::find(name);
    if (!function || resolveFunction(*n.kids[0]).get() != function.get()) return {};
    const std::string& source = n.kids[1]->name;
    if (run.scope.table->getColumnIndex(source) < 0) return {};
    // The column in group order: moved by runs of rows without a group
    // sort, else through the order of the rows.
    ConstantSP ordering;
    auto cached = ordered.columns.find(source);
    if (cached != ordered.columns.end()) {
        ordering = cached->second;
    } else if (ordered.rowOrderWithinGroups) {
        ConstantSP byRow = run.scope.column(source);
        if (!byRow || !byRow->isVector() || byRow->size() != run.rows) return {};
        const Vector& values = *static_cast<const Vector*>(byRow.get());
        if (values.getDataArray() == nullptr) return {};
        placeRuns(ordered);
        ordering = groupOrdered(ordered, values);
        if (!ordering) return {};
        ordered.columns.emplace(source, ordering);
    } else {
        ordering = ordered.column(source);
    }
    if (!ordering || !ordering->isVector() || ordering->size() != run.rows) return {};
    const Vector& byGroup = *static_cast<const Vector*>(ordering.get());
    if (byGroup.getDataArray() == nullptr) return {};

    // Each group's results, in group order, in `staged`: its type is the
    // first group's (computed first, on this thread).
    Heap* h = heap();
    auto call = [&](INDEX g) {
        std::vector<ConstantSP> args{slice(byGroup, grouped.offsets[g], grouped.groupSize(g))};
        if (!args[0]) return ConstantSP();
        args.insert(args.end(), constants.begin(), constants.end());
        return function->call(h, args);
    };
    ConstantSP first;
    try {
        first = call(0);
    } catch (const InterruptedException&) {
        throw;  // the run ends (no other way to try)
    } catch (const std::exception&) {
        return {};  // evaluated again one group at a time, which reports the failure
    }
    if (!first || !first->isVector() || first->getType() == DT_SYMBOL) return {};
    void* units = nullptr;
    VectorSP staged = vecimpl::unfilledLike(*static_cast<const Vector*>(first.get()), run.rows, units);
    if (!staged || !units || !fits(first, *staged, grouped.groupSize(0))) return {};
    // The column in row order, taken before the groups' vectors come and go
    // (which would push large blocks out of the block cache).
    void* rowUnits = nullptr;
    VectorSP column = vecimpl::unfilledLike(*staged, run.rows, rowUnits);
    if (!column || !rowUnits) return {};
    const size_t width = static_cast<size_t>(staged->getUnitLength());
    std::atomic<bool> failed{false}, nulls{false};
    auto store = [&](INDEX g, const ConstantSP& r) {
        if (!fits(r, *staged, grouped.groupSize(g))) {
            failed.store(true, std::memory_order_relaxed);
            return;
        }
        const Vector& v = *static_cast<const Vector*>(r.get());
        if (v.size() > 0) {
            std::memcpy(static_cast<char*>(units) + width * grouped.offsets[g], v.getDataArray(), width * v.size());
        }
        if (v.getNullFlag()) nulls.store(true, std::memory_order_relaxed);
    };
    store(0, first);
    first = ConstantSP();
    forGroups(grouped, [&](INDEX g) {
        if (g == 0 || failed.load(std::memory_order_relaxed)) return;
        try {
            store(g, call(g));
        } catch (const InterruptedException&) {
            throw;
        } catch (const std::exception&) {
            failed.store(true, std::memory_order_relaxed);
        }
    });
    if (failed.load()) return {};

    // Back to row order.
    visitRawType(column->getType(), [&](auto tag) {
        using U = typename decltype(tag)::type;
        if constexpr (unitWidth<U>() > 0) {
            U* d = static_cast<U*>(rowUnits);
            U* s = static_cast<U*>(units);
            if (ordered.rowOrderWithinGroups) {
                moveRuns<false>(ordered, s, d);
            } else {
                const INDEX* order = grouped.groupRows(0);
                pool::forMorsels(run.rows, [&](INDEX from, INDEX to) {
                    for (INDEX k = from; k < to; ++k) d[order[k]] = s[k];
                });
            }
        }
    });
    column->setNullFlag(nulls.load());
    return column;
}

}  // namespace script
}  // namespace krv
