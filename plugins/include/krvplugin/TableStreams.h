// Writers of result tables and dictionaries, driven by Field lists.
//
// OTableStream collects rows into one growing column per field (DECIMAL128
// at scale 8; array vector columns for fields of form 1): one setValue per
// field in field order, then nextRow(); getTable() makes a table over the
// columns themselves (values written later appear in it). A row with more
// values than fields, and getTable() over columns of unequal length, are
// refused with RuntimeException naming the schema; nothing is written.
//
// ODictStream owns one value object per field, held by a STRING -> ANY
// dictionary under the field names: rewind(), then one setValue per field;
// the dictionary always shows the last values written. A value of the wrong
// class throws "cast from type<krv::Constant> to type<krv::String> is not
// allowed" (or krv::Decimal<__int128>) after moving on; more writes than
// fields are refused with RuntimeException naming the stream.
#pragma once

#include <string>
#include <vector>

#include "krv/dictionary.h"
#include "krvplugin/Decimal128.h"
#include "krvplugin/FieldSchema.h"

namespace krv {

class OTableStream {
public:
    explicit OTableStream(const Schema& schema);

    OTableStream& setValue(int v);
    OTableStream& setValue(long long v);
    OTableStream& setValue(double v);
    OTableStream& setValue(const std::string& v);
    OTableStream& setValue(decimal128 v);
    void nextRow() { columnIndex = 0; }
    TableSP getTable() const;

    Schema schema;
    std::vector<VectorSP> columns;
    size_t columnIndex = 0;

private:
    Vector& nextColumn();
    void appended(bool ok);
};

class ODictStream {
public:
    // `name` names the stream in its messages.
    explicit ODictStream(const std::vector<Field>& fields, const std::string& name = "ODictStream");

    void rewind() { nextValue = 0; }
    ODictStream& setValue(const std::string& v);
    ODictStream& setValue(decimal128 v);

    std::string name;
    std::vector<Field> fields;
    std::vector<ConstantSP> values;
    size_t nextValue = 0;
    DictionarySP dictionary;

private:
    Constant* take();
};

}  // namespace krv
