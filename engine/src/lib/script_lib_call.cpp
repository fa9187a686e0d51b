// Built-ins that apply a function over the elements of vectors (each) and the
// two table joiners on shared key columns (ej, lj).
#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "krv/exceptions.h"
#include "krv/function_def.h"
#include "krv/table.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "ops/hash_join.h"
#include "runtime/builtin_table.h"
#include "script/script_eval.h"

namespace krv {
namespace lib {
namespace {

FunctionDefSP functionOf(const ConstantSP& value, const char* function) {
    auto* def = value && value->getType() == DT_FUNCTIONDEF && value->isScalar()
                    ? dynamic_cast<FunctionDef*>(value.get())
                    : nullptr;
    if (!def) throw RuntimeException(std::string(function) + ": the first argument must be a function.");
    return FunctionDefSP(def);
}

// A typed vector when every result is a non-void scalar of one type (and the
// vector takes each of them), else an ANY vector of the results.
ConstantSP collectResults(const std::vector<ConstantSP>& results) {
    const auto count = static_cast<INDEX>(results.size());
    bool typed = count > 0;
    DATA_TYPE type = typed ? results[0]->getType() : DT_ANY;
    for (const ConstantSP& r : results) {
        if (!r->isScalar() || r->getType() != type || type == DT_VOID || type == DT_ANY) {
            typed = false;
            break;
        }
    }
    if (typed) {
        VectorSP out = Util::createVector(type, 0, count, true, results[0]->getExtraParamForType());
        bool ok = static_cast<bool>(out);  // empty for types without a vector form
        for (const ConstantSP& r : results) {
            if (!ok || !out->append(r)) {
                ok = false;
                break;
            }
        }
        if (ok) return out;
    }
    VectorSP any = Util::createVector(DT_ANY, 0, count);
    for (const ConstantSP& r : results) any->append(r);
    return any;
}

// each(func, args...): one call of func per element of the vector arguments
// (all of one length); a scalar or other non-vector argument goes whole to
// every call. Without vector arguments func is called once.
ConstantSP eachBody(Heap* heap, std::vector<ConstantSP>& args) {
    FunctionDefSP function = functionOf(args[0], "each");
    std::vector<ConstantSP> rest(args.begin() + 1, args.end());
    std::vector<bool> perElement(rest.size(), false);
    INDEX count = -1;
    for (size_t k = 0; k < rest.size(); ++k) {
        if (!rest[k]) throw RuntimeException("each: argument " + std::to_string(k + 2) + " is empty.");
        if (!rest[k]->isVector()) continue;
        perElement[k] = true;
        if (count >= 0 && rest[k]->size() != count)
            throw RuntimeException("each: the vector arguments must have the same length.");
        count = rest[k]->size();
    }
    if (count < 0) return function->call(heap, rest);
    std::vector<ConstantSP> results;
    results.reserve(static_cast<size_t>(count));
    function->callEach(heap, rest, perElement, count, results);
    return collectResults(results);
}

// ---- joins ------------------------------------------------------------------------

const Table& tableOf(const ConstantSP& value, const char* function, const char* which) {
    if (!value || !value->isTable())
        throw RuntimeException(std::string(function) + ": the " + which + " argument must be a table.");
    return static_cast<const Table&>(*value);
}

std::vector<std::string> keyNames(const ConstantSP& value, const char* function) {
    if (!value || value->getCategory() != LITERAL || !(value->isScalar() || value->isVector()))
        throw RuntimeException(std::string(function) + ": the matching columns must be a string or a string vector.");
    std::vector<std::string> names;
    for (INDEX i = 0; i < value->size(); ++i) names.push_back(value->getString(i));
    if (names.empty()) throw RuntimeException(std::string(function) + ": no matching column is given.");
    return names;
}

// The key of row `row` over the key columns: each value's text, with its
// length, so that no two different tuples share a key.
std::string rowKey(const std::vector<ConstantSP>& columns, INDEX row, std::string& key) {
    key.clear();
    for (const ConstantSP& c : columns) {
        std::string text = c->isNull(row) ? std::string() : c->getString(row);
        key += std::to_string(text.size());
        key += c->isNull(row) ? '!' : ':';
        key += text;
    }
    return key;
}

// True for one key column on each side whose values compare as integers
// exactly as their texts do: SHORT, INT or LONG on both sides, or one
// temporal type on both.
bool integralKey(const std::vector<ConstantSP>& left, const std::vector<ConstantSP>& right) {
    if (left.size() != 1 || !left[0]->isVector() || !right[0]->isVector()) return false;
    const DATA_TYPE a = left[0]->getType(), b = right[0]->getType();
    auto integer = [](DATA_TYPE t) { return t == DT_SHORT || t == DT_INT || t == DT_LONG; };
    return (integer(a) && integer(b)) || (a == b && left[0]->getCategory() == TEMPORAL);
}

// Equi-join (outer false) or left join (outer true) on key columns named in
// both tables. The result has the left table's columns, then the right
// table's other columns; a right column whose name the left table has and
// that is no key is refused. Left rows keep their order, each followed by its
// matches in right order; an unmatched left row is dropped (ej) or kept with
// null right columns (lj).
ConstantSP joinTables(std::vector<ConstantSP>& args, const char* function, bool outer) {
    const Table& left = tableOf(args[0], function, "first");
    const Table& right = tableOf(args[1], function, "second");
    const std::vector<std::string> keys = keyNames(args[2], function);

    std::vector<ConstantSP> leftKeys, rightKeys;
    std::unordered_set<std::string> keySet;
    for (const std::string& name : keys) {
        if (left.getColumnIndex(name) < 0 || right.getColumnIndex(name) < 0)
            throw RuntimeException(std::string(function) + ": the matching column " + name +
                                   " is not in both tables.");
        leftKeys.push_back(left.getColumn(name));
        rightKeys.push_back(right.getColumn(name));
        keySet.insert(name);
    }
    std::vector<INDEX> rightColumns;
    for (INDEX c = 0; c < right.columns(); ++c) {
        const std::string& name = right.getColumnName(c);
        if (keySet.count(name)) continue;
        if (left.getColumnIndex(name) >= 0)
            throw RuntimeException(std::string(function) + ": the column " + name +
                                   " is in both tables and is not a matching column.");
        rightColumns.push_back(c);
    }

    VectorSP leftIndex, rightIndex;
    bool unmatched = false;
    if (integralKey(leftKeys, rightKeys)) {
        // One integral key on both sides: a hash join on the values (equal
        // values have equal texts), on the query workers for long tables.
        std::vector<long long> l(static_cast<size_t>(left.rows())), r(static_cast<size_t>(right.rows()));
        if (!l.empty()) static_cast<const Vector&>(*leftKeys[0]).getLong(0, left.rows(), l.data());
        if (!r.empty()) static_cast<const Vector&>(*rightKeys[0]).getLong(0, right.rows(), r.data());
        opimpl::hashJoinRows(l.data(), left.rows(), r.data(), right.rows(), outer, leftIndex, rightIndex);
        if (outer) {
            const INDEX* p = static_cast<const INDEX*>(rightIndex->getDataArray());
            unmatched = std::find(p, p + rightIndex->size(), -1) != p + rightIndex->size();
        }
    } else {
        std::unordered_map<std::string, std::vector<INDEX>> rowsByKey;
        std::string key;
        for (INDEX r = 0; r < right.rows(); ++r) rowsByKey[rowKey(rightKeys, r, key)].push_back(r);

        std::vector<INDEX> leftRows, rightRows;
        for (INDEX r = 0; r < left.rows(); ++r) {
            auto it = rowsByKey.find(rowKey(leftKeys, r, key));
            if (it == rowsByKey.end()) {
                if (outer) {
                    leftRows.push_back(r);
                    rightRows.push_back(-1);  // gathers a null
                    unmatched = true;
                }
                continue;
            }
            for (INDEX m : it->second) {
                leftRows.push_back(r);
                rightRows.push_back(m);
            }
        }

        const auto n = static_cast<INDEX>(leftRows.size());
        leftIndex = Util::createVector(DT_INT, 0, n);
        rightIndex = Util::createVector(DT_INT, 0, n);
        if (n > 0) {
            leftIndex->appendInt(leftRows.data(), n);
            rightIndex->appendInt(rightRows.data(), n);
        }
    }
    std::vector<std::string> names;
    std::vector<ConstantSP> columns;
    for (INDEX c = 0; c < left.columns(); ++c) {
        names.push_back(left.getColumnName(c));
        columns.push_back(script::takeRows(left.getColumn(c), leftIndex));
    }
    for (INDEX c : rightColumns) {
        names.push_back(right.getColumnName(c));
        // Unmatched rows (-1) take the column's null.
        columns.push_back(unmatched ? right.getColumn(c)->get(rightIndex)
                                    : script::takeRows(right.getColumn(c), rightIndex));
    }
    return Util::createTable(names, columns);
}

ConstantSP ejBody(Heap*, std::vector<ConstantSP>& args) { return joinTables(args, "ej", false); }
ConstantSP ljBody(Heap*, std::vector<ConstantSP>& args) { return joinTables(args, "lj", true); }

const bool registered = [] {
    const BuiltinEntry entries[] = {
        {"each", &eachBody, 1, 128},
        {"ej", &ejBody, 3, 3},
        {"lj", &ljBody, 3, 3},
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace lib
}  // namespace krv
