/*
 * Carries rows, dictionaries and query results between the engines and the host's tables. Each
 * append ends in appendTableCols, which turns the library's error text into an exception; the
 * real-time variants first pass over a target that is not set. Message tables become dictionaries
 * with one entry per key text. For results handed out, lentHistory and copyForTheCaller both walk
 * dictionaries recursively: the first lends views of tables and passes other values on to the
 * second, which copies. Nothing here keeps state between calls.
 */
#include "util/TableHelpers.h"

#include <string>

#include "krv/dictionary.h"
#include "krv/exceptions.h"
#include "krv/ownership.h"
#include "krv/scalar.h"
#include "krv/temporal.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "util/PluginTypeUtils.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// The pointer is tested first because the second test dereferences it. A void value counts as
// unset just as a null pointer does.
bool isSet(const ConstantSP& value) { return !value.isNull() && !value->isNull(); }

[[noreturn]] void wrongStructure(const std::string& tableName) {
    throw RuntimeException("[PLUGIN::BACKTEST] wrong table structure for " + tableName);
}

DictionarySP newDictionary(DATA_TYPE keyType, DATA_TYPE valueType) {
    return Util::createDictionary(keyType, nullptr, valueType, nullptr, true, 0, 0);
}

}  // namespace

FunctionDefSP getFunctionDef(Heap* heap, const std::string& name) {
    FunctionDefSP function = Util::getFuncDefFromHeap(heap, name);
    if (function.isNull()) throw RuntimeException("[PLUGIN::BACKTEST] Fail to get function " + name + ".");
    return function;
}

// An unknown name still throws in getFunctionDef; void comes back only for a name that was found
// and turned out to be the placeholder.
ConstantSP callServerFunc(Heap* heap, const std::string& name, std::vector<ConstantSP>& arguments) {
    FunctionDefSP function = getFunctionDef(heap, name);
    if (dynamic_cast<JITEmptyFunctionDef*>(function.get()) != nullptr) return Util::createConstant(DT_VOID);
    return function->call(heap, arguments);
}

void appendTableCols(const TableSP& table, std::vector<ConstantSP>& columns) {
    INDEX inserted = 0;
    std::string error;
    // A failed append is reported through the text in `error`, so that text has to be tested
    // before the append can count as done.
    table->append(columns, inserted, error);
    if (!error.empty()) throw RuntimeException("[PLUGIN::BACKTEST] Append table failed: " + error);
}

void appendTable(const TableSP& target, const TableSP& source) {
    // The whole table travels as the single element of the argument vector, not split into
    // columns.
    std::vector<ConstantSP> values{source};
    appendTableCols(target, values);
}

void appendRealtimeTable(const ConstantSP& target, const TableSP& source) {
    // A null, void or non-table target is skipped silently, so callers need not ask whether
    // real-time output was requested.
    if (!isSet(target) || !target->isTable()) return;
    appendTable(TableSP(static_cast<Table*>(target.get())), source);
}

void appendRealtimeCols(const ConstantSP& table, const std::vector<ConstantSP>& columns, bool withAccountColumn,
                        const std::string& accountName) {
    if (!isSet(table) || !table->isTable()) return;
    TableSP target(static_cast<Table*>(table.get()));
    std::vector<ConstantSP> values;
    if (!withAccountColumn) {
        // The copy is needed because appendTableCols takes a vector it may change, while `columns`
        // is const.
        values = columns;
        appendTableCols(target, values);
        return;
    }
    // Both the row count taken from columns[0] and the insert position begin() + 1 need at least
    // one column.
    if (columns.empty())
        throw RuntimeException("[PLUGIN::BACKTEST] appendRealtimeCols: no columns to append with the account column.");
    // A single table has to be opened into its columns, since the account column goes between its
    // first and second: a table a, b, c is appended as a, account, b, c.
    if (columns.size() == 1 && columns[0]->isTable()) {
        values = splitTableCols(TableSP(static_cast<Table*>(columns[0].get())));
    } else {
        values = columns;
    }
    // The first column sets the length for all: if it holds 5 rows, the account name is repeated 5
    // times so that the inserted column matches its neighbours.
    INDEX rows = columns[0]->isTable() ? columns[0]->rows() : columns[0]->size();
    VectorSP accounts = Util::createVector(DT_STRING, rows);
    for (INDEX i = 0; i < rows; ++i) accounts->setString(i, accountName);
    values.insert(values.begin() + 1, accounts);
    appendTableCols(target, values);
}

