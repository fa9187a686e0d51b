// Evaluator of the script language: a stored table's where read as partition
// selection reads it (storage/partition_selection.h). The where's `and` and
// `or` are kept; each other part that reads one partitioning column alone
// becomes a condition on that column, evaluated over the values a partition
// can hold as the query evaluates it over rows (the same operators and
// functions), and, when it compares the column (or date, month, year ... of
// it) with values that read no row, also read as the intervals it keeps.
// A select leaves partitions out only when every part of its where holds or
// not row by row, on the row's own values (no aggregate or order-dependent
// function, no vector compared element by element with the rows): the
// verdicts of the rows kept are then those of the full scan.
#include <algorithm>

#include "krv/builtin_registry.h"
#include "krv/exceptions.h"
#include "krv/interrupt.h"
#include "krv/util.h"
#include "script/script_eval.h"
#include "storage/catalog_store.h"

namespace krv {
namespace script {

NodePtr literalNode(const ConstantSP& value) {
    NodePtr n = std::make_shared<Node>(NodeKind::Literal, Token());
    n->value = value;
    return n;
}

NodePtr execNode(const Node& at, const NodePtr& column, const NodePtr& table, const NodePtr& where) {
    NodePtr n = std::make_shared<Node>(at);
    n->kind = NodeKind::Query;
    n->kids.clear();
    auto q = std::make_shared<QueryDecl>();
    q->exec = true;
    q->columns = {column};
    q->aliases = {std::string()};
    q->from = table;
    q->where = where;
    n->query = q;
    return n;
}

namespace {

// Functions whose value for a row is that of the row's arguments alone.
bool rowFunction(const std::string& name) {
    static const char* const names[] = {
        "date", "month", "year", "datetime", "timestamp", "nanotimestamp", "datehour", "hour", "minute", "second",
        "dayOfMonth", "dayOfWeek", "weekday", "monthOfYear", "dayOfYear", "between", "like", "isNull", "isValid",
        "abs", "upper", "lower", "strlen", "startsWith", "endsWith", "substr", "left", "right", "trim", "string",
        "symbol", "int", "long", "short", "double", "float", "char", "temporalAdd"};
    for (const char* n : names)
        if (name == n) return true;
    return false;
}

// f(), or null when it fails with an error of the script (the query itself
// then meets that error where it reads rows); a stop and a memory refusal
// go on.
constexpr int MAX_ROW_DEPTH = 256;

template <class F>
auto orNull(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const InterruptedException&) {
        throw;
    } catch (const MemoryException&) {
        throw;
    } catch (const TraceableException&) {
        return decltype(f())();
    }
}

// Non-decreasing functions of a temporal value, never null for a value
// that is not.
bool orderKeeping(const std::string& name) {
    return name == "date" || name == "month" || name == "year" || name == "datetime" || name == "timestamp" ||
           name == "nanotimestamp" || name == "datehour";
}

}  // namespace

bool Evaluator::rowWise(const Node& n, const Table& table, bool setArg, std::vector<INDEX>& columns, int depth) {
    // A part nested deeper (a long chain of operators) is not looked into:
    // the where then reads every partition.
    if (depth > MAX_ROW_DEPTH) return false;
    auto noColumn = [&](const Node& k) { return readsNoColumn(k, table); };
    auto scalarValue = [&](const Node& k) -> bool {
        ConstantSP v = orNull([&] { return eval(k); });
        return v && (v->isScalar() || (setArg && (v->isVector() || v->isPair())));
    };
    switch (n.kind) {
        case NodeKind::Literal:
            return n.value && (n.value->isScalar() || (setArg && (n.value->isVector() || n.value->isPair())));
        case NodeKind::Var: {
            const INDEX c = table.getColumnIndex(n.name);
            if (c >= 0) {
                if (std::find(columns.begin(), columns.end(), c) == columns.end()) columns.push_back(c);
                return !setArg;
            }
            return scalarValue(n);
        }
        case NodeKind::Vector:
            if (!setArg) return false;
            for (const NodePtr& k : n.kids)
                if (!k || !noColumn(*k) || !rowWise(*k, table, false, columns, depth + 1)) return false;
            return n.kids.empty() ? n.value && n.value->isVector() : true;
        case NodeKind::Unary:
            return n.kids.size() == 1 && n.kids[0] && rowWise(*n.kids[0], table, false, columns, depth + 1);
        case NodeKind::And:
        case NodeKind::Or:
        case NodeKind::Binary: {
            if (n.kids.size() != 2 || !n.kids[0] || !n.kids[1]) return false;
            if (n.kind == NodeKind::Binary && n.op == Op::Pair)
                return setArg && noColumn(*n.kids[0]) && noColumn(*n.kids[1]) &&
                       rowWise(*n.kids[0], table, false, columns, depth + 1) &&
                       rowWise(*n.kids[1], table, false, columns, depth + 1);
            const bool set = n.kind == NodeKind::Binary && n.op == Op::In;
            if (set && !noColumn(*n.kids[1])) return false;
            return rowWise(*n.kids[0], table, false, columns, depth + 1) &&
                   rowWise(*n.kids[1], table, set, columns, depth + 1);
        }
        case NodeKind::Call: {
            if (n.kids.empty() || !n.kids[0] || n.kids[0]->kind != NodeKind::Var || !rowFunction(n.kids[0]->name))
                return false;
            FunctionDefSP builtin = BuiltinRegistry::find(n.kids[0]->name);
            if (!builtin || orNull([&] { return resolveFunction(*n.kids[0]); }).get() != builtin.get()) return false;
            const bool between = n.kids[0]->name == "between";
            for (size_t i = 1; i < n.kids.size(); ++i) {
                if (!n.kids[i]) return false;
                // between's range reads no row (rowWise of it as a set says so).
                if (!rowWise(*n.kids[i], table, between && i == 2, columns, depth + 1)) return false;
            }
            return true;
        }
        default: return false;
    }
}

// The verdicts of `node` (reading the column `name` alone) over `values`.
ConstantSP Evaluator::verdictsOver(const Node& node, const NodePtr& expr, const std::string& name,
                                   const ConstantSP& values) {
    // Null when it fails: every value may then satisfy it.
    return orNull([&]() -> ConstantSP {
        TableSP one = Util::createTable({name}, {values});
        ConstantSP v = eval(*execNode(node, expr, literalNode(one), nullptr));
        if (v && v->isScalar() && v->getType() == DT_BOOL && !v->isNull()) {
            VectorSP all = Util::createVector(DT_BOOL, values->size());
            if (values->size() > 0) all->fill(0, values->size(), v);
            return all;
        }
        return v;
    });
}

storage::PartitionCondition Evaluator::partitionCondition(const NodePtr& where, const Table& table,
                                                          const std::vector<INDEX>& keyColumns, bool& rowwise) {
    storage::PartitionCondition out;
    const Node& n = *where;
    if ((n.kind == NodeKind::And || n.kind == NodeKind::Or) && n.kids.size() == 2 && n.kids[0] && n.kids[1]) {
        // A long chain is walked down its left operands in a loop.
        const NodeKind kind = n.kind;
        out.kind = kind == NodeKind::And ? storage::PartitionCondition::AND : storage::PartitionCondition::OR;
        std::vector<NodePtr> parts;
        NodePtr left = where;
        for (; left->kind == kind && left->kids.size() == 2 && left->kids[0] && left->kids[1]; left = left->kids[0])
            parts.push_back(left->kids[1]);
        parts.push_back(left);
        for (auto it = parts.rbegin(); it != parts.rend(); ++it)
            out.kids.push_back(partitionCondition(*it, table, keyColumns, rowwise));
        return out;
    }
    std::vector<INDEX> columns;
    if (!rowWise(n, table, false, columns)) {
        rowwise = false;
        return out;
    }
    if (columns.size() != 1 || std::find(keyColumns.begin(), keyColumns.end(), columns[0]) == keyColumns.end())
        return out;
    const INDEX column = columns[0];
    const std::string name = table.getColumnName(column);
    out.kind = storage::PartitionCondition::COLUMN;
    out.column = column;
    out.holds = [this, where, name](const ConstantSP& values) { return verdictsOver(*where, where, name, values); };

    // The key compared: the column itself or an order-keeping function of it.
    auto keyOf = [&](const NodePtr& k, bool& identity) {
        identity = k->kind == NodeKind::Var && table.getColumnIndex(k->name) == column;
        if (identity) return true;
        return k->kind == NodeKind::Call && k->kids.size() == 2 && k->kids[0] && k->kids[0]->kind == NodeKind::Var &&
               k->kids[1] && k->kids[1]->kind == NodeKind::Var &&
               table.getColumnIndex(k->kids[1]->name) == column && orderKeeping(k->kids[0]->name);
    };
    // The value of a part that reads no row (a scalar; `set`: the values
    // after `in` or between's range), or null.
    auto constant = [&](const NodePtr& k, bool set) -> ConstantSP {
        std::vector<INDEX> none;
        if (!rowWise(*k, table, set, none) || !none.empty()) return nullptr;
        return orNull([&] { return eval(*k); });
    };
    NodePtr key;
    bool identity = false;
    using Interval = storage::PartitionCondition::Interval;
    if (n.kind == NodeKind::Binary && n.kids.size() == 2) {
        Op op = n.op;
        NodePtr k = n.kids[0], c = n.kids[1];
        if (op != Op::In && !keyOf(k, identity)) {
            std::swap(k, c);
            op = op == Op::Lt ? Op::Gt : op == Op::Gt ? Op::Lt : op == Op::Le ? Op::Ge : op == Op::Ge ? Op::Le : op;
        }
        if (keyOf(k, identity)) {
            ConstantSP v = constant(c, op == Op::In);
            if (v && (v->isScalar() || (op == Op::In && v->isVector() && v->getForm() == DF_VECTOR))) {
                key = k;
                if (op == Op::Eq || op == Op::In) out.equals = v;
                if (v->isScalar() && !v->isNull()) {
                    Interval iv;
                    switch (op) {
                        case Op::Eq:
                        case Op::In: iv.low = iv.high = v; break;
                        case Op::Lt: iv.high = v, iv.highOpen = true; break;
                        case Op::Le: iv.high = v; break;
                        case Op::Gt: iv.low = v, iv.lowOpen = true; break;
                        case Op::Ge: iv.low = v; break;
                        default: key = nullptr;
                    }
                    if (key) out.intervals.push_back(iv);
                }
                out.ranged = key && !out.intervals.empty();
            }
        }
    } else if (n.kind == NodeKind::Call && n.kids.size() == 3 && n.kids[0]->kind == NodeKind::Var &&
               n.kids[0]->name == "between" && keyOf(n.kids[1], identity)) {
        ConstantSP range = constant(n.kids[2], true);
        // Bounds compared as numbers (doubles) only where those are exact.
        const DATA_TYPE type = table.getColumnType(column);
        const bool exact = type != DT_LONG && type != DT_NANOTIMESTAMP && type != DT_NANOTIME &&
                           (identity || n.kids[1]->kids[0]->name != "nanotimestamp");
        if (exact && range && (range->isPair() || (range->isVector() && range->size() == 2)) &&
            !range->get(0)->isNull() && !range->get(1)->isNull()) {
            key = n.kids[1];
            Interval iv;
            iv.low = range->get(0);
            iv.high = range->get(1);
            out.intervals.push_back(iv);
            out.ranged = true;
        }
    }
    out.identity = key && identity;
    if (!key) out.equals = nullptr;
    if (out.ranged) {
        out.compare = [this, where, key, name](const ConstantSP& values, storage::BoundOp op, const ConstantSP& bound) {
            NodePtr test = std::make_shared<Node>(NodeKind::Binary, Token());
            test->op = op == storage::BoundOp::Lt   ? Op::Lt
                       : op == storage::BoundOp::Le ? Op::Le
                       : op == storage::BoundOp::Gt ? Op::Gt
                                                    : Op::Ge;
            test->kids = {key, literalNode(bound)};
            return verdictsOver(*where, test, name, values);
        };
    }
    return out;
}

bool Evaluator::partitionsOfWhere(const NodePtr& where, const catalog::DfsTable& table, bool select,
                                  storage::PartitionCondition& condition) {
    if (!where || table.partitionColumn() < 0) return false;
    std::vector<INDEX> keys{table.partitionColumn()};
    if (table.partitionColumn2() >= 0) keys.push_back(table.partitionColumn2());
    bool rowwise = true;
    condition = partitionCondition(where, table, keys, rowwise);
    return rowwise || !select;
}

void Evaluator::queryPrunePartitions(const NodePtr& where, catalog::DfsTable& view) {
    storage::PartitionCondition condition;
    if (!partitionsOfWhere(where, view, true, condition)) return;
    std::set<int> kept;
    if (view.partitionsReached(condition, kept)) view.narrowView(kept);
}

}  // namespace script
}  // namespace krv
