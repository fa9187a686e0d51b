// Evaluator of the script language: queries. A query runs in stages over
// index vectors: filter (where), project (the select list), then either
// order and limit of the rows and the columns' values, or grouping (group
// by: one row per group; context by: one row per input row, computed within
// its group) followed by order and limit of the result; last the result is
// assembled into a table (or a vector or scalar for exec).
#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "krv/exceptions.h"
#include "krv/expression.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "script/script_eval.h"

namespace krv {
namespace script {
namespace {

// One sort or group key read once into a typed array.
struct KeyColumn {
    enum Kind { Integer, Floating, Text } kind = Integer;
    std::vector<long long> ints;
    std::vector<double> doubles;
    std::vector<std::string> texts;

    int compare(INDEX i, INDEX j) const {
        switch (kind) {
            case Integer: return ints[i] < ints[j] ? -1 : ints[i] > ints[j] ? 1 : 0;
            case Floating: return doubles[i] < doubles[j] ? -1 : doubles[i] > doubles[j] ? 1 : 0;
            default: return texts[i].compare(texts[j]) < 0 ? -1 : texts[i] == texts[j] ? 0 : 1;
        }
    }
};

KeyColumn readKey(const Node& at, const ConstantSP& value, INDEX rows) {
    KeyColumn key;
    if (value->isScalar() || !value->isArray() || value->size() != rows) {
        fail(at, "A sort or group key must be a vector with one value per row");
    }
    const Vector* vec = static_cast<const Vector*>(value.get());
    DATA_CATEGORY cat = value->getCategory();
    if (cat == INTEGRAL || cat == LOGICAL || cat == TEMPORAL) {
        key.kind = KeyColumn::Integer;
        key.ints.resize(rows);
        if (rows > 0) vec->getLong(0, rows, key.ints.data());
    } else if (cat == FLOATING || cat == DENARY) {
        key.kind = KeyColumn::Floating;
        key.doubles.resize(rows);
        if (rows > 0) vec->getDouble(0, rows, key.doubles.data());
    } else if (cat == LITERAL) {
        key.kind = KeyColumn::Text;
        key.texts.resize(rows);
        if (rows > 0) vec->getString(0, rows, key.texts.data());
    } else {
        fail(at, "Values of type " + Util::getDataTypeString(value->getType()) + " cannot be sorted or grouped");
    }
    return key;
}

VectorSP indexVector(const std::vector<INDEX>& positions) {
    VectorSP v = Util::createVector(DT_INT, static_cast<INDEX>(positions.size()));
    if (!positions.empty()) std::memcpy(v->getDataArray(), positions.data(), positions.size() * sizeof(INDEX));
    return v;
}

// Dense group numbers of the rows by the key columns, numbered in key order.
std::vector<INDEX> groupIds(const std::vector<KeyColumn>& keys, INDEX rows, INDEX& groupCount) {
    std::vector<INDEX> ids(rows, 0);
    INDEX count = rows > 0 ? 1 : 0;
    for (const KeyColumn& key : keys) {
        std::unordered_map<long long, INDEX> codesInt;
        std::unordered_map<std::string, INDEX> codesText;
        std::vector<INDEX> codes(rows);
        INDEX distinct = 0;
        for (INDEX i = 0; i < rows; ++i) {
            INDEX code;
            if (key.kind == KeyColumn::Text) {
                code = codesText.emplace(key.texts[i], distinct).first->second;
            } else {
                long long bits;
                if (key.kind == KeyColumn::Integer) {
                    bits = key.ints[i];
                } else {
                    double d = key.doubles[i] == 0.0 ? 0.0 : key.doubles[i];
                    std::memcpy(&bits, &d, sizeof bits);
                }
                code = codesInt.emplace(bits, distinct).first->second;
            }
            if (code == distinct) ++distinct;
            codes[i] = code;
        }
        std::unordered_map<long long, INDEX> combined;
        INDEX next = 0;
        for (INDEX i = 0; i < rows; ++i) {
            long long k = static_cast<long long>(ids[i]) * distinct + codes[i];
            INDEX id = combined.emplace(k, next).first->second;
            if (id == next) ++next;
            ids[i] = id;
        }
        count = next;
    }
    // Renumber the groups in key order (by their first rows).
    std::vector<INDEX> first(count, -1);
    for (INDEX i = 0; i < rows; ++i) {
        if (first[ids[i]] < 0) first[ids[i]] = i;
    }
    std::vector<INDEX> order(count);
    for (INDEX g = 0; g < count; ++g) order[g] = g;
    std::stable_sort(order.begin(), order.end(), [&](INDEX x, INDEX y) {
        for (const KeyColumn& key : keys) {
            int c = key.compare(first[x], first[y]);
            if (c != 0) return c < 0;
        }
        return false;
    });
    std::vector<INDEX> rank(count);
    for (INDEX r = 0; r < count; ++r) rank[order[r]] = r;
    for (INDEX i = 0; i < rows; ++i) ids[i] = rank[ids[i]];
    groupCount = count;
    return ids;
}

// Positions of each group's rows, in row order.
std::vector<std::vector<INDEX>> groupPositions(const std::vector<INDEX>& ids, INDEX groupCount) {
    std::vector<std::vector<INDEX>> groups(groupCount);
    std::vector<INDEX> counts(groupCount, 0);
    for (INDEX id : ids) ++counts[id];
    for (INDEX g = 0; g < groupCount; ++g) groups[g].reserve(counts[g]);
    for (INDEX i = 0; i < static_cast<INDEX>(ids.size()); ++i) groups[ids[i]].push_back(i);
    return groups;
}

// Stable permutation of `rows` rows by the keys.
std::vector<INDEX> sortPermutation(const std::vector<KeyColumn>& keys, const std::vector<bool>& ascending, INDEX rows) {
    std::vector<INDEX> perm(rows);
    for (INDEX i = 0; i < rows; ++i) perm[i] = i;
    std::stable_sort(perm.begin(), perm.end(), [&](INDEX x, INDEX y) {
        for (size_t k = 0; k < keys.size(); ++k) {
            int c = keys[k].compare(x, y);
            if (c != 0) return ascending[k] ? c < 0 : c > 0;
        }
        return false;
    });
    return perm;
}

ConstantSP take(const ConstantSP& value, const ConstantSP& positions) {
    std::vector<ConstantSP> args{value, positions};
    return OperatorImp::at(nullptr, args);
}

std::string defaultColumnName(const Node& n, size_t index) {
    if (n.kind == NodeKind::Var) return n.name;
    if (n.kind == NodeKind::Call && n.kids[0]->kind == NodeKind::Var) {
        std::string name = n.kids[0]->name;
        if (n.kids.size() > 1 && n.kids[1] && n.kids[1]->kind == NodeKind::Var) name += "_" + n.kids[1]->name;
        return name;
    }
    return "col" + std::to_string(index + 1);
}

void makeNamesDistinct(std::vector<std::string>& names) {
    for (size_t i = 0; i < names.size(); ++i) {
        std::string base = names[i];
        for (int k = 1;; ++k) {
            bool clash = false;
            for (size_t j = 0; j < i; ++j) clash |= names[j] == names[i];
            if (!clash) break;
            names[i] = base + "_" + std::to_string(k);
        }
    }
}

// A vector of `rows` rows from a column result: vectors must have that
// length, scalars are repeated.
ConstantSP columnOf(const Node& at, const ConstantSP& value, INDEX rows) {
    if (value->isScalar()) {
        DATA_TYPE type = value->getType() == DT_VOID ? DT_DOUBLE : value->getType();
        VectorSP vec = Util::createVector(type, rows, 0, true, value->getExtraParamForType());
        if (!vec) fail(at, "A column cannot hold values of type " + Util::getDataTypeString(type));
        if (rows > 0) vec->fill(0, rows, value);
        return vec;
    }
    if (!value->isVector() || value->size() != rows) {
        fail(at, "A column must give one value per row (" + std::to_string(rows) + ")");
    }
    return value;
}

}  // namespace

// The state of one query while its stages run.
struct QueryRun {
    explicit QueryRun(const Node& n) : node(n), q(*n.query) {}

