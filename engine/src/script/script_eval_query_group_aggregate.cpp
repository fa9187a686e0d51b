// Evaluator of the script language: the aggregates of a group by query
// that decompose over the rows (sum, avg, count, first, last, min, max of a
// column; sum and avg of arithmetic over the columns), computed into
// per-group accumulators instead of gathering each group's rows: all of a
// query's such columns in one pass over the rows
// (script_eval_query_group_pass.cpp).
#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "krv/builtin_registry.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "script/script_eval.h"
#include "script/script_eval_query_group_pass.h"

namespace krv {
namespace script {
namespace {

enum class Aggregate { None, Sum, Avg, Count, First, Last, Min, Max };

Aggregate aggregateNamed(const std::string& name) {
    static const std::pair<const char*, Aggregate> names[] = {
        {"sum", Aggregate::Sum},     {"avg", Aggregate::Avg},   {"mean", Aggregate::Avg},
        {"count", Aggregate::Count}, {"first", Aggregate::First}, {"last", Aggregate::Last},
        {"min", Aggregate::Min},     {"max", Aggregate::Max},
    };
    for (const auto& n : names) {
        if (name == n.first) return n.second;
    }
    return Aggregate::None;
}

// The number of rows of each group, in group order (the sizes counted).
ConstantSP groupSizes(const GroupedRows& grouped) {
    const INDEX groupCount = grouped.groupCount;
    VectorSP out = Util::createVector(DT_INT, groupCount);
    auto* p = static_cast<int*>(out->getDataArray());
    for (INDEX g = 0; g < groupCount; ++g) p[g] = grouped.sizes[grouped.codeOf[g]];
    return out;
}

bool isMoment(const std::string& name) {
    return name == "std" || name == "var" || name == "stdp" || name == "varp" || name == "wavg" || name == "wsum";
}

// + - * / and the ratio, and unary minus: the operators that may join
// aggregates into one column (applied to the groups' values at once).
bool groupOperator(const Node& n) {
    if (n.kind == NodeKind::Binary)
        return n.op == Op::Add || n.op == Op::Sub || n.op == Op::Mul || n.op == Op::Ratio || n.op == Op::Divide;
    return n.kind == NodeKind::Unary && n.op == Op::Neg;
}

// The operands of an arithmetic of aggregates, in the order
// Evaluator::applyOperators takes them: aggregate calls and literals. False
// when n is not such an arithmetic (or is a bare aggregate).
bool aggregateLeaves(const Node& n, std::vector<const Node*>& leaves, bool top = true) {
    if (groupOperator(n)) {
        for (const auto& kid : n.kids) {
            if (!kid || !aggregateLeaves(*kid, leaves, false)) return false;
        }
        return true;
    }
    if (top) return false;
    if (n.kind == NodeKind::Literal) {
        leaves.push_back(&n);
        return true;
    }
    const bool call = n.kind == NodeKind::Call && n.kids.size() >= 2 && n.kids[0]->kind == NodeKind::Var;
    if (isCountAll(n) || (call && n.kids.size() == 2 && n.kids[1] && aggregateNamed(n.kids[0]->name) != Aggregate::None) ||
        (call && isMoment(n.kids[0]->name))) {
        leaves.push_back(&n);
        return true;
    }
    return false;
}

}  // namespace

ConstantSP Evaluator::groupAggregate(QueryRun& run, GroupedRows& grouped, const Node& n,
                                     std::unique_ptr<GroupPass>& pass) {
    if (isCountAll(n)) {
        // count(*): the groups' sizes.
        if (grouped.pending()) return {};
        if (static_cast<INDEX>(grouped.sizes.size()) != grouped.groupCount) grouped.countRows();
        return groupSizes(grouped);
    }
    if (n.kind == NodeKind::Call && (n.kids.size() == 2 || n.kids.size() == 3) && n.kids[0]->kind == NodeKind::Var &&
        isMoment(n.kids[0]->name)) {
        // std, var, stdp, varp of a column, wavg and wsum of two: all groups at once.
        const std::string& name = n.kids[0]->name;
        for (size_t k = 1; k < n.kids.size(); ++k) {
            if (!n.kids[k] || n.kids[k]->kind != NodeKind::Var) return {};
        }
        if ((n.kids.size() == 3) != (name == "wavg" || name == "wsum")) return {};
        if (resolveFunction(*n.kids[0]).get() != BuiltinRegistry::find(name).get()) return {};
        ConstantSP x = run.scope.column(n.kids[1]->name);
        ConstantSP w = n.kids.size() == 3 ? run.scope.column(n.kids[2]->name) : ConstantSP();
        return groupMoments(name, x, w, grouped, run.rows);
    }
    if (n.kind != NodeKind::Call || n.kids.size() != 2 || !n.kids[1] || n.kids[0]->kind != NodeKind::Var) return {};
    const Node& arg = *n.kids[1];
    const std::string& name = n.kids[0]->name;
    Aggregate kind = aggregateNamed(name);
    if (kind == Aggregate::None) return {};
    const bool sumOrAvg = kind == Aggregate::Sum || kind == Aggregate::Avg;
    if (arg.kind != NodeKind::Var && !(sumOrAvg && BlockExpression::arithmetic(arg))) return {};
    // Only the built-in itself: a function of that name defined by script
    // code runs per group.
    if (resolveFunction(*n.kids[0]).get() != BuiltinRegistry::find(name).get()) return {};
    if (arg.kind != NodeKind::Var) {
        // sum or avg of arithmetic over the columns: a block of rows at a
        // time into the groups' sums, without the whole column of values.
        BlockExpression e;
        if (!blockExpression(arg, run.rows, e)) return {};
        pass = expressionSumPass(std::move(e), kind == Aggregate::Avg);
        return {};
    }
    ConstantSP column = run.scope.column(n.kids[1]->name);
    if (!column || column->isScalar() || !column->isArray() || column->size() != run.rows) return {};
    const Vector* vec = static_cast<const Vector*>(column.get());
    const DATA_TYPE type = column->getType();
    const DATA_CATEGORY cat = column->getCategory();
    const INDEX groupCount = grouped.groupCount;
    const bool integral = cat == INTEGRAL || cat == LOGICAL;
    const bool ordered = integral || cat == TEMPORAL || cat == FLOATING;
    switch (kind) {
        case Aggregate::Sum:
            if (integral) {
                pass = integralSumPass(column);
            } else if (cat == FLOATING) {
                pass = doubleSumPass(column, false);
            } else if (cat == DENARY) {
                pass = decimalSumPass(column);
            }
            return {};
        case Aggregate::Avg:
            if (integral || cat == FLOATING) pass = doubleSumPass(column, true);
            return {};
        case Aggregate::Count: {
            if (!vec->getNullFlag() && (integral || cat == FLOATING || cat == TEMPORAL || cat == LITERAL)) {
                if (grouped.pending()) return {};
                // No nulls: the groups' sizes.
                if (static_cast<INDEX>(grouped.sizes.size()) != groupCount) grouped.countRows();
                return groupSizes(grouped);
            }
            if (integral || cat == FLOATING || type == DT_SYMBOL) {
                pass = countPass(column);
                return {};
            }
            if ((cat != TEMPORAL && cat != LITERAL) || grouped.pending()) return {};
            std::vector<int> counts(grouped.codeSpace(), 0);
            INDEX codes[1024];
            for (INDEX start = 0; start < run.rows; start += 1024) {
                const int len = static_cast<int>(std::min<INDEX>(1024, run.rows - start));
                const INDEX* ids = grouped.codes(start, len, codes);
                for (int i = 0; i < len; ++i) counts[ids[i]] += !vec->isNull(start + i);
            }
            VectorSP out = Util::createVector(DT_INT, groupCount);
            auto* p = static_cast<int*>(out->getDataArray());
            for (INDEX g = 0; g < groupCount; ++g) p[g] = counts[grouped.accumulatorOf(g)];
            return out;
        }
        case Aggregate::First:
            if ((!ordered && cat != LITERAL) || grouped.pending()) return {};
            return takeRows(column, indexVector(grouped.firstRows));
        case Aggregate::Last:
            if (ordered || cat == LITERAL) pass = lastPass(column);
            return {};
        case Aggregate::Min:
        case Aggregate::Max:
            if (integral || cat == TEMPORAL || cat == FLOATING || cat == DENARY)
                pass = extremePass(column, kind == Aggregate::Max);
            return {};
        default: return {};
    }
}

void Evaluator::groupAggregates(QueryRun& run, GroupedRows& grouped, std::vector<ConstantSP>& columns) {
    // The select list's columns, then the operands of its arithmetic of
    // aggregates (sum(price * qty) / sum(qty)): each aggregate a share of
    // the pass, the operators applied to the groups' values afterwards.
    std::vector<const Node*> nodes(run.nodes.begin(), run.nodes.begin() + static_cast<std::ptrdiff_t>(columns.size()));
    std::vector<ConstantSP> out(columns.size());
    std::vector<std::unique_ptr<GroupPass>> passes(out.size());
    struct Joined {
        size_t column;
        size_t first, count;  // its operands at nodes[first, first + count)
    };
    std::vector<Joined> joined;
    const bool pending = grouped.pending();
    for (size_t i = 0; i < columns.size(); ++i) {
        out[i] = groupAggregate(run, grouped, *nodes[i], passes[i]);
        if (out[i] || passes[i] || !run.nodes[i]) continue;
        std::vector<const Node*> leaves;
        if (!aggregateLeaves(*run.nodes[i], leaves)) continue;
        joined.push_back({i, nodes.size(), leaves.size()});
        for (const Node* leaf : leaves) {
            nodes.push_back(leaf);
            out.emplace_back();
            passes.emplace_back();
            if (leaf->kind == NodeKind::Literal) {
                out.back() = eval(*leaf);
            } else {
                out.back() = groupAggregate(run, grouped, *leaf, passes.back());
            }
        }
    }
    // Aggregates whose columns are read in place share one pass split over
    // the worker pool, the others one pass on the calling thread. The parts
    // are those of a pass of one aggregate, so the results do not depend on
    // which aggregates share it; while the parts' accumulators of the
    // aggregates together would pass MAX_SPLIT_STATE entries, they take
    // turns in passes of fewer.
    const INDEX groups = grouped.codeSpace();
    const INDEX splitParts = groupPassParts(run.rows, groups, true);
    auto perPassOf = [&](INDEX parts) {
        return std::max<long long>(2, MAX_SPLIT_STATE / (static_cast<long long>(groups) * parts * 4));
    };
    // Groups not found yet are found by the first split pass, which counts
    // each key code's rows on the way (or reads the counts of a pass of the
    // same run that keeps them).
    std::unique_ptr<GroupPass> groupsPass;
    if (pending) {
        const GroupPass* counter = nullptr;
        long long seen = 1;
        for (size_t i = 0; i < passes.size() && seen < perPassOf(splitParts) && !counter; ++i) {
            if (!passes[i] || !passes[i]->splits()) continue;
            if (passes[i]->countsRows()) counter = passes[i].get();
            ++seen;
        }
        groupsPass = pendingGroupsPass(counter);
    }
    std::deque<GroupPassMemory> memory;
    for (bool split : {true, false}) {
        const INDEX parts = split ? splitParts : groupPassParts(run.rows, groups, false);
        const long long perPass = perPassOf(parts);
        std::vector<GroupPass*> these;
        if (split && groupsPass) these.push_back(groupsPass.get());
        for (size_t i = 0; i <= passes.size(); ++i) {
            if (i < passes.size() && passes[i] && passes[i]->splits() == split) these.push_back(passes[i].get());
            if (!these.empty() && (i == passes.size() || static_cast<long long>(these.size()) == perPass)) {
                // A pass's accumulators are kept until every result is read.
                runGroupPasses(grouped, parts, these, memory.emplace_back());
                these.clear();
                if (grouped.pending()) finishGroups(*groupsPass, grouped);
            }
        }
    }
    for (size_t i = 0; i < out.size(); ++i) {
        if (passes[i]) {
            out[i] = passes[i]->result(grouped);
        } else if (pending && !out[i]) {
            // Columns whose values come from the groups themselves.
            std::unique_ptr<GroupPass> none;
            out[i] = groupAggregate(run, grouped, *nodes[i], none);
        }
    }
    // Arithmetic of aggregates whose operands all have their values; the
    // others are left to the per-group evaluation.
    for (const Joined& j : joined) {
        bool all = true;
        for (size_t k = j.first; k < j.first + j.count; ++k) all = all && out[k];
        if (!all) continue;
        ConstantSP* leaf = &out[j.first];
        out[j.column] = applyOperators(*nodes[j.column], leaf);
    }
    for (size_t i = 0; i < columns.size(); ++i) columns[i] = std::move(out[i]);
}

}  // namespace script
}  // namespace krv