// Compares column counts and types by position, not names. The account column sits at index 1 of
// the user's table, so expected columns from index 1 on are looked up one place further right.
// With 3 expected columns the user's table needs 4, and expected 0, 1, 2 are checked against user
// 0, 2, 3; index 1 is then checked on its own to be STRING.
void checkRealtimeTableSchema(const TableSP& userTable, const TableSP& expectedTable, const std::string& tableName,
                              bool withAccountColumn) {
    INDEX extra = withAccountColumn ? 1 : 0;
    if (userTable->columns() - extra != expectedTable->columns()) wrongStructure(tableName);
    for (INDEX i = 0; i < expectedTable->columns(); ++i) {
        INDEX user = (withAccountColumn && i >= 1) ? i + 1 : i;
        if (userTable->getColumnType(user) != expectedTable->getColumnType(i)) wrongStructure(tableName);
    }
    if (withAccountColumn && userTable->getColumnType(1) != DT_STRING)
        throw RuntimeException("[PLUGIN::BACKTEST] the first column must be STRING for " + tableName);
}

void checkTableSchema(const TableSP& table, const std::vector<DATA_TYPE>& types, const std::string& tableName) {
    // The count is settled first, so the loop below never asks for a column the table does not
    // have.
    if (table->columns() != static_cast<INDEX>(types.size())) wrongStructure(tableName);
    for (size_t i = 0; i < types.size(); ++i)
        if (table->getColumnType(static_cast<INDEX>(i)) != types[i]) wrongStructure(tableName);
}

void setDictionary(const DictionarySP& dictionary, const std::vector<ConstantSP>& keys,
                   const std::vector<ConstantSP>& values) {
    // Checked before the first set, so a mismatch leaves the dictionary as it was.
    if (keys.size() != values.size())
        throw RuntimeException("[PLUGIN::BACKTEST] The sizes of dictionary keys and values are not consistent.");
    for (size_t i = 0; i < keys.size(); ++i) dictionary->set(keys[i], values[i]);
}

void setDictionaryStr(const DictionarySP& dictionary, const std::vector<std::string>& keys,
                      const std::vector<std::string>& values) {
    if (keys.size() != values.size())
        throw RuntimeException("[PLUGIN::BACKTEST] The sizes of dictionary keys and values are not consistent.");
    for (size_t i = 0; i < keys.size(); ++i) dictionary->set(new String(keys[i]), new String(values[i]));
}

// Accepts fewer types than getDefaultValue: BOOL, INT, TIMESTAMP and SYMBOL, for example, throw
// here.
void setPositionDictHelper(const DictionarySP& dictionary, const std::string& key, DATA_TYPE type) {
    ConstantSP value;
    switch (type) {
        case DT_LONG: value = new Long(0); break;
        case DT_DATE: value = new Date(0); break;
        case DT_DOUBLE: value = new Double(0); break;
        case DT_STRING: value = new String(""); break;
        default: throw RuntimeException("[PLUGIN::BACKTEST] Init position table failed.");
    }
    dictionary->set(new String(key), value);
}

// Adds to what the dictionary already holds and does not clear it; a null or empty table leaves it
// untouched.
void parseTableMsgToDict(const TableSP& table, const DictionarySP& dictionary, INDEX keyColumn) {
    if (table.isNull()) return;
    INDEX rows = table->rows();
    if (rows == 0) return;
    // A key column beyond the table falls back to the first: index 5 in a table of 3 columns reads
    // column 0.
    ConstantSP symbols = table->getColumn(keyColumn < table->columns() ? keyColumn : 0);
    for (INDEX i = 0; i < rows; ++i) dictionary->set(new String(symbols->getString(i)), table->get(i));
}

// A null table gives void, while a table without rows gives an empty dictionary, so a caller can
// tell the two apart.
ConstantSP parseTableMsgToDict(const TableSP& table, INDEX keyColumn) {
    if (table.isNull()) return Util::createConstant(DT_VOID);
    DictionarySP dictionary = newDictionary(DT_STRING, DT_ANY);
    parseTableMsgToDict(table, dictionary, keyColumn);
    return dictionary;
}

INDEX messageKeyColumn(const Table& table) {
    const INDEX symbol = table.getColumnIndex("symbol");
    // A negative index means the name was not found. It must not reach parseTableMsgToDict, whose
    // range test checks only the upper end.
    return symbol < 0 ? 0 : symbol;
}

namespace {

// A read-only table over the columns of `table`: it shows the rows the
// engine appends later, and refuses every write.
ConstantSP readOnlyView(const Table& table) {
    std::vector<ConstantSP> columns;
    std::vector<std::string> names;
    for (INDEX c = 0; c < table.columns(); ++c) {
        columns.push_back(table.getColumn(c));
        names.push_back(table.getColumnName(c));
    }
    auto* view = new BasicTable(columns, names);
    // Ownership is taken before the calls that follow, so the view is released if one of them
    // throws.
    ConstantSP held(view);
    view->setReadOnly(true);
    if (table.hasName()) view->setName(table.getName());
    return held;
}

// The copy of a container carries none of the engine's marks: it is the
// caller's, writable, and no other object holds it.
void clearEngineMarks(const ConstantSP& copy) {
    copy->setFlag(Constant::FLAG_READONLY | Constant::FLAG_REUSED | Constant::FLAG_SHARED | Constant::FLAG_TEMPORARY,
                  false);
}

}  // namespace

