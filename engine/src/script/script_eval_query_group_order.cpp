// Evaluator of the script language: the order statistics of a group by
// query's column (med, percentile, quantile, nunique, mode) for all groups
// at once. The column is put in group order once (rows within a group in
// row order, GroupOrder); each group's run of it is copied into a buffer
// kept for a whole run of groups, and its value selected there by the same
// selection the built-in runs over the group's rows: the same values in the
// same order, so every group's value is the one the built-in gives, bit for
// bit. No allocation per group; long inputs split their groups over the
// worker pool.
#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "krv/builtin_registry.h"
#include "krv/interrupt.h"
#include "krv/type_traits.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "lib/script_lib_statistics.h"
#include "runtime/worker_pool.h"
#include "vector/unfilled_vector.h"
#include "script/script_eval.h"

namespace krv {
namespace script {
namespace {

enum class OrderStat { None, Median, Quantile, Distinct, Mode };

struct OrderCall {
    OrderStat kind = OrderStat::None;
    double level = 0;  // a quantile's level in [0, 1]
    lib::stat::Interpolation how = lib::stat::Interpolation::Linear;
    bool ignoreNull = true;  // nunique
};

// The call n with its arguments checked as the built-in checks them; None
// when n is no such call or its arguments are not literals the built-in
// takes (the per-group evaluation reports those).
OrderCall orderCallOf(const Node& n) {
    OrderCall c;
    const std::string& name = n.kids[0]->name;
    const size_t args = n.kids.size() - 1;
    std::vector<ConstantSP> literal;
    for (size_t k = 2; k < n.kids.size(); ++k) {
        const Node* a = n.kids[k].get();
        if (!a || a->kind != NodeKind::Literal || !a->value || !a->value->isScalar()) return c;
        literal.push_back(a->value);
    }
    try {
        if (name == "med" && args == 1) {
            c.kind = OrderStat::Median;
        } else if ((name == "percentile" || name == "quantile") && (args == 2 || args == 3)) {
            const double scale = name == "percentile" ? 100 : 1;
            std::vector<ConstantSP> rest{ConstantSP(), literal[0]};
            if (args == 3) rest.push_back(literal[1]);
            const double p = lib::stat::numberArgument(literal[0], name.c_str(), "level");
            if (!(p >= 0 && p <= scale)) return c;
            c.how = lib::stat::interpolationArgument(rest, 2, name.c_str());
            c.level = p / scale;
            c.kind = OrderStat::Quantile;
        } else if (name == "nunique" && (args == 1 || args == 2)) {
            std::vector<ConstantSP> rest{ConstantSP()};
            if (args == 2) rest.push_back(literal[0]);
            c.ignoreNull = lib::stat::boolArgument(rest, 1, true, "nunique", "second argument");
            c.kind = OrderStat::Distinct;
        } else if (name == "mode" && args == 1) {
            c.kind = OrderStat::Mode;
        }
    } catch (const RuntimeException&) {
        c.kind = OrderStat::None;
    }
    return c;
}

// Whether the built-in takes a column of this kind the way the kernels
// below read it.
bool takes(OrderStat kind, const Vector& v) {
    if (v.isArrayVector() || v.getDataArray() == nullptr) return false;
    const DATA_CATEGORY cat = v.getCategory();
    switch (kind) {
        case OrderStat::Median:
        case OrderStat::Quantile: return cat == INTEGRAL || cat == FLOATING || cat == LOGICAL || cat == DENARY;
        case OrderStat::Distinct: return cat == INTEGRAL || cat == FLOATING || cat == LOGICAL || cat == TEMPORAL || cat == DENARY;
        case OrderStat::Mode: return cat == INTEGRAL || cat == FLOATING || cat == LOGICAL || cat == TEMPORAL;
        default: return false;
    }
}

// Calls f(from, to) for runs of the groups [from, to) of about a block of
// rows each, the run's interrupt checked before each.
template <class F>
void forCheckedRuns(const GroupedRows& grouped, INDEX from, INDEX to, F&& f) {
    const BlockChecks checks;
    for (INDEX g = from; g < to;) {
        checks.check();
        INDEX e = g + 1;
        const INDEX limit = grouped.offsets[g] + INTERRUPT_BLOCK;
        while (e < to && grouped.offsets[e] < limit) ++e;
        f(g, e);
        g = e;
    }
}

// Calls f(from, to) for runs of the groups [0, groups), in tasks of about
// equal rows on the worker pool when the rows are many.
template <class F>
void forGroupRuns(const GroupedRows& grouped, INDEX rows, F&& f) {
    const INDEX groups = grouped.groupCount;
    if (!pool::parallel(rows) || groups < 2) {
        forCheckedRuns(grouped, 0, groups, f);
        return;
    }
    const INDEX tasks = std::min<INDEX>(groups, 8 * pool::workerCount());
    std::vector<INDEX> starts(static_cast<size_t>(tasks) + 1, groups);
    starts[0] = 0;
    for (INDEX t = 1, g = 0; t < tasks; ++t) {
        const INDEX target = static_cast<INDEX>(static_cast<long long>(rows) * t / tasks);
        while (g < groups && grouped.offsets[g] < target) ++g;
        starts[static_cast<size_t>(t)] = std::max(g, starts[static_cast<size_t>(t - 1)]);
    }
    pool::parallelFor(tasks, [&](INDEX t) {
        forCheckedRuns(grouped, starts[static_cast<size_t>(t)], starts[static_cast<size_t>(t) + 1], f);
    });
}

// med, percentile and quantile: each group's non-null values (as doubles,
// in row order) copied into a buffer of its run of groups, then selected
// as the built-in selects them.
VectorSP quantiles(const GroupedRows& grouped, const Vector& byGroup, const OrderCall& c) {
    const INDEX groups = grouped.groupCount, rows = byGroup.size();
    const double* doubles = byGroup.getType() == DT_DOUBLE ? static_cast<const double*>(byGroup.getDataArray()) : nullptr;
    VectorSP out = Util::createVector(DT_DOUBLE, groups);
    double* o = static_cast<double*>(out->getDataArray());
    std::atomic<bool> unread{false};
    forGroupRuns(grouped, rows, [&](INDEX from, INDEX to) {
        std::vector<double> values;
        for (INDEX g = from; g < to; ++g) {
            const INDEX size = grouped.groupSize(g);
            if (static_cast<INDEX>(values.size()) < size) values.resize(static_cast<size_t>(size));
            double* v = values.data();
            const double* s = doubles ? doubles + grouped.offsets[g] : v;
            if (!doubles && !byGroup.getDouble(grouped.offsets[g], size, v)) {
                unread.store(true, std::memory_order_relaxed);
                return;
            }
            size_t kept = 0;
            for (INDEX i = 0; i < size; ++i) {
                v[kept] = s[i];
                kept += s[i] != NULL_DOUBLE;
            }
            o[g] = c.kind == OrderStat::Median ? lib::stat::medianOf(v, kept) : lib::stat::quantileOf(v, kept, c.level, c.how);
        }
    });
    if (unread.load()) return {};  // the built-in reports it
    bool nulls = false;
    for (INDEX g = 0; g < groups && !nulls; ++g) nulls = o[g] == NULL_DOUBLE;
    out->setNullFlag(nulls);
    return out;
}

template <class U>
bool isNaN(U v) {
    if constexpr (std::is_floating_point<U>::value) return v != v;
    return false;
}

// nunique: each group's units copied and sorted, the distinct ones counted
// (floating values equal as numbers, -0.0 with 0.0), the null one of them
// when it occurs.
template <class U>
VectorSP distinctCounts(const GroupedRows& grouped, const Vector& byGroup, bool ignoreNull) {
    const INDEX groups = grouped.groupCount, rows = byGroup.size();
    const U* units = static_cast<const U*>(byGroup.getDataArray());
    for (INDEX i = 0; i < rows; ++i)
        if (isNaN(units[i])) return {};  // no order to sort by: the built-in's own way
    VectorSP out = Util::createVector(DT_LONG, groups);
    long long* o = static_cast<long long*>(out->getDataArray());
    forGroupRuns(grouped, rows, [&](INDEX from, INDEX to) {
        std::vector<U> sorted;
        for (INDEX g = from; g < to; ++g) {
            const U* run = units + grouped.offsets[g];
            sorted.assign(run, run + grouped.groupSize(g));
            U* s = sorted.data();
            U* e = s + sorted.size();
            std::sort(s, e);
            long long count = 0;
            bool null = false;
            for (U* p = s; p < e; ++p) {
                count += p == s || *p != p[-1];
                null |= *p == nullOf<U>();
            }
            o[g] = count - (null && ignoreNull ? 1 : 0);
        }
    });
    return out;
}

// mode: the most frequent non-null value of each group (the least on ties),
// as the value at its first row; null when a group has none.
template <class U>
VectorSP modes(const GroupedRows& grouped, const Vector& byGroup) {
    const INDEX groups = grouped.groupCount, rows = byGroup.size();
    const U* units = static_cast<const U*>(byGroup.getDataArray());
    void* outUnits = nullptr;
    VectorSP out = vecimpl::unfilledLike(byGroup, groups, outUnits);
    if (!out || !outUnits) return {};
    U* o = static_cast<U*>(outUnits);
    forGroupRuns(grouped, rows, [&](INDEX from, INDEX to) {
        std::vector<U> present;
        for (INDEX g = from; g < to; ++g) {
            const U* s = units + grouped.offsets[g];
            const INDEX size = grouped.groupSize(g);
            present.clear();
            for (INDEX i = 0; i < size; ++i)
                if (s[i] != nullOf<U>() && !isNaN(s[i])) present.push_back(s[i]);
            o[g] = nullOf<U>();
            if (present.empty()) continue;
            std::sort(present.begin(), present.end());
            U best = present[0];
            size_t bestCount = 0;
            for (size_t i = 0; i < present.size();) {
                size_t j = i;
                while (j < present.size() && present[j] == present[i]) ++j;
                if (j - i > bestCount) {
                    bestCount = j - i;
                    best = present[i];
                }
                i = j;
            }
            for (INDEX i = 0; i < size; ++i) {
                if (s[i] != nullOf<U>() && s[i] == best) {
                    o[g] = s[i];
                    break;
                }
            }
        }
    });
    bool nulls = false;
    for (INDEX g = 0; g < groups && !nulls; ++g) nulls = o[g] == nullOf<U>();
    out->setNullFlag(nulls);
    return out;
}

}  // namespace

ConstantSP Evaluator::groupOrderStatistic(QueryRun& run, GroupedRows& grouped, GroupOrder& ordered, const Node& n) {
    if (grouped.groupCount < 1 || grouped.pending()) return {};
    if (n.kind != NodeKind::Call || n.kids.size() < 2 || n.kids[0]->kind != NodeKind::Var) return {};
    const Node* arg = n.kids[1].get();
    if (!arg || arg->kind != NodeKind::Var || run.scope.table->getColumnIndex(arg->name) < 0) return {};
    const OrderCall c = orderCallOf(n);
    if (c.kind == OrderStat::None) return {};
    // Only the built-in itself, not a function of that name defined by script code.
    const std::string& name = n.kids[0]->name;
    if (resolveFunction(*n.kids[0]).get() != BuiltinRegistry::find(name).get()) return {};
    ConstantSP column = ordered.column(arg->name);
    if (!column || column->isScalar() || !column->isVector() || column->size() != run.rows) return {};
    const Vector& byGroup = *static_cast<const Vector*>(column.get());
    if (!takes(c.kind, byGroup) || static_cast<INDEX>(grouped.offsets.size()) != grouped.groupCount + 1) return {};
    if (c.kind == OrderStat::Median || c.kind == OrderStat::Quantile) return quantiles(grouped, byGroup, c);
    return visitRawType(byGroup.getType(), [&](auto tag) -> ConstantSP {
        using U = typename decltype(tag)::type;
        if constexpr (std::is_arithmetic<U>::value || std::is_same<U, int128>::value) {
            if (c.kind == OrderStat::Distinct) return distinctCounts<U>(grouped, byGroup, c.ignoreNull);
            if constexpr (std::is_arithmetic<U>::value) return modes<U>(grouped, byGroup);
        }
        return ConstantSP();
    });
}

VectorSP Evaluator::contextOrderStatistic(QueryRun& run, GroupedRows& grouped, GroupOrder& ordered, const Node& n) {
    ConstantSP perGroup = groupOrderStatistic(run, grouped, ordered, n);
    if (!perGroup) return {};
    grouped.countRows();  // the ids hold each row's group code
    if (static_cast<INDEX>(grouped.groupOf.size()) < grouped.groupCount) return {};
    // Each row takes its group's value.
    INDEX* group = nullptr;
    VectorSP rows = newPositions(run.rows, group);
    const INDEX* ids = grouped.ids.data();
    const INDEX* groupOf = grouped.groupOf.data();
    pool::forMorselsChecked(run.rows, [&](INDEX from, INDEX to) {
        for (INDEX r = from; r < to; ++r) group[r] = groupOf[ids[r]];
    });
    ConstantSP byRow = takeRows(perGroup, rows);
    return VectorSP(static_cast<Vector*>(byRow.get()));
}

}  // namespace script
}  // namespace krv
