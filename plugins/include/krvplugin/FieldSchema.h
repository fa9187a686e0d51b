// Field lists and schemas: describe, bind and read tables.
//
// A Field is a column's name, type and form (0 a plain column, 1 an array
// vector column whose type is the element type). A Schema is a named Field
// list with the JIT class made from it (createJitClass); it is bound to a
// table by column name (setTable: columns cast to the field types, array
// fields checked) or to column vectors by position (setColumns: no casts) and
// then read row by row: one operator>> per field in field order, then
// nextRow(). Copies share the bound table, the class and the column readers
// (and so their positions).
//
// Reads never touch memory the schema does not own:
//   - an unbound schema (nothing bound, or a failed setTable) writes "Table is
//     not set" to standard error on every read and yields the default;
//   - a read past the row's last field yields the default and moves nothing;
//   - an empty slot (a field type without reader) yields the default and
//     moves on to the next field; so does a read past the last row;
//   - a member that does not fit the field's reader throws RuntimeException
//     naming the schema and the field.
// Defaults: 0, the empty text, a zero decimal128, the empty vector.
// setTable throws IllegalArgumentException ("setTable") for a missing column,
// an array field over a plain column and a failing cast; setColumns refuses
// an empty list and columns of unequal length; convertSchemaField refuses
// fewer types than names.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "krv/jit/jit_instance.h"
#include "krv/table.h"
#include "krvplugin/ColumnIterator.h"
#include "krvplugin/Decimal128.h"

namespace krv {

struct Field {
    std::string name;
    DATA_TYPE type = DT_VOID;
    int form = DF_SCALAR;
};

// One Field per name: a code above ARRAY_TYPE_BASE gives (code - ARRAY_TYPE_BASE, form 1), any other (code, form 0).
std::vector<Field> convertSchemaField(const std::vector<std::string>& names, const std::vector<DATA_TYPE>& types);

// A new ready class `className` in scope "Backtest" with one attribute per
// field, in field order: a null scalar of the field's type (form 0) or an
// empty vector of the element type at scale 8 (form 1). A field of another
// form writes "Unsupported data form in " and this function's signature to
// standard error and gets no attribute.
ObjectPtr<KalvClass> createJitClass(const std::vector<Field>& fields, const std::string& className);

class Schema {
public:
    Schema() = default;
    Schema(const Schema& other);
    Schema& operator=(const Schema& other);
    ~Schema();

    // Sets the name and fields and makes the JIT class; the binding is left alone.
    void setFields(const std::vector<Field>& fields, const std::string& name);
    void setTable(const TableSP& table);
    void setColumns(std::vector<ConstantSP>& columns);

    Schema& operator>>(int& out);
    Schema& operator>>(long long& out);
    Schema& operator>>(std::string& out);
    Schema& operator>>(decimal128& out);
    Schema& operator>>(std::vector<decimal128>& out);
    void nextRow();

    std::vector<std::string> getNames() const;

    // Fills instances[offset + k] with the row rowNumbers[k] of the bound
    // table (pooled: the vector is grown or shrunk to offset + n entries).
    // Refused (RuntimeException) before anything is written when the schema
    // is not bound to a table or a row number lies outside the table.
    void getInstances(std::vector<ObjectPtr<Vortan::JITKalvInstance>>& instances, int offset, Vector* rowNumbers);

    bool isBound() const { return !columnReaders.empty(); }

    std::string name;
    TableSP table;
    std::vector<Field> fields;
    std::vector<KRVIteratorSP> columnReaders;
    ObjectPtr<KalvClass> jitClass;
    int tableRows = 0;
    int rowsRead = 0;
    size_t nextColumn = 0;  // position in columnReaders; its size when the row is done

    // Takes the reader of the next field for a read of `what`: null when the
    // default is to be stored (see above), the reader otherwise; throws when
    // the reader is not of `kind`. Readers built on the schema use it.
    KRVIterator* nextReader(KRVIterator::Kind kind, const char* what);

private:
    void bindColumn(const Field& field, const VectorSP& column);
};

}  // namespace krv
