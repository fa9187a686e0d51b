// Evaluator of the script language: context by columns that are a built-in
// moving-window, cumulative or shifting function of one column (and
// constants), computed group by group on the query worker pool. Each group
// is computed as one thread computes it, so the values are the same.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "krv/builtin_registry.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "runtime/worker_pool.h"
#include "script/script_eval.h"
#include "vector/unfilled_vector.h"

namespace krv {
namespace script {
namespace {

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

}  // namespace

bool Evaluator::contextSplit(QueryRun& run, GroupedRows& grouped, GroupOrder& ordered, const Node& n, VectorSP& out,
                             void*& units, bool& anyNull) {
    if (grouped.groupCount < 2 || !pool::parallel(run.rows)) return false;
    if (n.kind != NodeKind::Call || n.kids.size() < 2 || n.kids[0]->kind != NodeKind::Var) return false;
    const std::string& name = n.kids[0]->name;
    if (!perGroupWindow(name) || !n.kids[1] || n.kids[1]->kind != NodeKind::Var) return false;
    std::vector<ConstantSP> constants;
    for (size_t k = 2; k < n.kids.size(); ++k) {
        if (!n.kids[k] || n.kids[k]->kind != NodeKind::Literal || !n.kids[k]->value) return false;
        constants.push_back(n.kids[k]->value);
    }
    // Only the built-in itself, not a function of that name defined by script code.
    FunctionDefSP function = BuiltinRegistry::find(name);
    if (!function || resolveFunction(*n.kids[0]).get() != function.get()) return false;
    if (run.scope.table->getColumnIndex(n.kids[1]->name) < 0) return false;
    ConstantSP byGroup = ordered.column(n.kids[1]->name);
    if (!byGroup || !byGroup->isVector() || byGroup->size() != run.rows) return false;
    const Vector& source = *static_cast<const Vector*>(byGroup.get());
    if (source.getDataArray() == nullptr) return false;
    Heap* h = heap();
    auto group = [&](INDEX g) {
        ConstantSP rows = source.getSubVector(grouped.offsets[g], grouped.groupSize(g));
        std::vector<ConstantSP> args{rows};
        args.insert(args.end(), constants.begin(), constants.end());
        return function->call(h, args);
    };
    // The first group on this thread gives the column's type.
    ConstantSP first;
    try {
        first = group(0);
    } catch (const std::exception&) {
        return false;  // evaluated again one group at a time, which reports the failure
    }
    if (!first || !first->isVector() || first->getType() == DT_SYMBOL) return false;
    const Vector& firstValues = *static_cast<const Vector*>(first.get());
    void* into = nullptr;
    VectorSP column = vecimpl::unfilledLike(firstValues, run.rows, into);
    if (!column || (!into && run.rows > 0) || !fits(first, *column, grouped.groupSize(0))) return false;
    const size_t width = static_cast<size_t>(column->getUnitLength());
    std::atomic<bool> failed{false}, nulls{firstValues.getNullFlag()};
    auto store = [&](INDEX g, const ConstantSP& r) {
        if (!fits(r, *column, grouped.groupSize(g))) {
            failed.store(true, std::memory_order_relaxed);
            return;
        }
        const Vector& v = *static_cast<const Vector*>(r.get());
        if (v.size() > 0) {
            std::memcpy(static_cast<char*>(into) + width * grouped.offsets[g], v.getDataArray(), width * v.size());
        }
        if (v.getNullFlag()) nulls.store(true, std::memory_order_relaxed);
    };
    store(0, first);
    // Groups in runs of about equal rows, a run per task.
    const INDEX tasks = std::min<INDEX>(grouped.groupCount - 1, 4 * pool::workerCount());
    std::vector<INDEX> starts(static_cast<size_t>(tasks) + 1, grouped.groupCount);
    starts[0] = 1;
    for (INDEX t = 1, g = 1; t < tasks; ++t) {
        const INDEX target = grouped.offsets[1] + static_cast<INDEX>(static_cast<long long>(run.rows - grouped.offsets[1]) * t / tasks);
        while (g < grouped.groupCount && grouped.offsets[g] < target) ++g;
        starts[static_cast<size_t>(t)] = std::max(g, starts[static_cast<size_t>(t - 1)]);
    }
    pool::parallelFor(tasks, [&](INDEX t) {
        for (INDEX g = starts[static_cast<size_t>(t)]; g < starts[static_cast<size_t>(t) + 1]; ++g) {
            if (failed.load(std::memory_order_relaxed)) return;
            try {
                store(g, group(g));
            } catch (const std::exception&) {
                failed.store(true, std::memory_order_relaxed);
            }
        }
    });
    if (failed.load()) return false;
    out = column;
    units = into;
    anyNull = nulls.load();
    return true;
}

}  // namespace script
}  // namespace krv
