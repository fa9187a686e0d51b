// Built-ins over tables and other containers: making tables, dictionaries
// and sets, column names, keys and values, appending rows, and dropping and
// renaming columns in place.
#include <algorithm>
#include <cctype>

#include "krv/dictionary.h"
#include "krv/expression.h"
#include "krv/interrupt.h"
#include "krv/operator_imp.h"
#include "krv/set.h"
#include "krv/stream/stream_table.h"
#include "krv/table.h"
#include "lib/script_lib.h"
#include "lib/script_lib_indexed.h"
#include "lib/script_lib_keyed.h"
#include "runtime/builtin_table.h"
#include "runtime/file_access.h"

namespace krv {
namespace lib {
namespace {

// ---- names, keys and values ------------------------------------------------------------------

ConstantSP columnNamesBody(Heap*, std::vector<ConstantSP>& args) {
    if (args[0]->isMatrix()) return indexed::matrixColumnNames(args[0]);
    if (!args[0]->isTable()) throw RuntimeException("columnNames: the argument must be a table or a matrix.");
    return args[0]->keys();
}

ConstantSP keysBody(Heap*, std::vector<ConstantSP>& args) { return args[0]->keys(); }
ConstantSP valuesBody(Heap*, std::vector<ConstantSP>& args) { return args[0]->values(); }

// ---- containers ------------------------------------------------------------------------------

// table(columns...): columns named col1, col2, ... (scripts name them with
// `as`); table(capacity:size, colNames, colTypes): see tableOf.
ConstantSP tableBody(Heap*, std::vector<ConstantSP>& args) {
    std::vector<std::string> names;
    for (size_t i = 0; i < args.size(); ++i) names.push_back("col" + std::to_string(i + 1));
    return tableOf(names, args);
}

// add(part) for the blocks of a long vector in order (the whole value at
// once otherwise); false when one add is. The run's interrupt is checked
// between blocks: the caller adds to a container of its own making.
template <class Add>
bool inBlocks(const ConstantSP& x, Add&& add) {
    const INDEX n = x->size();
    if (x->getForm() != DF_VECTOR || x->isArrayVector() || n <= INTERRUPT_BLOCK) return add(x);
    const auto& v = static_cast<const Vector&>(*x);
    const BlockChecks checks;
    for (INDEX from = 0, to = 0; from < n; from = to) {
        to = checks.blockEnd(from, n);
        if (!add(v.getSubVector(from, to - from))) return false;
    }
    return true;
}

// dict(keys, values): a dictionary of each key to its value; dict(keyType,
// valueType) with type names: an empty one.
ConstantSP dictBody(Heap*, std::vector<ConstantSP>& args) {
    const ConstantSP& keys = args[0];
    const ConstantSP& values = args[1];
    if (keys->isScalar() && values->isScalar() && keys->getCategory() == LITERAL && values->getCategory() == LITERAL) {
        // Type texts as streamTable takes them ("DECIMAL64(2)").
        DATA_TYPE keyType, valueType;
        int keyScale, valueScale;
        typeArgument(keys, "dict", keyType, keyScale);
        typeArgument(values, "dict", valueType, valueScale);
        DictionarySP d = Util::createDictionary(keyType, nullptr, valueType, nullptr, true, keyScale, valueScale);
        if (!d) throw RuntimeException("dict: a dictionary cannot have these key and value types.");
        return d;
    }
    if (!keys->isVector() || !values->isVector() || keys->size() != values->size()) {
        throw RuntimeException("dict: the keys and the values must be vectors of the same length.");
    }
    DictionarySP d = Util::createDictionary(keys->getType(), nullptr, values->getType(), nullptr, true,
                                            keys->getExtraParamForType(), values->getExtraParamForType());
    if (!d || !d->set(keys, values)) throw RuntimeException("dict: these keys and values cannot form a dictionary.");
    return d;
}

ConstantSP setBody(Heap*, std::vector<ConstantSP>& args) {
    const ConstantSP& x = args[0];
    SetSP s = Util::createSet(x->getType(), nullptr, x->size(), x->getExtraParamForType());
    if (!s || !inBlocks(x, [&](const ConstantSP& members) { return s->append(members); }))
        throw RuntimeException("set: these values cannot form a set.");
    return s;
}

// tableInsert(table, values...): appends a table's rows or one value per
// column; the number of rows added.
ConstantSP tableInsertBody(Heap*, std::vector<ConstantSP>& args) {
    if (!args[0]->isTable()) throw RuntimeException("tableInsert: the first argument must be a table.");
    Table* t = static_cast<Table*>(args[0].get());
    std::vector<ConstantSP> values(args.begin() + 1, args.end());
    INDEX inserted = 0;
    std::string error;
    WholeWrite write(t->getTableType() == DFSTBL);
    if (!t->append(values, inserted, error)) throw RuntimeException("tableInsert: " + error);
    write.applied();
    return new Int(inserted);
}

// `function`'s name before a table's message ("dropColumns!: can't ...").
RuntimeException tableError(const char* function, const RuntimeException& e) {
    std::string message = e.what();
    if (!message.empty()) message[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(message[0])));
    return RuntimeException(std::string(function) + ": " + message);
}

// The table whose columns `function` changes in place.
BasicTable& changeableTable(const ConstantSP& v, const char* function) {
    if (!v || !v->isTable()) throw RuntimeException(std::string(function) + ": the first argument must be a table.");
    auto* table = dynamic_cast<BasicTable*>(v.get());
    if (!table) throw RuntimeException(std::string(function) + ": the columns of this table cannot change.");
    return *table;
}

// Column names given as a STRING or SYMBOL scalar or vector.
std::vector<std::string> namesArgument(const ConstantSP& v, const char* function) {
    if (!v || v->getCategory() != LITERAL || !(v->isScalar() || v->isVector())) {
        throw RuntimeException(std::string(function) + ": column names must be a string or a vector of strings.");
    }
    if (v->isScalar()) return {v->getString()};
    std::vector<std::string> names(v->size());
    if (!names.empty()) static_cast<const Vector*>(v.get())->getString(0, v->size(), names.data());
    return names;
}

// dropColumns!(table, names): removes the columns in place; the table.
ConstantSP dropColumnsBody(Heap* heap, std::vector<ConstantSP>& args) {
    BasicTable& table = changeableTable(args[0], "dropColumns!");
    files::sharedTableChange(heap, "dropColumns!", table);
    try {
        const std::vector<std::string> names = namesArgument(args[1], "dropColumns!");
        // A keyed table keeps its key and time columns, and where they are.
        if (auto* keyed = dynamic_cast<KeyedTable*>(&table)) keyed->dropKeyedColumns(names);
        else table.dropColumns(names);
    } catch (const RuntimeException& e) {
        throw tableError("dropColumns!", e);
    }
    return args[0];
}

// rename!(table, newNames) renames every column in order; rename!(table,
// oldNames, newNames) the named ones. In place; the table.
// rename!(matrix, columnLabels) or rename!(matrix, rowLabels, columnLabels)
// labels a matrix's columns (and rows).
ConstantSP renameBody(Heap* heap, std::vector<ConstantSP>& args) {
    if (args[0] && args[0]->isMatrix()) return indexed::renameMatrix(args[0], args);
    BasicTable& table = changeableTable(args[0], "rename!");
    files::sharedTableChange(heap, "rename!", table);
    std::vector<std::string> oldNames, newNames;
    if (args.size() < 3 || !args[2] || args[2]->isNothing()) {
        newNames = namesArgument(args[1], "rename!");
        for (INDEX c = 0; c < table.columns(); ++c) oldNames.push_back(table.getColumnName(c));
    } else {
        oldNames = namesArgument(args[1], "rename!");
        newNames = namesArgument(args[2], "rename!");
    }
    try {
        table.renameColumns(oldNames, newNames);
    } catch (const RuntimeException& e) {
        throw tableError("rename!", e);
    }
    return args[0];
}

const bool registeredTable = [] {
    const BuiltinEntry entries[] = {
        {"columnNames", &columnNamesBody, 1, 1},
        {"keys", &keysBody, 1, 1},
        {"values", &valuesBody, 1, 1},
        {"table", &tableBody, 1, 1024},
        {"dict", &dictBody, 2, 2},
        {"set", &setBody, 1, 1},
        {"tableInsert", &tableInsertBody, 2, 1024},
        {"dropColumns!", &dropColumnsBody, 2, 2},
        {"rename!", &renameBody, 2, 3},
    };
    return registerBuiltins(entries);
}();

}  // namespace

ConstantSP tableOf(const std::vector<std::string>& names, const std::vector<ConstantSP>& values) {
    // table(capacity:size, colNames, colTypes): an empty table (size rows of
    // nulls) of those columns, as keyedTable and streamTable take it (a pair
    // is never a column).
    if (values.size() == 3 && values[0] && values[0]->getForm() == DF_PAIR && values[1] &&
        values[1]->getCategory() == LITERAL && (values[1]->isVector() || values[1]->isScalar())) {
        // streamTable reads the arguments (and refuses bad ones); the columns
        // are made here, of its types, with `size` null rows.
        std::vector<ConstantSP> args(values);
        ConstantSP made = OperatorImp::streamTable(nullptr, args);
        const Table& t = static_cast<const Table&>(*made);
        const INDEX size = static_cast<INDEX>(values[0]->getLong(1));
        const INDEX capacity = std::max<INDEX>(size, static_cast<INDEX>(values[0]->getLong(0)));
        std::vector<std::string> columnNames;
        std::vector<ConstantSP> columns;
        for (INDEX c = 0; c < t.columns(); ++c) {
            columnNames.push_back(t.getColumnName(c));
            VectorSP v = Util::createVector(t.getColumnType(c), 0, capacity, true, t.getColumnExtraParam(c));
            if (!v) throw RuntimeException("table: a column of type " + Util::getDataTypeString(t.getColumnType(c)) +
                                           " cannot be made.");
            for (INDEX r = 0; r < size; ++r) v->append(Expression::void_);
            columns.push_back(v);
        }
        return Util::createTable(columnNames, columns);
    }
    INDEX rows = -1;
    for (const ConstantSP& v : values) {
        if (!v || !(v->isScalar() || v->isVector())) throw RuntimeException("table: each column must be a vector or a scalar.");
        if (v->isVector()) {
            if (rows >= 0 && v->size() != rows) throw RuntimeException("table: the columns have different lengths.");
            rows = v->size();
        }
    }
    if (rows < 0) rows = 1;
    std::vector<ConstantSP> columns;
    for (const ConstantSP& v : values) {
        if (v->isVector()) {
            columns.push_back(v->getValue());
            continue;
        }
        DATA_TYPE type = v->getType() == DT_VOID ? DT_DOUBLE : v->getType();
        VectorSP col = Util::createVector(type, rows, 0, true, v->getExtraParamForType());
        if (!col) throw RuntimeException("table: a column cannot hold values of type " + Util::getDataTypeString(type) + ".");
        if (rows > 0) col->fill(0, rows, v);
        columns.push_back(col);
    }
    return Util::createTable(names, columns);
}

}  // namespace lib
}  // namespace krv
