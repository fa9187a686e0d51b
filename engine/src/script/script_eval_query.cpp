// Evaluator of the script language: queries. A query runs in stages over
// index vectors: filter (where), project (the select list), then either
// order and limit of the rows and the columns' values, or grouping (group
// by: one row per group; context by: one row per input row, computed within
// its group, in script_eval_query_context.cpp) followed by order and limit
// of the result; last the result is assembled into a table (or a vector or
// scalar for exec). Group formation and one-pass aggregates are in
// script_eval_query_group.cpp.
#include <algorithm>
#include <cstring>
#include <functional>
#include <unordered_map>

#include "krv/exceptions.h"
#include "krv/interrupt.h"
#include "krv/type_traits.h"
#include "krv/expression.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "ops/select_blocks.h"
#include "runtime/worker_pool.h"
#include "script/script_eval.h"
#include "script/script_eval_query_group_pass.h"
#include "script/script_eval_query_interval.h"
#include "storage/catalog_store.h"
#include "value/finite_values.h"
#include "vector/sort_kernels.h"
#include "vector/unfilled_vector.h"

namespace krv {
namespace script {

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

VectorSP newPositions(INDEX n, INDEX*& data) {
    static const VectorSP prototype = Util::createVector(DT_INT, 0, 1);
    void* storage = nullptr;
    VectorSP out = vecimpl::unfilledLike(*prototype, n, storage);
    if (!out) {
        out = Util::createVector(DT_INT, n);
        storage = out->getDataArray();
    }
    out->setNullFlag(false);
    data = static_cast<INDEX*>(storage);
    return out;
}

// The positions where a BOOL mask is true (not null), counted first and
// then written into storage of exactly that size. A long mask is counted
// and written a morsel per task, each morsel's positions at the place the
// counts before it leave.
VectorSP truePositions(const Vector& mask) {
    const INDEX n = mask.size();
    constexpr INDEX BLOCK = 1024;
    auto count = [&](INDEX from, INDEX to) {
        char buf[BLOCK];
        INDEX c = 0;
        for (INDEX start = from; start < to; start += BLOCK) {
            int len = static_cast<int>(std::min(BLOCK, to - start));
            const char* b = mask.getBoolConst(start, len, buf);
            for (int k = 0; k < len; ++k) c += b[k] != 0 && b[k] != NULL_BOOL;
        }
        return c;
    };
    auto write = [&](INDEX from, INDEX to, INDEX* p) {
        char buf[BLOCK];
        INDEX at = 0;
        for (INDEX start = from; start < to; start += BLOCK) {
            int len = static_cast<int>(std::min(BLOCK, to - start));
            const char* b = mask.getBoolConst(start, len, buf);
            for (int k = 0; k < len; ++k) {
                if (b[k] != 0 && b[k] != NULL_BOOL) p[at++] = start + k;
            }
        }
    };
    INDEX* p;
    if (pool::parallel(n) && mask.getDataArray()) {
        const INDEX morsels = (n + pool::MORSEL - 1) / pool::MORSEL;
        std::vector<INDEX> counts(static_cast<size_t>(morsels) + 1, 0);
        pool::forMorsels(n, [&](INDEX from, INDEX to) { counts[from / pool::MORSEL + 1] = count(from, to); });
        for (INDEX m = 0; m < morsels; ++m) counts[m + 1] += counts[m];
        VectorSP out = newPositions(counts.back(), p);
        pool::forMorsels(n, [&](INDEX from, INDEX to) {
            if (counts[from / pool::MORSEL + 1] > counts[from / pool::MORSEL]) write(from, to, p + counts[from / pool::MORSEL]);
        });
        return out;
    }
    VectorSP out = newPositions(count(0, n), p);
    write(0, n, p);
    return out;
}

std::string defaultColumnName(const Node& n, size_t index) {
    if (n.kind == NodeKind::Var) return n.name;
    if (isCountAll(n)) return "count";
    if (n.kind == NodeKind::Call && n.kids[0]->kind == NodeKind::Var) {
        std::string name = n.kids[0]->name;
        if (n.kids.size() > 1 && n.kids[1] && n.kids[1]->kind == NodeKind::Var) name += "_" + n.kids[1]->name;
        return name;
    }
    return "col" + std::to_string(index + 1);
}

namespace {

void makeNamesDistinct(std::vector<std::string>& names) {
    auto clashes = [&](size_t i) {
        for (size_t j = 0; j < i; ++j)
            if (names[j] == names[i]) return true;
        return false;
    };
    for (size_t i = 0; i < names.size(); ++i) {
        if (!clashes(i)) continue;
        const std::string base = names[i];
        for (int k = 1; clashes(i); ++k) names[i] = base + "_" + std::to_string(k);
    }
}

// The rows where x op c holds for the n values x of p: positions are
// selected a block at a time into working memory, then copied into a
// vector of the count.
template <class T>
VectorSP rowsWhere(Op op, const T* p, INDEX n, T c) {
    const opimpl::SelectOp sop = op == Op::Lt   ? opimpl::SelectOp::Lt
                                 : op == Op::Le ? opimpl::SelectOp::Le
                                 : op == Op::Gt ? opimpl::SelectOp::Gt
                                                : opimpl::SelectOp::Ge;
    Scratch<INDEX> all(static_cast<size_t>(n));
    if (pool::parallel(n)) {
        // A morsel per task, each selecting into its own place of the
        // working memory; then copied together in order.
        const INDEX morsels = (n + pool::MORSEL - 1) / pool::MORSEL;
        std::vector<INDEX> counts(static_cast<size_t>(morsels) + 1, 0);
        pool::forMorsels(n, [&](INDEX from, INDEX to) {
            counts[from / pool::MORSEL + 1] = opimpl::selectWhere(sop, p + from, to - from, c, all.data() + from, from);
        });
        std::vector<INDEX> at(counts);
        for (INDEX m = 0; m < morsels; ++m) at[m + 1] += at[m];
        INDEX* kept;
        VectorSP out = newPositions(at.back(), kept);
        pool::forMorsels(n, [&](INDEX from, INDEX) {
            const INDEX m = from / pool::MORSEL;
            if (counts[m + 1] > 0) {
                std::memcpy(kept + at[m], all.data() + from, static_cast<size_t>(counts[m + 1]) * sizeof(INDEX));
            }
        });
        return out;
    }
    const INDEX count = opimpl::selectWhere(sop, p, n, c, all.data());
    INDEX* kept;
    VectorSP out = newPositions(count, kept);
    if (count > 0) std::memcpy(kept, all.data(), static_cast<size_t>(count) * sizeof(INDEX));
    return out;
}

// The rows of `where column < constant` (<=, >, >=) found straight from a
// DOUBLE, INT or LONG column, as the comparison and the mask would find
// them (a null is below every value); empty for any other condition.
VectorSP columnAgainstConstant(const Node& where, QueryScope& scope) {
    ColumnBound bound;
    if (!columnBound(where, scope, bound)) return VectorSP();
    return bound.visit([&](const auto* data, auto c) { return rowsWhere(bound.op, data, bound.rows, c); });
}


// Conditions `column = value` and `column in values` joined by `and`, each
// value a literal, a variable or a vector of them (nothing that reads the
// table): the columns and value nodes, or false for any other condition.
bool keyConditions(const Node& where, const Table& table, std::vector<INDEX>& columns,
                   std::vector<const Node*>& values) {
    if (where.kind == NodeKind::And) {
        // A chain a and b and c ... is walked down its left operands in a
        // loop (it may be long), then taken in order.
        std::vector<const Node*> rights;
        const Node* left = &where;
        for (; left->kind == NodeKind::And; left = left->kids[0].get()) rights.push_back(left->kids[1].get());
        if (!keyConditions(*left, table, columns, values)) return false;
        for (auto it = rights.rbegin(); it != rights.rend(); ++it)
            if (!keyConditions(**it, table, columns, values)) return false;
        return true;
    }
    if (where.kind != NodeKind::Binary || (where.op != Op::Eq && where.op != Op::In)) return false;
    auto columnOf = [&](const Node& n) { return n.kind == NodeKind::Var ? table.getColumnIndex(n.name) : INDEX(-1); };
    auto constant = [&](const Node& n) { return readsNoColumn(n, table); };
    const Node* column = where.kids[0].get();
    const Node* value = where.kids[1].get();
    if (where.op == Op::Eq && columnOf(*column) < 0) std::swap(column, value);
    INDEX c = columnOf(*column);
    if (c < 0 || !constant(*value) || std::find(columns.begin(), columns.end(), c) != columns.end()) return false;
    columns.push_back(c);
    values.push_back(value);
    return true;
}

}  // namespace

bool readsNoColumn(const Node& n, const Table& table) {
    if (n.kind == NodeKind::Literal) return true;
    if (n.kind == NodeKind::Var) return table.getColumnIndex(n.name) < 0;
    if (n.kind != NodeKind::Vector) return false;
    for (const NodePtr& k : n.kids)
        if (!k || !readsNoColumn(*k, table)) return false;
    return true;
}

// A where of `=` and `in` on key columns, answered through the table's index
// when it has one for them; empty otherwise.
ConstantSP Evaluator::queryKeyLookup(const Node& where, QueryScope& scope) {
    if (scope.rows || scope.ordered || scope.table->isBasicTable()) return ConstantSP();
    std::vector<INDEX> columns;
    std::vector<const Node*> nodes;
    if (!keyConditions(where, *scope.table, columns, nodes)) return ConstantSP();
    std::vector<ConstantSP> values;
    for (const Node* n : nodes) values.push_back(eval(*n));
    return scope.table->lookupKeys(columns, values);
}

ConstantSP QueryRun::allRows() const {
    return scope.rows ? scope.rows : ConstantSP(Util::createIndexVector(0, rows));
}

ConstantSP Evaluator::query(const Node& n) {
    QueryRun run(n);
    const QueryDecl& q = run.q;
    ConstantSP from = eval(*q.from);
    if (!from->isTable()) fail(*q.from, "The from clause must give a table");
    run.scope.table = TableSP(static_cast<Table*>(from.get()));
    // A stored table other sessions may write is read through a view of
    // its rows as they are now, for the same reason.
    if (auto* stored = dynamic_cast<catalog::DfsTable*>(run.scope.table.get())) {
        ObjectPtr<catalog::DfsTable> view = stored->readView();
        // Only the partitions the where can reach are read.
        if (q.where) queryPrunePartitions(q.where, *view);
        run.scope.table = view;
    }
    // A table other threads may write (a shared or a stream table) is read
    // under its lock for the whole query: every stage sees the same rows.
    TableReadGuard readGuard(run.scope.table->getLock(), true);
    QueryGuard guard(*this, &run.scope);

    if (queryCopyWhere(run)) return queryAssemble(run);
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
        ConstantSP kept = queryKeyLookup(*q.where, scope);
        if (!kept) kept = columnAgainstConstant(*q.where, scope);
        if (!kept) kept = queryConditionChain(*q.where, scope);
        if (kept) {
            scope.setRows(kept);
            run.rows = scope.size();
            return;
        }
        ConstantSP mask = eval(*q.where);
        if (mask->isScalar()) {
            if (mask->isNull() || mask->getBool() == 0) scope.setRows(Util::createVector(DT_INT, 0));
        } else {
            if (mask->getType() != DT_BOOL || mask->size() != scope.size()) {
                fail(*q.where, "The where clause must give a BOOL value per row");
            }
            if (mask->isVector()) {
                scope.setRows(truePositions(*static_cast<const Vector*>(mask.get())));
            } else {
                std::vector<ConstantSP> args{mask, Expression::void_};
                scope.setRows(OperatorImp::at(heap(), args));
            }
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
        const INDEX count = table->columns();
        run.names.reserve(static_cast<size_t>(count));
        run.columns.reserve(static_cast<size_t>(count));
        for (INDEX c = 0; c < count; ++c) run.names.push_back(table->getColumnName(c));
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
// The most rows of an order a limit keeps that are found by one pass
// rather than by ordering every row (a heap of them is kept in the pass).
constexpr INDEX FIRST_ROWS_MOST = 4096;

void Evaluator::queryOrderAndLimitRows(QueryRun& run) {
    const QueryDecl& q = run.q;
    QueryScope& scope = run.scope;
    if (!q.orderBy.empty()) {
        // One numeric key: sorted in place, without a copy of its values.
        const ConstantSP first = eval(*q.orderBy[0]);
        VectorSP order;
        if (q.orderBy.size() == 1 && run.hasLimit) {
            // The limit keeps few of the first rows: only those are ordered.
            const std::pair<INDEX, INDEX> range = run.limited(run.rows);
            const INDEX wanted = range.first + range.second;
            if (wanted <= FIRST_ROWS_MOST) order = firstOfOrder(first, q.ascending[0], run.rows, wanted);
        }
        if (!order && q.orderBy.size() == 1) order = orderOfKey(first, q.ascending[0], run.rows);
        if (!order) {
            std::vector<KeyColumn> keys;
            for (size_t k = 0; k < q.orderBy.size(); ++k)
                keys.push_back(readKey(*q.orderBy[k], k == 0 ? first : eval(*q.orderBy[k]), run.rows));
            order = indexVector(sortPermutation(keys, q.ascending, run.rows));
        }
        // Without a where, the order is the rows themselves.
        scope.setRows(scope.rows ? take(scope.rows, order) : ConstantSP(order));
    }
    if (run.hasLimit) {
        std::pair<INDEX, INDEX> range = run.limited(run.rows);
        scope.setRows(take(run.allRows(), Util::createIndexVector(range.first, range.second)));
        run.rows = range.second;
    }
}

// A column the query did not make for the result (a column of the from
// table, a variable, a literal, a function's result) is copied, and so is a
// column that is the same value as an earlier one, so that changing the
// result in place never changes anything else, nor one of its columns another.
void ownColumns(std::vector<ConstantSP>& columns, const std::vector<char>& own) {
    for (size_t i = 0; i < columns.size(); ++i) {
        ConstantSP& c = columns[i];
        if (c->isTable() || asFunction(c)) continue;
        bool copy = !own[i];
        for (size_t j = 0; j < i && !copy; ++j) copy = columns[j].get() == c.get();
        if (copy) c = c->getValue();
    }
}

ConstantSP Evaluator::selectValue(QueryRun& run, const Node& n, bool& own) {
    own = false;
    switch (n.kind) {
        case NodeKind::Var: {
            ConstantSP v = eval(n);
            own = run.scope.gathered(n.name, v);
            return v;
        }
        case NodeKind::Call: {
            // sum or avg of arithmetic over the columns: a block at a time.
            ConstantSP v = blockAggregate(run, n);
            if (v) {
                own = true;
                return v;
            }
            return evalMade(n, own);
        }
        default:
            return evalMade(n, own);
    }
}

// Without grouping: the select list's values over the chosen rows, as
// columns of one length (exec of one column keeps its value as it is).
void Evaluator::queryColumns(QueryRun& run) {
    std::vector<ConstantSP>& columns = run.columns;
    std::vector<char> own(run.names.size(), 0);
    if (run.selectAll) {
        // Every column of the table, in order: taken by position (names are
        // unique), over the rows the stages kept.
        const QueryScope& scope = run.scope;
        if (scope.rows) {
            // Gathered into new vectors: by the table where it reads rows
            // by position itself, the others together.
            std::vector<ConstantSP> whole;
            std::vector<size_t> wholeAt;
            for (size_t i = 0; i < run.names.size(); ++i) {
                ConstantSP rows = scope.table->getColumnRows(static_cast<INDEX>(i), scope.rows);
                if (!rows) {
                    wholeAt.push_back(i);
                    whole.push_back(scope.table->getColumn(static_cast<INDEX>(i)));
                }
                columns.push_back(std::move(rows));
            }
            takeRowsOfAll(whole, scope.rows);
            for (size_t j = 0; j < wholeAt.size(); ++j) columns[wholeAt[j]] = std::move(whole[j]);
            std::fill(own.begin(), own.end(), 1);
        } else {
            for (size_t i = 0; i < run.names.size(); ++i) columns.push_back(scope.table->getColumn(static_cast<INDEX>(i)));
        }
    } else {
        for (size_t i = 0; i < run.names.size(); ++i) {
            bool made = false;
            columns.push_back(selectValue(run, *run.nodes[i], made));
            own[i] = made;
        }
    }
    run.scope.cache.clear();
    ownColumns(columns, own);
    if (run.q.exec && columns.size() == 1) return;
    bool allScalar = true;
    for (const ConstantSP& c : columns) allScalar &= c->isScalar();
    INDEX outRows = allScalar ? 1 : run.rows;
    for (size_t i = 0; i < columns.size(); ++i) columns[i] = columnOf(run.columnNode(i), columns[i], outRows);
}

// The rows split by the group keys, groups numbered in key order.
GroupedRows Evaluator::queryGroupRows(QueryRun& run) {
    GroupedRows grouped;
    std::vector<const Node*> keyNodes;
    for (const NodePtr& k : run.q.groupBy) {
        grouped.keyValues.push_back(eval(*k));
        keyNodes.push_back(k.get());
    }
    // group by leaves the groups of a narrow key to its aggregates' pass
    // (queryGroup); context by needs them at once.
    grouped.findInPass = !run.q.contextBy;
    formGroups(keyNodes, grouped, run.rows);
    grouped.baseRows = run.scope.rows;
    return grouped;
}

ConstantSP QueryScope::column(const std::string& name) {
    auto it = cache.find(name);
    if (it != cache.end()) return it->second;
    ConstantSP col;
    if (ordered) {
        ConstantSP whole = ordered->column(name);
        if (!whole) return fallback ? fallback->column(name) : ConstantSP();
        const Vector* vec = static_cast<const Vector*>(whole.get());
        col = vec->getDataArray() ? vec->getSubVector(groupStart, groupLength)
                                  : take(whole, Util::createIndexVector(groupStart, groupLength));
    } else {
        INDEX index = table->getColumnIndex(name);
        if (index < 0) return fallback ? fallback->column(name) : ConstantSP();
        if (rows) col = table->getColumnRows(index, rows);
        if (!col) col = rows ? takeRows(table->getColumn(index), rows) : table->getColumn(index);
    }
    cache.emplace(name, col);
    return col;
}

ConstantSP GroupOrder::column(const std::string& name) {
    auto it = columns.find(name);
    if (it != columns.end()) return it->second;
    if (source->table->getColumnIndex(name) < 0) return ConstantSP();
    ConstantSP byRow = source->column(name);
    ConstantSP byGroup;
    if (rowOrderWithinGroups && byRow->isVector()) {
        // One pass: each row's value goes to the next place of its group.
        const Vector& v = *static_cast<const Vector*>(byRow.get());
        void* units = nullptr;
        VectorSP out = vecimpl::unfilledLike(v, v.size(), units);
        if (out && units) {
            grouped->partition(v.getType(), v.getDataArray(), units);
            out->setNullFlag(v.getNullFlag());
            byGroup = out;
        }
    }
    if (!byGroup) {
        grouped->sortRows();
        byGroup = take(byRow, grouped->order);
    }
    columns.emplace(name, byGroup);
    return byGroup;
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
    if (run.hasInputRows) resultScope.fallback = &inputScope;
    QueryGuard inner(*this, &resultScope);
    std::vector<INDEX> perm;
    if (!q.orderBy.empty()) {
        std::vector<KeyColumn> sortKeys;
        for (const NodePtr& k : q.orderBy) {
            // A group by's aggregate written again (order by count(*) desc)
            // is its column of the result.
            ConstantSP byColumn;
            if (!q.contextBy && !run.selectAll && k->kind == NodeKind::Call) {
                const std::string text = renderNode(*k);
                for (size_t i = 0; i < run.nodes.size() && !byColumn; ++i) {
                    if (run.nodes[i] && run.nodes[i]->kind == NodeKind::Call && renderNode(*run.nodes[i]) == text)
                        byColumn = run.columns[run.keyColumns + i];
                }
            }
            sortKeys.push_back(readKey(*k, byColumn ? byColumn : eval(*k), run.rows));
        }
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
    const size_t keyColumns = q.groupBy.empty() || q.contextBy ? 0 : run.keyColumns;
    // A column the query computed (a group's sum that overflowed, say) holds
    // the null for NaN and the infinities, as a built-in's result does; the
    // table's own columns hold none.
    for (const ConstantSP& column : run.columns) {
        if (column && (column->getType() == DT_DOUBLE || column->getType() == DT_FLOAT) &&
            run.scope.table->columnPosition(*column) < 0) {
            nullNonFiniteResult(column);
        }
    }
    if (q.exec && run.columns.size() == keyColumns + 1) return run.columns.back();
    makeNamesDistinct(run.names);
    // The columns are vectors of one length and the names distinct: the
    // table checks them once more itself.
    return TableSP(new BasicTable(run.columns, run.names));
}

}  // namespace script
}  // namespace krv
