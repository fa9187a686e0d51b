// Built-ins that change a table in place: update! (columns set where a
// filter holds), sortBy!, reorderColumns! and replaceColumn!. Shared tables
// are changed under their lock.
#include <algorithm>

#include "krv/expression.h"
#include "krv/meta_code.h"
#include "krv/operator_imp.h"
#include "krv/script.h"
#include "lib/script_lib_keyed.h"
#include "lib/script_lib_mutation.h"
#include "runtime/builtin_table.h"
#include "runtime/file_access.h"
#include "vector/sort_kernels.h"

namespace krv {
namespace lib {
namespace {

// A value for the table's rows: code is evaluated over the table's columns
// (as `exec code from t`), anything else is the value itself.
ConstantSP valueOverTable(Heap* heap, const ConstantSP& table, const ConstantSP& v) {
    if (!v || v->getType() != DT_CODE) return v;
    std::string text = v->getString();
    size_t a = text.find_first_not_of(' '), b = text.find_last_not_of(' ');
    if (a != std::string::npos && text[a] == '<' && text[b] == '>') text = text.substr(a + 1, b - a - 1);
    std::unordered_map<std::string, ConstantSP> vars{{"__updatedTable", table}};
    return Script::run(heap, "exec (" + text + ") from __updatedTable", &vars);
}

// update!(table, colNames, newValues[, filter]): sets the named columns (a
// new name adds a column) to newValues (a value or code per column: one, or
// a tuple of them) on the rows where filter (BOOL vector or code) holds.
ConstantSP updateBody(Heap* heap, std::vector<ConstantSP>& args) {
    BasicTable& t = rowChangeableTable(args[0], "update!");
    // The rows chosen, the values computed over them and the write, with no
    // other writer in between: the row count they were computed for holds.
    LockGuard<TableLock> writeGuard(t.getLock());
    std::vector<std::string> names = columnNameList(args[1], "update!", "colNames");
    std::vector<ConstantSP> values;
    if (names.size() == 1) {
        values.push_back(args[2]);
    } else {
        if (!args[2]->isVector() || args[2]->getType() != DT_ANY || args[2]->size() != static_cast<INDEX>(names.size())) {
            throw RuntimeException("update!: give one new value per column, as a tuple.");
        }
        for (size_t i = 0; i < names.size(); ++i) values.push_back(args[2]->get(static_cast<INDEX>(i)));
    }
    const INDEX n = t.rows();
    ConstantSP positions;
    if (args.size() > 3 && !args[3]->isNothing()) {
        ConstantSP mask = valueOverTable(heap, args[0], args[3]);
        if (!mask->isVector() || mask->getType() != DT_BOOL || mask->size() != n) {
            throw RuntimeException("update!: the filter must give one BOOL per row.");
        }
        std::vector<ConstantSP> atArgs{mask, Expression::void_};
        positions = OperatorImp::at(heap, atArgs);
    }
    auto* keyed = dynamic_cast<KeyedTable*>(&t);
    // Everything is computed and checked before the first column changes.
    std::vector<ConstantSP> computed;
    for (size_t i = 0; i < names.size(); ++i) {
        // A new column changes the table's columns, not only its rows.
        if (t.getColumnIndex(names[i]) < 0) files::sharedTableChange(heap, "update!", t);
        if (keyed && keyed->isKeyColumn(t.getColumnIndex(names[i]))) {
            throw RuntimeException("update!: the key column " + names[i] + " of a keyed table cannot be updated.");
        }
        ConstantSP v = valueOverTable(heap, args[0], values[i]);
        if (!v || !(v->isScalar() || v->isVector()) || v->isTable() || (v->isVector() && v->size() != n)) {
            throw RuntimeException("update!: the value for " + names[i] + " must be a scalar or one value per row.");
        }
        // A whole column of another type replaces the column (below): a
        // change of the table's schema, not of its rows.
        const INDEX c = t.getColumnIndex(names[i]);
        if (c >= 0 && !positions && v->isVector() && v->getType() != t.getColumnType(c)) {
            files::sharedTableChange(heap, "update!", t);
            if (keyed) keyed->checkColumnReplacement(c, v, "update!");
        }
        if (positions && v->isVector()) {
            std::vector<ConstantSP> atArgs{v, positions};
            v = OperatorImp::at(heap, atArgs);
        }
        computed.push_back(v);
    }
    LockGuard<TableLock> guard(t.getLock());
    for (size_t i = 0; i < names.size(); ++i) {
        const ConstantSP& v = computed[i];
        INDEX c = t.getColumnIndex(names[i]);
        if (c < 0) {
            // A new column: nulls of the value's type where the filter does not hold.
            DATA_TYPE type = v->getType() == DT_VOID ? DT_DOUBLE : v->getType();
            VectorSP col = Util::createVector(type, n, 0, true, v->getExtraParamForType());
            if (!col) throw RuntimeException("update!: a column cannot hold values of type " + Util::getDataTypeString(type) + ".");
            if (n > 0) col->fill(0, n, Expression::null_);
            if (!positions) {
                if (n > 0) col->fill(0, n, v);
            } else if (positions->size() > 0) {
                std::vector<ConstantSP> a{col, positions, v};
                OperatorImp::fillInPlace(heap, a);
            }
            t.setColumn(-1, names[i], col);
            continue;
        }
        if (!positions) {
            // Every row: the column takes the value's type when it is not the column's.
            if (v->isVector() && v->getType() != t.getColumnType(c)) {
                t.setColumn(c, names[i], v->getValue());
            } else if (n > 0) {
                static_cast<Vector*>(t.getColumnToWrite(c).get())->fill(0, n, v);
            }
        } else if (positions->size() > 0) {
            std::vector<ConstantSP> a{t.getColumnToWrite(c), positions, v};
            try {
                OperatorImp::fillColumnInPlace(heap, a);
            } catch (const RuntimeException& e) {
                throw RuntimeException(std::string("update!: ") + e.what());
            }
        }
    }
    return args[0];
}

// One key of a stable multi-key sort: its values as LONG, DOUBLE or text
// (nulls are the smallest value of each: LLONG_MIN, -DBL_MAX, "").
struct SortKey {
    std::vector<long long> longs;
    std::vector<double> doubles;
    std::vector<std::string> texts;
    int kind = 0;  // 0 long, 1 double, 2 text
    bool ascending = true;
    // <0, 0, >0 as row a sorts before, with, after row b.
    int compare(INDEX a, INDEX b) const {
        int c;
        if (kind == 0) c = (longs[a] > longs[b]) - (longs[a] < longs[b]);
        else if (kind == 1) c = (doubles[a] > doubles[b]) - (doubles[a] < doubles[b]);
        else c = texts[a].compare(texts[b]);
        return ascending ? c : -c;
    }
};

// The rows' order sorted stably by the named columns, or false when a key
// column's type needs the table's own sort (FLOAT, DECIMAL, ...).
bool stableOrder(const BasicTable& t, const ConstantSP& names, const ConstantSP& ascending, std::vector<INDEX>& order) {
    if (!names || names->getCategory() != LITERAL || !(names->isScalar() || names->isVector())) return false;
    const INDEX nkeys = names->isScalar() ? 1 : names->size();
    if (nkeys == 0) return false;
    std::vector<bool> asc(nkeys, true);
    if (ascending && !ascending->isNothing() && ascending->getType() != DT_VOID) {
        if (ascending->getType() != DT_BOOL) return false;
        if (ascending->isScalar()) {
            std::fill(asc.begin(), asc.end(), ascending->getBool() != 0);
        } else {
            if (ascending->size() != nkeys) return false;
            for (INDEX k = 0; k < nkeys; ++k) asc[k] = ascending->getBool(k) != 0;
        }
    }
    const INDEX n = t.rows();
    std::vector<SortKey> keys(nkeys);
    for (INDEX k = 0; k < nkeys; ++k) {
        INDEX c = t.getColumnIndex(names->isScalar() ? names->getString() : names->getString(k));
        if (c < 0) return false;
        const auto* col = static_cast<const Vector*>(t.getColumn(c).get());
        const DATA_CATEGORY cat = col->getCategory();
        SortKey& key = keys[k];
        key.ascending = asc[k];
        bool ok = true;
        if (cat == INTEGRAL || cat == TEMPORAL || cat == LOGICAL) {
            key.kind = 0;
            key.longs.resize(n);
            for (INDEX i = 0; ok && i < n; i += CHUNK) ok = col->getLong(i, static_cast<int>(std::min<INDEX>(CHUNK, n - i)), key.longs.data() + i);
        } else if (col->getType() == DT_DOUBLE) {
            key.kind = 1;
            key.doubles.resize(n);
            for (INDEX i = 0; ok && i < n; i += CHUNK) ok = col->getDouble(i, static_cast<int>(std::min<INDEX>(CHUNK, n - i)), key.doubles.data() + i);
        } else if (col->getType() == DT_STRING || col->getType() == DT_SYMBOL) {
            key.kind = 2;
            key.texts.resize(n);
            for (INDEX i = 0; ok && i < n; i += CHUNK) ok = col->getString(i, static_cast<int>(std::min<INDEX>(CHUNK, n - i)), key.texts.data() + i);
        } else {
            return false;
        }
        if (!ok) return false;
    }
    order.resize(n);
    for (INDEX i = 0; i < n; ++i) order[i] = i;
    // A run that was interrupted stops the sort, before any row moved.
    vecimpl::stableSort(order.data(), n, [&](INDEX a, INDEX b) {
        for (const SortKey& key : keys) {
            int c = key.compare(a, b);
            if (c != 0) return c < 0;
        }
        return false;
    });
    return true;
}

// Puts the rows in `order` (a permutation): each column becomes its rows in that order.
void permuteRows(Heap* heap, BasicTable& t, const ConstantSP& order) {
    for (INDEX c = 0; c < t.columns(); ++c) {
        ConstantSP col = t.getColumn(c);
        std::vector<ConstantSP> atArgs{col, order};
        t.setColumn(c, t.getColumnName(c), OperatorImp::at(heap, atArgs));
    }
}

// sortBy!(table, sortColumns[, sortDirections]): sorts the rows in place, stably.
ConstantSP sortByBody(Heap* heap, std::vector<ConstantSP>& args) {
    BasicTable& t = rowChangeableTable(args[0], "sortBy!");
    LockGuard<TableLock> writeGuard(t.getLock());
    ConstantSP key = args[1];
    if (key->getType() == DT_CODE) {
        // <expr>: the rows in the order of the expression's values.
        ConstantSP v = valueOverTable(heap, args[0], key);
        std::vector<ConstantSP> sortArgs{v, args.size() > 2 ? args[2] : ConstantSP(new Bool(true))};
        ConstantSP order = callBuiltin(heap, "isort", sortArgs);
        LockGuard<TableLock> guard(t.getLock());
        permuteRows(heap, t, order);
        keyedRowsChanged(t);
        return args[0];
    }
    columnNameList(key, "sortBy!", "sortColumns");
    LockGuard<TableLock> guard(t.getLock());
    const ConstantSP ascending = args.size() > 2 ? args[2] : ConstantSP();
    std::vector<INDEX> order;
    if (t.rows() > 1 && stableOrder(t, key, ascending, order)) {
        VectorSP positions = Util::createVector(DT_INT, 0, t.rows());
        positions->appendInt(order.data(), static_cast<int>(order.size()));
        permuteRows(heap, t, positions);
        keyedRowsChanged(t);
        return args[0];
    }
    try {
        t.sortBy(heap, key, ascending);
    } catch (const RuntimeException& e) {
        throw RuntimeException(std::string("sortBy!: ") + e.what());
    }
    keyedRowsChanged(t);
    return args[0];
}

BasicTable& columnChangeableTable(const ConstantSP& v, const char* function) {
    if (!v || !v->isTable()) throw RuntimeException(std::string(function) + ": the first argument must be a table.");
    auto* t = dynamic_cast<BasicTable*>(v.get());
    if (!t || v->isReadOnly()) throw RuntimeException(std::string(function) + ": the columns of this table cannot change.");
    return *t;
}

// reorderColumns!(table, colNames): the named columns first, in that order,
// then the others as they were.
ConstantSP reorderColumnsBody(Heap* heap, std::vector<ConstantSP>& args) {
    BasicTable& t = columnChangeableTable(args[0], "reorderColumns!");
    files::sharedTableChange(heap, "reorderColumns!", t);
    std::vector<std::string> names = columnNameList(args[1], "reorderColumns!", "colNames");
    std::vector<INDEX> order;
    std::vector<bool> placed(t.columns(), false);
    for (const std::string& name : names) {
        INDEX c = columnPosition(t, name, "reorderColumns!");
        if (placed[c]) throw RuntimeException("reorderColumns!: column " + name + " is named twice.");
        placed[c] = true;
        order.push_back(c);
    }
    for (INDEX c = 0; c < t.columns(); ++c)
        if (!placed[c]) order.push_back(c);
    t.reorderColumns(order);
    if (auto* keyed = dynamic_cast<KeyedTable*>(&t)) keyed->columnsReordered(order);
    return args[0];
}

// replaceColumn!(table, colName, newCol): the column becomes newCol (same
// length, any type).
ConstantSP replaceColumnBody(Heap* heap, std::vector<ConstantSP>& args) {
    BasicTable& t = columnChangeableTable(args[0], "replaceColumn!");
    files::sharedTableChange(heap, "replaceColumn!", t);
    if (!args[1]->isScalar() || args[1]->getCategory() != LITERAL) {
        throw RuntimeException("replaceColumn!: colName must be a column name.");
    }
    INDEX c = columnPosition(t, args[1]->getString(), "replaceColumn!");
    const ConstantSP& col = args[2];
    if (!col->isVector() || col->isTable() || col->size() != t.rows()) {
        throw RuntimeException("replaceColumn!: the new column must be a vector of " + std::to_string(t.rows()) + " elements.");
    }
    // Checked and replaced with no other writer in between.
    LockGuard<TableLock> guard(t.getLock());
    const ConstantSP copy = col->getValue();
    // A keyed table's key column takes keys one per row, its time column times.
    if (auto* keyed = dynamic_cast<KeyedTable*>(&t)) keyed->checkColumnReplacement(c, copy, "replaceColumn!");
    try {
        t.setColumn(c, args[1]->getString(), copy);
    } catch (const RuntimeException& e) {
        throw RuntimeException(std::string("replaceColumn!: ") + e.what());
    }
    keyedRowsChanged(t);
    return args[0];
}

const bool registeredMutationTable = [] {
    const BuiltinEntry entries[] = {
        {"update!", &updateBody, 3, 4},                 // as SQL `UPDATE t SET c = v WHERE filter`
        {"sortBy!", &sortByBody, 2, 3},                 // as pandas `sort_values(cols, inplace=True, kind="stable")`
        {"reorderColumns!", &reorderColumnsBody, 2, 2}, // as pandas `df[names + rest]`, in place
        {"replaceColumn!", &replaceColumnBody, 3, 3},   // as pandas `df[name] = newCol`
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace lib
}  // namespace krv