    const Node& node;
    const QueryDecl& q;
    QueryScope scope;  // the from table and the rows the stages keep
    INDEX rows = 0;
    // The select list: names and nodes (none for `*`, which takes every column).
    std::vector<std::string> names;
    std::vector<const Node*> nodes;
    bool selectAll = false;
    bool hasLimit = false;
    long long limit = 0;
    // The result's columns, and for context by the input row behind each result row.
    std::vector<ConstantSP> columns;
    ConstantSP inputRows;

    ConstantSP allRows() const { return scope.rows ? scope.rows : ConstantSP(Util::createIndexVector(0, rows)); }
    // Where errors of select-list column i are reported.
    const Node& columnNode(size_t i) const { return selectAll ? node : *nodes[i]; }
    // The first position and the count the limit keeps of `size` rows.
    std::pair<INDEX, INDEX> limited(INDEX size) const {
        if (!hasLimit) return {0, size};
        if (limit >= 0) return {0, static_cast<INDEX>(std::min<long long>(limit, size))};
        INDEX n2 = static_cast<INDEX>(std::min<long long>(-limit, size));
        return {size - n2, n2};
    }
};

// The rows of a grouped query split by its group keys.
struct GroupedRows {
    std::vector<ConstantSP> keyValues;  // one per group key, a value per row
    INDEX groupCount = 0;
    std::vector<std::vector<INDEX>> groups;  // positions of each group's rows
    ConstantSP baseRows;                     // table rows behind those positions
};

ConstantSP Evaluator::query(const Node& n) {
    QueryRun run(n);
    const QueryDecl& q = run.q;
    ConstantSP from = eval(*q.from);
    if (!from->isTable()) fail(*q.from, "The from clause must give a table");
    run.scope.table = TableSP(static_cast<Table*>(from.get()));
    QueryGuard guard(*this, &run.scope);

    queryFilter(run);
    queryProject(run);
    queryReadLimit(run);
    if (q.groupBy.empty()) {
        queryOrderAndLimitRows(run);
        queryColumns(run);
    } else {
        GroupedRows grouped = queryGroupRows(run);
        if (q.contextBy) {
            queryContext(run, grouped);
        } else {
            queryGroup(run, grouped);
        }
        queryOrderAndLimitResult(run);
    }
    return queryAssemble(run);
}

// where: the rows whose condition holds.
void Evaluator::queryFilter(QueryRun& run) {
    const QueryDecl& q = run.q;
    QueryScope& scope = run.scope;
    if (q.where) {
        ConstantSP mask = eval(*q.where);
        if (mask->isScalar()) {
            if (mask->isNull() || mask->getBool() == 0) scope.setRows(Util::createVector(DT_INT, 0));
        } else {
            if (mask->getType() != DT_BOOL || mask->size() != scope.size()) {
                fail(*q.where, "The where clause must give a BOOL value per row");
            }
            std::vector<ConstantSP> args{mask, Expression::void_};
            scope.setRows(OperatorImp::at(heap(), args));
        }
    }
    run.rows = scope.size();
}

// The select list: names and nodes (or every column for `*`).
void Evaluator::queryProject(QueryRun& run) {
    const QueryDecl& q = run.q;
    run.selectAll = q.selectAll || (q.columns.size() == 1 && q.columns[0]->kind == NodeKind::Var &&
                                    q.columns[0]->name == "*");
    if (run.selectAll) {
        const TableSP& table = run.scope.table;
        for (INDEX c = 0; c < table->columns(); ++c) run.names.push_back(table->getColumnName(c));
        return;
    }
    for (size_t i = 0; i < q.columns.size(); ++i) {
        const Node* column = q.columns[i].get();
        std::string alias = i < q.aliases.size() ? q.aliases[i] : std::string();
        if (column->kind == NodeKind::Alias) {
            if (alias.empty()) alias = column->name;
            column = column->kids[0].get();
        }
        run.nodes.push_back(column);
        run.names.push_back(alias.empty() ? defaultColumnName(*column, i) : alias);
    }
}

void Evaluator::queryReadLimit(QueryRun& run) {
    const QueryDecl& q = run.q;
    if (!q.limit) return;
    ConstantSP l = eval(*q.limit);
    if (!l->isScalar() || l->isNull() || (l->getCategory() != INTEGRAL)) fail(*q.limit, "The limit must be an integer");
    run.limit = l->getLong();
    run.hasLimit = true;
}

// Without grouping, order by and limit choose the rows the columns see.
void Evaluator::queryOrderAndLimitRows(QueryRun& run) {
    const QueryDecl& q = run.q;
    QueryScope& scope = run.scope;
    if (!q.orderBy.empty()) {
        std::vector<KeyColumn> keys;
        for (const NodePtr& k : q.orderBy) keys.push_back(readKey(*k, eval(*k), run.rows));
        scope.setRows(take(run.allRows(), indexVector(sortPermutation(keys, q.ascending, run.rows))));
    }
    if (run.hasLimit) {
        std::pair<INDEX, INDEX> range = run.limited(run.rows);
        scope.setRows(take(run.allRows(), Util::createIndexVector(range.first, range.second)));
        run.rows = range.second;
    }
}

// Without grouping: the select list's values over the chosen rows, as
// columns of one length (exec of one column keeps its value as it is).
void Evaluator::queryColumns(QueryRun& run) {
    std::vector<ConstantSP>& columns = run.columns;
    for (size_t i = 0; i < run.names.size(); ++i) {
        columns.push_back(run.selectAll ? run.scope.column(run.names[i]) : eval(*run.nodes[i]));
    }
    // A result column held elsewhere too (a column of the from table, a
    // variable, a literal) is copied, so that changing the result in
    // place never changes its source.
    run.scope.cache.clear();
    for (ConstantSP& c : columns) {
        if (c.count() > 1 && !c->isTable() && !asFunction(c)) c = c->getValue();
    }
    if (run.q.exec && columns.size() == 1) return;
    bool allScalar = true;
    for (const ConstantSP& c : columns) allScalar &= c->isScalar();
    INDEX outRows = allScalar ? 1 : run.rows;
    for (size_t i = 0; i < columns.size(); ++i) columns[i] = columnOf(run.columnNode(i), columns[i], outRows);
}

// The rows split by the group keys, groups numbered in key order.
GroupedRows Evaluator::queryGroupRows(QueryRun& run) {
    GroupedRows grouped;
    std::vector<KeyColumn> keys;
    for (const NodePtr& k : run.q.groupBy) {
        grouped.keyValues.push_back(eval(*k));
        keys.push_back(readKey(*k, grouped.keyValues.back(), run.rows));
    }
    std::vector<INDEX> ids = groupIds(keys, run.rows, grouped.groupCount);
    grouped.groups = groupPositions(ids, grouped.groupCount);
    grouped.baseRows = run.allRows();
    return grouped;
}

// group by: the keys, then one value per group for each column.
void Evaluator::queryGroup(QueryRun& run, GroupedRows& grouped) {
    const QueryDecl& q = run.q;
    const INDEX groupCount = grouped.groupCount;
    std::vector<VectorSP> out(run.names.size());
    std::vector<INDEX> firsts;
    for (const auto& g : grouped.groups) firsts.push_back(g.front());
    VectorSP firstRows = indexVector(firsts);
    std::vector<std::string> keyNames;
    for (size_t k = 0; k < q.groupBy.size(); ++k) {
        keyNames.push_back(defaultColumnName(*q.groupBy[k], k));
        run.columns.push_back(take(grouped.keyValues[k], firstRows));
    }
    for (INDEX g = 0; g < groupCount; ++g) {
        QueryScope groupScope;
        groupScope.table = run.scope.table;
        groupScope.rows = take(grouped.baseRows, indexVector(grouped.groups[g]));
        QueryGuard inner(*this, &groupScope);
        for (size_t i = 0; i < run.names.size(); ++i) {
            ConstantSP v = run.selectAll ? groupScope.column(run.names[i]) : eval(*run.nodes[i]);
            const Node& at = run.columnNode(i);
            if (!v->isScalar()) fail(at, "A column of a group by query must give one value per group");
            if (!out[i]) {
                DATA_TYPE type = v->getType() == DT_VOID ? DT_DOUBLE : v->getType();
                out[i] = Util::createVector(type, groupCount, 0, true, v->getExtraParamForType());
                if (!out[i]) fail(at, "A column cannot hold values of type " + Util::getDataTypeString(type));
            }
            if (v->getType() == DT_VOID ? (out[i]->setNull(g), false) : !out[i]->set(g, v)) {
                fail(at, "The values of a column differ in type between groups");
            }
        }
    }
    std::vector<std::string> allNames = keyNames;
    allNames.insert(allNames.end(), run.names.begin(), run.names.end());
    run.names = allNames;
    for (size_t i = 0; i < out.size(); ++i) {
        run.columns.push_back(out[i] ? ConstantSP(out[i]) : ConstantSP(Util::createVector(DT_DOUBLE, 0)));
    }
    run.rows = groupCount;
}

// context by: one row per input row, each column evaluated within its group;
// a limit applies within each group.
void Evaluator::queryContext(QueryRun& run, GroupedRows& grouped) {
    const QueryDecl& q = run.q;
    std::vector<std::vector<INDEX>>& groups = grouped.groups;
    std::vector<VectorSP> out(run.names.size());
    if (!q.groupSort.empty()) {
        // Rows of each group in the order of the group sort keys.
        std::vector<KeyColumn> sortKeys;
        for (const NodePtr& k : q.groupSort) sortKeys.push_back(readKey(*k, eval(*k), run.rows));
        for (auto& g : groups) {
            std::stable_sort(g.begin(), g.end(), [&](INDEX x, INDEX y) {
                for (const KeyColumn& key : sortKeys) {
                    int c = key.compare(x, y);
                    if (c != 0) return q.groupSortAscending ? c < 0 : c > 0;
                }
                return false;
            });
        }
    }
    for (INDEX g = 0; g < grouped.groupCount; ++g) {
        VectorSP positions = indexVector(groups[g]);
        QueryScope groupScope;
        groupScope.table = run.scope.table;
        groupScope.rows = take(grouped.baseRows, positions);
        INDEX groupRows = positions->size();
        QueryGuard inner(*this, &groupScope);
        for (size_t i = 0; i < run.names.size(); ++i) {
            const Node& at = run.columnNode(i);
            ConstantSP v = run.selectAll ? groupScope.column(run.names[i]) : eval(*run.nodes[i]);
            ConstantSP col = columnOf(at, v, groupRows);
            if (!out[i]) {
                out[i] = Util::createVector(col->getType(), run.rows, 0, true, col->getExtraParamForType());
                if (!out[i]) fail(at, "A column cannot hold values of type " + Util::getDataTypeString(col->getType()));
            }
            std::vector<ConstantSP> args{out[i], positions, col};
            positioned(at, [&] { OperatorImp::fillInPlace(heap(), args); });
        }
    }
    for (size_t i = 0; i < out.size(); ++i) {
        run.columns.push_back(out[i] ? ConstantSP(out[i]) : ConstantSP(Util::createVector(DT_DOUBLE, 0)));
    }
    run.inputRows = grouped.baseRows;
    if (run.hasLimit) {
        // The limit applies within each group.
        std::vector<INDEX> keep;
        for (const auto& g : groups) {
            std::pair<INDEX, INDEX> range = run.limited(static_cast<INDEX>(g.size()));
            keep.insert(keep.end(), g.begin() + range.first, g.begin() + range.first + range.second);
        }
        std::sort(keep.begin(), keep.end());
        VectorSP kept = indexVector(keep);
        for (ConstantSP& c : run.columns) c = take(c, kept);
        run.inputRows = take(grouped.baseRows, kept);
        run.rows = kept->size();
        run.hasLimit = false;
    }
}

// After grouping, order by and limit apply to the result's columns and, for
// context by, to the columns of the input row behind each result row.
void Evaluator::queryOrderAndLimitResult(QueryRun& run) {
    const QueryDecl& q = run.q;
    if (q.orderBy.empty() && !run.hasLimit) return;
    makeNamesDistinct(run.names);
    TableSP result = Util::createTable(run.names, run.columns);
    QueryScope inputScope;
    inputScope.table = run.scope.table;
    inputScope.rows = run.inputRows;
    QueryScope resultScope;
    resultScope.table = result;
    if (run.inputRows) resultScope.fallback = &inputScope;
    QueryGuard inner(*this, &resultScope);
    std::vector<INDEX> perm;
    if (!q.orderBy.empty()) {
        std::vector<KeyColumn> sortKeys;
        for (const NodePtr& k : q.orderBy) sortKeys.push_back(readKey(*k, eval(*k), run.rows));
        perm = sortPermutation(sortKeys, q.ascending, run.rows);
    } else {
        for (INDEX i = 0; i < run.rows; ++i) perm.push_back(i);
    }
    std::pair<INDEX, INDEX> range = run.limited(run.rows);
    perm = std::vector<INDEX>(perm.begin() + range.first, perm.begin() + range.first + range.second);
    VectorSP kept = indexVector(perm);
    for (ConstantSP& c : run.columns) c = take(c, kept);
}

// The result: a table of the columns, or for exec of one column (after the
// group keys, for group by) that column's values.
ConstantSP Evaluator::queryAssemble(QueryRun& run) {
    const QueryDecl& q = run.q;
    const size_t keyColumns = q.groupBy.empty() || q.contextBy ? 0 : q.groupBy.size();
    if (q.exec && run.columns.size() == keyColumns + 1) return run.columns.back();
    makeNamesDistinct(run.names);
    return Util::createTable(run.names, run.columns);
}

}  // namespace script
}  // namespace krv
