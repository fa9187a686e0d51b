// Evaluator of the script language: the result of a group by query. The
// keys, then one value per group for each column of the select list (the
// aggregates that decompose in one pass over the rows, the built-in
// aggregates all groups at once, the others group by group); a key the
// select list names takes its place there; a having condition keeps the
// groups where it holds.
#include <string>
#include <vector>

#include "krv/util.h"
#include "krv/vector.h"
#include "script/script_eval.h"
#include "script/script_eval_query_group_pass.h"
#include "script/script_eval_query_interval.h"

namespace krv {
namespace script {

namespace {

// The name of group by key k: its alias, else the name its expression gives.
std::string keyName(const QueryDecl& q, size_t k) {
    if (k < q.groupAliases.size() && !q.groupAliases[k].empty()) return q.groupAliases[k];
    return defaultColumnName(*q.groupBy[k], k);
}

// The group by key a select-list column names (-1 for none): a name that is
// a key's alias or the key's own name, or the key's expression written again.
int keyOfColumn(const QueryDecl& q, const Node& column, std::vector<std::string>& keyTexts) {
    for (size_t k = 0; k < q.groupBy.size(); ++k) {
        const Node& key = *q.groupBy[k];
        const bool aliased = k < q.groupAliases.size() && !q.groupAliases[k].empty();
        if (column.kind == NodeKind::Var) {
            if (aliased ? column.name == q.groupAliases[k] : key.kind == NodeKind::Var && key.name == column.name)
                return static_cast<int>(k);
        } else if (key.kind != NodeKind::Var && column.kind == key.kind) {
            if (keyTexts.empty()) keyTexts.resize(q.groupBy.size());
            if (keyTexts[k].empty()) keyTexts[k] = renderNode(key);
            if (renderNode(column) == keyTexts[k]) return static_cast<int>(k);
        }
    }
    return -1;
}

}  // namespace

// group by: the keys, then one value per group for each column. A key the
// select list names takes its place there; the other keys come first. A
// having condition is computed as one more column and keeps the groups
// where it is true.
void Evaluator::queryGroup(QueryRun& run, GroupedRows& grouped) {
    const QueryDecl& q = run.q;
    std::vector<int> keyOf(run.names.size(), -1);
    if (!run.selectAll) {
        std::vector<std::string> keyTexts;
        for (size_t i = 0; i < run.nodes.size(); ++i) keyOf[i] = keyOfColumn(q, *run.nodes[i], keyTexts);
    }
    const size_t havingAt = run.names.size();
    if (q.having) {
        if (run.selectAll) run.nodes.resize(run.names.size(), nullptr);
        run.nodes.push_back(q.having.get());
        run.names.push_back(std::string());
        keyOf.push_back(-1);
    }
    std::vector<ConstantSP> out(run.names.size());
    // Aggregates that decompose run together in one pass over the rows
    // (finding the groups, when they are left to it); the other columns
    // are evaluated group by group.
    if (!run.selectAll && (grouped.groupCount > 0 || grouped.pending())) groupAggregates(run, grouped, out);
    findPendingGroups(grouped);
    const INDEX groupCount = grouped.groupCount;
    VectorSP firstRows = indexVector(grouped.firstRows);
    std::vector<ConstantSP> keys;
    for (size_t k = 0; k < q.groupBy.size(); ++k) keys.push_back(takeRows(grouped.keyValues[k], firstRows));
    for (size_t i = 0; i < out.size(); ++i) {
        if (keyOf[i] >= 0) out[i] = keys[static_cast<size_t>(keyOf[i])];
    }
    std::vector<size_t> perGroup;
    for (size_t i = 0; i < run.names.size(); ++i) {
        if (!out[i]) perGroup.push_back(i);
    }
    if (!perGroup.empty() && groupCount > 0) {
        // Every group's rows gathered once, in group order.
        grouped.countRows();
        GroupOrder ordered;
        ordered.source = &run.scope;
        ordered.grouped = &grouped;
        if (!run.selectAll) {
            // Built-in aggregates: all groups at once on the worker pool.
            std::vector<size_t> rest;
            for (size_t i : perGroup) {
                out[i] = groupSplit(run, grouped, ordered, *run.nodes[i]);
                if (!out[i]) rest.push_back(i);
            }
            perGroup.swap(rest);
        }
        for (INDEX g = 0; g < groupCount && !perGroup.empty(); ++g) {
            QueryScope groupScope;
            groupScope.table = run.scope.table;
            groupScope.ordered = &ordered;
            groupScope.groupStart = grouped.offsets[g];
            groupScope.groupLength = grouped.groupSize(g);
            QueryGuard inner(*this, &groupScope);
            for (size_t i : perGroup) {
                const bool selected = run.selectAll && i != havingAt;
                ConstantSP v = selected ? groupScope.column(run.names[i]) : eval(*run.nodes[i]);
                const Node& at = selected ? run.node : *run.nodes[i];
                if (!v->isScalar()) {
                    if (i == havingAt) fail(at, "The having condition must give one value per group");
                    fail(at, "A column of a group by query must give one value per group: aggregate it "
                             "(sum, avg, count, first, last, ...) or select a group by key");
                }
                if (!out[i]) {
                    DATA_TYPE type = v->getType() == DT_VOID ? DT_DOUBLE : v->getType();
                    out[i] = Util::createVector(type, groupCount, 0, true, v->getExtraParamForType());
                    if (!out[i]) fail(at, "A column cannot hold values of type " + Util::getDataTypeString(type));
                }
                Vector* column = static_cast<Vector*>(out[i].get());
                if (v->getType() == DT_VOID ? (column->setNull(g), false) : !column->set(g, v)) {
                    fail(at, "The values of a column differ in type between groups");
                }
            }
        }
    }
    for (size_t i = 0; i < out.size(); ++i) {
        if (!out[i]) out[i] = Util::createVector(DT_DOUBLE, 0);
    }
    run.rows = groupCount;
    if (q.having) {
        // The groups whose condition is true (not false, not null).
        ConstantSP condition = out[havingAt];
        out.pop_back();
        run.nodes.pop_back();
        run.names.pop_back();
        keyOf.pop_back();
        if (condition->getType() != DT_BOOL && groupCount > 0) {
            fail(*q.having, "The having condition must be true or false for each group, not of type " +
                                Util::getDataTypeString(condition->getType()));
        }
        if (groupCount > 0) {
            VectorSP kept = truePositions(*static_cast<const Vector*>(condition.get()));
            if (kept->size() != groupCount) {
                for (ConstantSP& key : keys) key = takeRows(key, kept);
                for (ConstantSP& column : out) column = takeRows(column, kept);
                run.rows = kept->size();
            }
        }
    }
    // Keys first, then the select list; then the empty bins of an interval
    // key filled, then the keys the select list names moved to their places.
    std::vector<std::string> allNames;
    for (size_t k = 0; k < q.groupBy.size(); ++k) allNames.push_back(keyName(q, k));
    for (size_t i = 0; i < run.names.size(); ++i) {
        // A key selected under its own name keeps the key's name.
        const bool plain = keyOf[i] >= 0 && (i >= q.aliases.size() || q.aliases[i].empty()) &&
                           q.columns[i]->kind != NodeKind::Alias;
        allNames.push_back(plain ? keyName(q, static_cast<size_t>(keyOf[i])) : run.names[i]);
    }
    run.names = allNames;
    run.columns = keys;
    run.columns.insert(run.columns.end(), out.begin(), out.end());
    fillIntervalBins(run, [this](const Node& n) { return eval(n); });
    std::vector<bool> selected(q.groupBy.size(), false);
    for (size_t i = 0; i < keyOf.size(); ++i) {
        if (keyOf[i] < 0) continue;
        const size_t k = static_cast<size_t>(keyOf[i]);
        run.columns[q.groupBy.size() + i] = run.columns[k];
        selected[k] = true;
    }
    std::vector<std::string> names;
    std::vector<ConstantSP> columns;
    for (size_t c = 0; c < run.columns.size(); ++c) {
        if (c < q.groupBy.size() && selected[c]) continue;
        names.push_back(run.names[c]);
        columns.push_back(run.columns[c]);
    }
    run.keyColumns = q.groupBy.size();
    for (bool moved : selected) run.keyColumns -= moved ? 1 : 0;
    run.names.swap(names);
    run.columns.swap(columns);
    // A key selected twice (or under two names) is a column of its own each time.
    for (size_t i = 0; i < keyOf.size(); ++i) {
        if (keyOf[i] < 0) continue;
        for (size_t j = 0; j < i; ++j) {
            if (keyOf[j] == keyOf[i]) {
                ConstantSP& c = run.columns[run.keyColumns + i];
                c = c->getValue();
                break;
            }
        }
    }
}

}  // namespace script
}  // namespace krv
