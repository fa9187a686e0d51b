// Joins of two tables on equal keys (ej, lj, fj, lsj, sej) and the cross
// join (cj). Keys are hashed once into dense codes (join_keys.h), the
// smaller side building the table; the result's rows are gathered column by
// column through one position vector per side.
//
// Arguments: (leftTable, rightTable, matchingCols, [rightMatchingCols]).
// The result has the left table's columns, then the right table's other
// columns; a right key named as its left key is left out (one key column),
// a right key of another name is kept (as pandas' left_on/right_on), and any
// other right column whose name the left table has is refused. Null keys
// match null keys.
#include <algorithm>
#include <string>
#include <vector>

#include "krv/decimal.h"
#include "krv/exceptions.h"
#include "krv/interrupt.h"
#include "krv/scalar.h"
#include "krv/table.h"
#include "krv/type_traits.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "core/block_cache.h"
#include "lib/join_keys.h"
#include "ops/hash_join.h"
#include "lib/script_lib.h"
#include "lib/script_lib_joins.h"
#include "runtime/builtin_table.h"
#include "vector/decimal_keys.h"

namespace krv {
namespace lib {

JoinInput joinInput(const std::vector<ConstantSP>& args, const char* function, size_t keyArg, bool rightColumns) {
    JoinInput in;
    in.function = function;
    in.left = &tableArgument(args[0], function, "first");
    in.right = &tableArgument(args[1], function, "second");
    if (keyArg < args.size()) {
        in.leftKeys = columnNames(args[keyArg], function, "matching columns");
        in.rightKeys = keyArg + 1 < args.size() && args[keyArg + 1]->getType() != DT_VOID
                           ? columnNames(args[keyArg + 1], function, "right matching columns")
                           : in.leftKeys;
        if (in.rightKeys.size() != in.leftKeys.size())
            throw RuntimeException(std::string(function) +
                                   ": the left and right matching columns must be as many.");
    }
    for (size_t k = 0; k < in.leftKeys.size(); ++k) {
        if (in.leftKeys[k] == in.rightKeys[k] &&
            (in.left->getColumnIndex(in.leftKeys[k]) < 0 || in.right->getColumnIndex(in.rightKeys[k]) < 0))
            throw RuntimeException(std::string(function) + ": the matching column " + in.leftKeys[k] +
                                   " is not in both tables.");
        if (in.left->getColumnIndex(in.leftKeys[k]) < 0)
            throw RuntimeException(std::string(function) + ": the matching column " + in.leftKeys[k] +
                                   " is not in the left table.");
        if (in.right->getColumnIndex(in.rightKeys[k]) < 0)
            throw RuntimeException(std::string(function) + ": the matching column " + in.rightKeys[k] +
                                   " is not in the right table.");
        in.leftKeyColumns.push_back(in.left->getColumn(in.leftKeys[k]));
        in.rightKeyColumns.push_back(in.right->getColumn(in.rightKeys[k]));
    }
    in.mergedKey.assign(static_cast<size_t>(in.left->columns()), -1);
    for (INDEX c = 0; c < in.right->columns(); ++c) {
        const std::string& name = in.right->getColumnName(c);
        bool merged = false;
        for (size_t k = 0; k < in.rightKeys.size(); ++k) {
            if (in.rightKeys[k] == name && in.leftKeys[k] == name) {
                merged = true;
                in.mergedKey[in.left->getColumnIndex(name)] = c;
            }
        }
        if (merged || !rightColumns) continue;
        if (in.left->getColumnIndex(name) >= 0)
            throw RuntimeException(std::string(function) + ": the column " + name +
                                   " is in both tables and is not a matching column.");
        in.rightColumns.push_back(c);
    }
    return in;
}

void checkRows(long long rows, const char* function) {
    if (rows > MAX_VECTOR_SIZE)
        throw RuntimeException(std::string(function) + ": the result would have more than 2147483647 rows.");
}

namespace {

// A numeric vector as DOUBLE (floating) or LONG, nulls kept.
ConstantSP widened(const ConstantSP& v, bool floating) {
    const INDEX n = v->size();
    const auto& vec = static_cast<const Vector&>(*v);
    VectorSP out = Util::createVector(floating ? DT_DOUBLE : DT_LONG, n);
    if (n > 0) {
        if (floating) vec.getDouble(0, n, static_cast<double*>(out->getDataArray()));
        else vec.getLong(0, n, static_cast<long long*>(out->getDataArray()));
    }
    out->setNullFlag(true);
    return out;
}

// Two key columns, one a decimal and the other a decimal or whole numbers,
// as one decimal column: the wider decimal type at the greater scale, or
// DECIMAL128 when a value does not fit that; refused when none holds them.
ConstantSP commonDecimal(const ConstantSP& head, const ConstantSP& tail, const char* function, const std::string& name) {
    const auto width = [](const Constant& v) { return deckeys::isDecimal(v) ? typeWidth(v.getType()) : 0; };
    const DATA_TYPE type = width(*head) >= width(*tail) ? head->getType() : tail->getType();
    const int scale = std::max(deckeys::scaleOf(*head), deckeys::scaleOf(*tail));
    const INDEX rows = head->size() + tail->size();
    for (DATA_TYPE t : {type, DT_DECIMAL128}) {
        if (scale > decimal_util::maxScale(t)) continue;
        VectorSP out = Util::createVector(t, 0, rows, true, scale);
        try {
            if (out->append(head) && out->append(tail) && out->size() == rows) return out;
        } catch (const RuntimeException&) {
            // a value beyond the type: the next one
        }
    }
    throw RuntimeException(std::string(function) + ": the matching column " + name +
                           " has types that cannot be joined into one column.");
}

}  // namespace

ConstantSP joinResult(const JoinInput& in, const RowPositions& leftAt, const RowPositions& rightAt, bool rightColumns,
                      bool coalesceKeys) {
    const INDEX* leftRows = leftAt.rows;
    const INDEX* rightRows = rightAt.rows;
    const INDEX rows = leftAt.count;
    // Rows without a left row (a full join's right rows) are the tail.
    INDEX leftPart = rows;
    if (coalesceKeys)
        while (leftPart > 0 && leftRows[leftPart - 1] < 0) --leftPart;
    std::vector<std::string> names;
    std::vector<ConstantSP> columns;
    for (INDEX c = 0; c < in.left->columns(); ++c) {
        names.push_back(in.left->getColumnName(c));
        const INDEX fromRight = in.mergedKey[c];
        if (!coalesceKeys || fromRight < 0 || leftPart == rows) {
            columns.push_back(gatherRows(in.left->getColumn(c), leftAt));
            continue;
        }
        // A key of both sides: the left's value, else the right's.
        std::vector<INDEX> head(leftRows, leftRows + leftPart);
        std::vector<INDEX> tail(rightRows + leftPart, rightRows + rows);
        ConstantSP column = gatherRows(in.left->getColumn(c), head);
        ConstantSP rest = gatherRows(in.right->getColumn(fromRight), tail);
        if ((deckeys::isDecimal(*column) || deckeys::isDecimal(*rest)) && deckeys::keyableWithDecimal(*column) &&
            deckeys::keyableWithDecimal(*rest) &&
            (column->getType() != rest->getType() || deckeys::scaleOf(*column) != deckeys::scaleOf(*rest))) {
            // Decimal keys of two types or scales: one decimal column that
            // holds both sides' values exactly.
            columns.push_back(commonDecimal(column, rest, in.function, names.back()));
            continue;
        }
        if (column->getType() != rest->getType() && isNumeric(*column) && isNumeric(*rest)) {
            // Keys of two number types: both in the wider of LONG and DOUBLE.
            const bool floating = column->getCategory() == FLOATING || column->getCategory() == DENARY ||
                                  rest->getCategory() == FLOATING || rest->getCategory() == DENARY;
            column = widened(column, floating);
            rest = widened(rest, floating);
        }
        auto* vec = dynamic_cast<Vector*>(column.get());
        if (!vec || !vec->append(rest) || column->size() != rows)
            throw RuntimeException(std::string(in.function) + ": the matching column " + names.back() +
                                   " has types that cannot be joined into one column.");
        columns.push_back(column);
    }
    if (rightColumns) {
        for (INDEX c : in.rightColumns) {
            names.push_back(in.right->getColumnName(c));
            columns.push_back(gatherRows(in.right->getColumn(c), rightAt));
        }
    }
    return Util::createTable(names, columns);
}

namespace {

// The left and right rows' key codes in one code space (the smaller side
// builds the hash table); -1: a key the other side lacks.
void codesOf(const JoinInput& in, std::vector<INDEX>& leftCodes, std::vector<INDEX>& rightCodes, INDEX& count) {
    const bool rightBuilds = in.right->rows() <= in.left->rows();
    KeyCodes codes = rightBuilds ? encodeKeys(in.rightKeyColumns, in.leftKeyColumns, in.function)
                                 : encodeKeys(in.leftKeyColumns, in.rightKeyColumns, in.function);
    count = codes.count;
    leftCodes.swap(rightBuilds ? codes.probe : codes.build);
    rightCodes.swap(rightBuilds ? codes.build : codes.probe);
}

enum class Kind { INNER, LEFT, FULL, SEMI };

// One key column on each side whose values compare as integers exactly as
// the keys do: SHORT, INT or LONG on both sides, or one temporal type on both.
bool integralKey(const JoinInput& in) {
    if (in.leftKeyColumns.size() != 1) return false;
    const ConstantSP &l = in.leftKeyColumns[0], &r = in.rightKeyColumns[0];
    if (!l->isVector() || !r->isVector()) return false;
    auto integer = [](DATA_TYPE t) { return t == DT_SHORT || t == DT_INT || t == DT_LONG; };
    return (integer(l->getType()) && integer(r->getType())) ||
           (l->getType() == r->getType() && l->getCategory() == TEMPORAL);
}

// Inner and left joins on one integral key (or the ids of SYMBOL keys):
// the rows probed in morsels on the query workers (ops/hash_join.h), pairs
// in the order one thread finds.
ConstantSP integralJoin(const JoinInput& in, const Vector& leftKey, const Vector& rightKey, Kind kind) {
    opimpl::JoinRows rows;
    opimpl::hashJoinRows(leftKey, rightKey, kind == Kind::LEFT, rows);
    checkRows(rows.pairs, in.function);
    // What the probe knows of the rows: the left's ascend (all of them, in
    // order, when each has one match), the right's are -1 only unmatched.
    const RowPositions leftAt(rows.leftRows.data(), rows.count, false, rows.count == in.left->rows() && rows.oneEach,
                              in.left->rows() - 1);
    const RowPositions rightAt(rows.rightRows.data(), rows.count, kind == Kind::LEFT && rows.unmatched, false,
                               in.right->rows() - 1);
    return joinResult(in, leftAt, rightAt, true, false);
}

ConstantSP equiJoin(std::vector<ConstantSP>& args, const char* function, Kind kind) {
    const JoinInput in = joinInput(args, function, 2);
    if (kind == Kind::INNER || kind == Kind::LEFT) {
        if (integralKey(in))
            return integralJoin(in, static_cast<const Vector&>(*in.leftKeyColumns[0]),
                                static_cast<const Vector&>(*in.rightKeyColumns[0]), kind);
        SymbolIds ids;
        if (in.leftKeyColumns.size() == 1 && symbolIds(in.leftKeyColumns[0], in.rightKeyColumns[0], ids))
            return integralJoin(in, *ids.a, *ids.b, kind);
    }
    std::vector<INDEX> leftCodes, rightCodes;
    INDEX count = 0;
    codesOf(in, leftCodes, rightCodes, count);
    const CodeRows byCode = rowsByCode(rightCodes, count);
    const auto& off = byCode.offsets;
    const INDEX nl = in.left->rows();

    std::vector<INDEX> leftRows, rightRows;
    const BlockChecks checks;
    if (kind == Kind::SEMI) {
        for (INDEX r = 0; r < nl; ++r) {
            if (r % INTERRUPT_BLOCK == 0) checks.check();
            const INDEX c = leftCodes[r];
            if (c >= 0 && off[c + 1] > off[c]) leftRows.push_back(r);
        }
        return joinResult(in, leftRows, rightRows, false, false);
    }
    long long total = 0;
    for (INDEX r = 0; r < nl; ++r) {
        if (r % INTERRUPT_BLOCK == 0) checks.check();
        const INDEX c = leftCodes[r];
        const INDEX matches = c >= 0 ? off[c + 1] - off[c] : 0;
        total += matches > 0 ? matches : (kind == Kind::INNER ? 0 : 1);
    }
    std::vector<char> used;
    long long rightOnly = 0;
    if (kind == Kind::FULL) {
        used.assign(static_cast<size_t>(count), 0);
        for (INDEX c : leftCodes)
            if (c >= 0) used[c] = 1;
        for (INDEX c : rightCodes)
            if (c < 0 || !used[c]) ++rightOnly;
    }
    checkRows(total + rightOnly, function);
    leftRows.resize(static_cast<size_t>(total + rightOnly));
    rightRows.resize(static_cast<size_t>(total + rightOnly));
    size_t at = 0;
    InterruptBudget budget;  // a row's work is its matches
    for (INDEX r = 0; r < nl; ++r) {
        const INDEX c = leftCodes[r];
        const INDEX b = c >= 0 ? off[c] : 0, e = c >= 0 ? off[c + 1] : 0;
        budget.spend(e - b + 1);
        if (b == e) {
            if (kind == Kind::INNER) continue;
            leftRows[at] = r;
            rightRows[at++] = -1;
            continue;
        }
        for (INDEX k = b; k < e; ++k) {
            leftRows[at] = r;
            rightRows[at++] = byCode.rows[k];
        }
    }
    if (kind == Kind::FULL) {
        const INDEX nr = in.right->rows();
        for (INDEX r = 0; r < nr; ++r) {
            if (r % INTERRUPT_BLOCK == 0) checks.check();
            const INDEX c = rightCodes[r];
            if (c >= 0 && used[c]) continue;
            leftRows[at] = -1;
            rightRows[at++] = r;
        }
    }
    return joinResult(in, leftRows, rightRows, true, kind == Kind::FULL);
}

ConstantSP ejBody(Heap*, std::vector<ConstantSP>& args) { return equiJoin(args, "ej", Kind::INNER); }
ConstantSP ljBody(Heap*, std::vector<ConstantSP>& args) { return equiJoin(args, "lj", Kind::LEFT); }
ConstantSP fjBody(Heap*, std::vector<ConstantSP>& args) { return equiJoin(args, "fj", Kind::FULL); }
ConstantSP lsjBody(Heap*, std::vector<ConstantSP>& args) { return equiJoin(args, "lsj", Kind::SEMI); }

// The inner join's rows ordered by the matching columns (stable: rows of
// equal keys keep the inner join's order; nulls first).
ConstantSP sejBody(Heap*, std::vector<ConstantSP>& args) {
    ConstantSP result = equiJoin(args, "sej", Kind::INNER);
    const std::vector<std::string> keys = columnNames(args[2], "sej", "matching columns");
    VectorSP names = Util::createVector(DT_STRING, 0, static_cast<INDEX>(keys.size()));
    for (const std::string& k : keys) names->append(ConstantSP(new String(k)));
    static_cast<Table*>(result.get())->sortBy(nullptr, names, ConstantSP());
    return result;
}

// Every left row with every right row, left rows outermost.
ConstantSP cjBody(Heap*, std::vector<ConstantSP>& args) {
    const JoinInput in = joinInput(args, "cj", args.size());
    const INDEX nl = in.left->rows(), nr = in.right->rows();
    checkRows(static_cast<long long>(nl) * nr, "cj");
    // Unwritten storage (no zeroing pass before the checked fill), whose
    // facts are known: no row missing, in order only with one row on the other side.
    const INDEX total = nl * nr;
    Scratch<INDEX> leftRows(static_cast<size_t>(total)), rightRows(static_cast<size_t>(total));
    size_t at = 0;
    InterruptBudget budget;
    for (INDEX l = 0; l < nl; ++l)
        for (INDEX from = 0, to = 0; from < nr; from = to) {
            to = nr - from > INTERRUPT_BLOCK ? from + static_cast<INDEX>(INTERRUPT_BLOCK) : nr;
            budget.spend(to - from);
            for (INDEX r = from; r < to; ++r) {
                leftRows[at] = l;
                rightRows[at++] = r;
            }
        }
    const RowPositions leftAt(leftRows.data(), total, false, nr == 1, nl - 1);
    const RowPositions rightAt(rightRows.data(), total, false, nl == 1, nr - 1);
    return joinResult(in, leftAt, rightAt, true, false);
}

const bool registeredJoins = [] {
    const BuiltinEntry entries[] = {
        {"ej", &ejBody, 3, 4},    // inner join, as pandas `merge(how="inner")`
        {"lj", &ljBody, 3, 4},    // left join, as pandas `merge(how="left")`
        {"fj", &fjBody, 3, 4},    // full outer join, as pandas `merge(how="outer")`
        {"lsj", &lsjBody, 3, 4},  // left semi join, as SQL `where exists (...)`
        {"sej", &sejBody, 3, 4},  // inner join ordered by the keys, as pandas `merge(how="inner", sort=True)`
        {"cj", &cjBody, 2, 2},    // cross join, as pandas `merge(how="cross")`
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace lib
}  // namespace krv