ConstantSP lentHistory(const ConstantSP& result) {
    if (result.isNull()) return result;
    if (result->isTable()) {
        const Table& table = static_cast<const Table&>(*result);
        // A table that already refuses writes needs no second view around it.
        if (table.isReadOnly()) return result;
        if (table.isBasicTable() && table.columns() > 0) return readOnlyView(table);
        return result->getValue();
    }
    if (result->getForm() != DF_DICTIONARY) return copyForTheCaller(result);
    // A dictionary of histories (one per account or symbol): a dictionary of
    // the caller's own whose tables are lent the same way.
    ConstantSP out = result->getValue();
    // The marks come off before the loop below writes into the dictionary.
    clearEngineMarks(out);
    const auto& dictionary = static_cast<const Dictionary&>(*result);
    ConstantSP keys = dictionary.keys();
    for (INDEX i = 0; i < keys->size(); ++i) {
        ConstantSP key = keys->get(i);
        // The value is read from the engine's dictionary, not from the copy, so that a lent table
        // is a view of the engine's own columns and keeps following them.
        out->set(key, lentHistory(dictionary.get(key)));
    }
    return out;
}

ConstantSP copyForTheCaller(const ConstantSP& result) {
    if (result.isNull()) return result;
    // Functions, handles, resources and compiled instances are shared by
    // design; a scalar, a vector, a table or a dictionary is copied.
    if (!result->isTable() && !result->isDictionary() && sharedByDesign(*result)) return result;
    // Each value is replaced by its own recursive copy, so a dictionary inside a dictionary is
    // separated from the engine's at every level.
    if (result->isDictionary()) {
        const auto& dictionary = static_cast<const Dictionary&>(*result);
        ConstantSP out = dictionary.getValue();
        clearEngineMarks(out);
        ConstantSP keys = dictionary.keys();
        for (INDEX i = 0; i < keys->size(); ++i) {
            ConstantSP key = keys->get(i);
            out->set(key, copyForTheCaller(dictionary.get(key)));
        }
        return out;
    }
    ConstantSP out = result->getValue();
    clearEngineMarks(out);
    if (out->isTuple()) {
        // Elements are copied from the source one by one, so a dictionary held in a tuple also
        // gets the deep copy and cleared marks.
        for (INDEX i = 0; i < out->size(); ++i) out->set(i, copyForTheCaller(result->get(i)));
    }
    return out;
}

// Goes one level deep: each value is copied by a single getValue, without the recursion of
// copyForTheCaller and without clearing marks. The argument must not be null.
DictionarySP deppcopyDictionary(const DictionarySP& dictionary) {
    DictionarySP copy = newDictionary(dictionary->getKeyType(), dictionary->getType());
    ConstantSP keys = dictionary->keys();
    for (INDEX i = 0; i < keys->size(); ++i) {
        ConstantSP key = keys->get(i);
        copy->set(key, dictionary->get(key)->getValue());
    }
    return copy;
}

// TIMESTAMP starts as null, whereas DATE and the numeric types start at 0. SYMBOL shares the empty
// String scalar with STRING, and an unlisted type throws.
ConstantSP getDefaultValue(DATA_TYPE type) {
    switch (type) {
        case DT_BOOL: return new Bool(0);
        case DT_INT: return new Int(0);
        case DT_LONG: return new Long(0);
        case DT_DATE: return new Date(0);
        case DT_TIMESTAMP: return Util::createNullConstant(DT_TIMESTAMP);
        case DT_DOUBLE: return new Double(0);
        case DT_SYMBOL:
        case DT_STRING: return new String("");
        default: throw RuntimeException("[PLUGIN::BACKTEST] Invalid type in getting data type's default value.");
    }
}

// Only the type of the result matters, not its value. DECIMAL128 is handled apart because it needs
// a scale as well; forms other than scalar and vector throw with their number in the message.
ConstantSP createConstantByTypeForm(int form, DATA_TYPE type) {
    if (form == DF_SCALAR) {
        if (type == DT_SYMBOL || type == DT_STRING) return new String("string");
        if (type == DT_DECIMAL128) return Util::createConstant(DT_DECIMAL128, 8);
        return Util::createConstant(type, 0);
    }
    if (form == DF_VECTOR) return Util::createVector(type, 0, 0);
    throw RuntimeException("[PLUGIN::BACKTEST] unsupport form for createConstantByTypeForm " + std::to_string(form));
}

// Element i is column i as getColumn hands it out. The vector itself is new, so appendRealtimeCols
// can insert into it without adding a column to the table.
std::vector<ConstantSP> splitTableCols(const TableSP& table) {
    std::vector<ConstantSP> columns(static_cast<size_t>(table->columns()));
    for (INDEX i = 0; i < table->columns(); ++i) columns[static_cast<size_t>(i)] = table->getColumn(i);
    return columns;
}

}  // namespace BacktestPlugin
}  // namespace krv
