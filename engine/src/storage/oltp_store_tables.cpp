// Schemas, key texts and table building of the OLTP store.
#include "krv/decimal.h"
#include "krv/table.h"
#include "krv/type_traits.h"
#include "krv/util.h"
#include "storage/oltp_store_codec.h"

namespace krv {
namespace oltp {

namespace {

// Turns a table's column and key descriptions into an empty in-memory table, converts schemas to
// and from bytes, and builds the key texts that the indexes compare. buildTable checks the schema,
// resolves key names to column positions and decides whether the primary index works by value or
// by text. indexRows then fills the indexes from committed rows through readKey and keyOf, which
// both rest on appendKeyPart. Lookups build their search keys with appendKeyPart too, so a change
// to its byte layout must hold for stored and searched keys alike.
int columnIndex(const std::vector<ColumnDesc>& columns, const std::string& name) {
    for (size_t i = 0; i < columns.size(); ++i)
        if (columns[i].name == name) return static_cast<int>(i);
    return -1;
}

// A table's committed rows: they change through the store only, which logs
// them and keeps its key indexes over them; a writer into one of the
// columns (a column read out of the table and handed to Python) is refused.
class CommittedRows final : public BasicTable {
public:
    using BasicTable::BasicTable;
    bool columnsWritableInPlace() const override { return false; }
};

}  // namespace

// The body holds the columns, then the primary key, then the secondary keys, each list led by its
// count. Keys are written as column names, not positions. The table's own name is not in the body,
// so it has to travel beside it.
std::string encodeSchema(const StoredTable& t) {
    Writer w;
    w.u32(static_cast<uint32_t>(t.columns.size()));
    for (auto& c : t.columns) {
        w.text(c.name);
        w.text(c.comment);
        w.i32(c.type);
        w.i32(c.extra);
    }
    w.u32(static_cast<uint32_t>(t.primaryNames.size()));
    for (auto& n : t.primaryNames) w.text(n);
    w.u32(static_cast<uint32_t>(t.secondaryNames.size()));
    for (auto& k : t.secondaryNames) {
        w.u8(k.first ? 1 : 0);
        w.u32(static_cast<uint32_t>(k.second.size()));
        for (auto& n : k.second) w.text(n);
    }
    return w.bytes();
}

// Reads the fields in exactly the order encodeSchema writes them, so the two must change together.
// Results are appended, so the caller passes empty vectors. A body that ends early throws from
// Reader, possibly after some entries were already added.
void decodeSchema(const std::string& body, std::vector<ColumnDesc>& columns, std::vector<std::string>& primary,
                  std::vector<SecondaryKey>& secondary) {
    Reader r(body.data(), body.size());
    uint32_t n = r.unit<uint32_t>();
    for (uint32_t i = 0; i < n; ++i) {
        ColumnDesc c;
        c.name = r.text();
        c.comment = r.text();
        c.type = r.unit<int>();
        c.extra = r.unit<int>();
        columns.push_back(c);
    }
    n = r.unit<uint32_t>();
    for (uint32_t i = 0; i < n; ++i) primary.push_back(r.text());
    n = r.unit<uint32_t>();
    for (uint32_t i = 0; i < n; ++i) {
        SecondaryKey k;
        k.first = r.unit<unsigned char>() != 0;
        uint32_t m = r.unit<uint32_t>();
        for (uint32_t j = 0; j < m; ++j) k.second.push_back(r.text());
        secondary.push_back(k);
    }
}

StoredTableSP buildTable(const std::string& name, const std::vector<ColumnDesc>& given,
                         const std::vector<std::string>& primary, const std::vector<SecondaryKey>& secondary) {
    if (!Util::isVariableCandidate(name))
        throw RuntimeException("The table name '" + name + "' is not a valid identifier.");
    if (given.empty()) throw RuntimeException("The table " + name + " must have at least one column.");
    auto t = std::make_shared<StoredTable>();
    t->name = name;
    std::vector<std::string> names;
    std::vector<DATA_TYPE> types;
    std::vector<int> scales;
    for (const ColumnDesc& c : given) {
        if (!Util::isVariableCandidate(c.name))
            throw RuntimeException("The column name '" + c.name + "' is not a valid identifier.");
        // The current column is not in t->columns yet, so a match can only be an earlier one of
        // the same name.
        if (columnIndex(t->columns, c.name) >= 0)
            throw RuntimeException("The column name '" + c.name + "' is given twice.");
        auto type = static_cast<DATA_TYPE>(c.type);
        // The range is tested before typeCategory is called, because the type number may come from
        // a decoded schema; a number outside it becomes NOTHING and is refused below.
        DATA_CATEGORY category = c.type >= 0 && c.type < ARRAY_TYPE_BASE ? typeCategory(type) : NOTHING;
        bool scalarType = category != NOTHING && category != SYSTEM && category != MIXED && category != COMPLEX;
        if (!scalarType)
            throw RuntimeException("The column '" + c.name + "' has type " + Util::getDataTypeString(type) +
                                   ", which an OLTP table cannot hold.");
        ColumnDesc kept = c;
        if (isDecimalType(type)) {
            if (c.extra < 0 || c.extra > decimal_util::maxScale(type))
                throw RuntimeException("The column '" + c.name + "' needs a valid decimal scale.");
        } else {
            // Only decimals use a scale, so whatever was given for another type is dropped and not
            // stored in the schema.
            kept.extra = 0;
        }
        t->columns.push_back(kept);
        names.push_back(kept.name);
        types.push_back(type);
        scales.push_back(kept.extra);
    }
    if (primary.empty()) throw RuntimeException("The table " + name + " needs a primary key.");
    for (const std::string& p : primary) {
        int c = columnIndex(t->columns, p);
        if (c < 0) throw RuntimeException("The primary key column '" + p + "' is not a column of " + name + ".");
        for (int q : t->primary)
            if (q == c) throw RuntimeException("The primary key column '" + p + "' is given twice.");
        t->primary.push_back(c);
    }
    for (const SecondaryKey& k : secondary) {
        if (k.second.empty()) throw RuntimeException("A secondary key of " + name + " has no column.");
        KeyIndex index;
        index.unique = k.first;
        for (const std::string& s : k.second) {
            int c = columnIndex(t->columns, s);
            if (c < 0) throw RuntimeException("The secondary key column '" + s + "' is not a column of " + name + ".");
            index.columns.push_back(c);
        }
        t->secondary.push_back(std::move(index));
    }
    // The mode is set while the index is still empty, since it decides whether readKey fills
    // key.value or key.text. A single INT column is kept by value; two INT columns, or one string
    // column, are kept as text.
    if (t->primary.size() == 1) {
        DATA_CATEGORY category = typeCategory(static_cast<DATA_TYPE>(t->columns[t->primary[0]].type));
        t->primaryRows.setIntegral(category == LOGICAL || category == INTEGRAL || category == TEMPORAL);
    }
    t->primaryNames = primary;
    t->secondaryNames = secondary;
    // The temporary table serves to create empty columns of the right types and scales;
    // CommittedRows then takes those columns over so that in-place writes are refused.
    TableSP empty = Util::createTable(names, types, 0, 0, scales);
    std::vector<ConstantSP> columns;
    for (INDEX c = 0; c < empty->columns(); ++c) columns.push_back(empty->getColumn(c));
    t->data = new CommittedRows(columns, names);
    t->data->setName(name);
    return t;
}

// Rows before `from` must be indexed already: after appending 3 rows to 10, `from` is 10. Nothing
// is refused here, so null primary cells and duplicate keys have to be ruled out beforehand. A
// null in a secondary key is indexed like any other value.
void indexRows(StoredTable& t, INDEX from) {
    std::vector<ConstantSP> columns;
    for (INDEX c = 0; c < t.data->columns(); ++c) columns.push_back(t.data->getColumn(c));
    bool hasNull = false;
    t.primaryRows.reserve(static_cast<size_t>(t.data->rows()));
    RowKey key;
    for (INDEX r = from; r < t.data->rows(); ++r) {
        readKey(t.primaryRows, columns, t.primary, r, key);
        t.primaryRows.insert(key, r);
        for (KeyIndex& k : t.secondary) k.rows.emplace(keyOf(columns, k.columns, r, hasNull), r);
    }
}

// Not usable as a key: the single value "a, b" and the two values "a" and "b" give the same text.
std::string keyText(const std::vector<ConstantSP>& columns, const std::vector<int>& keyColumns, INDEX row) {
    std::string text;
    for (size_t i = 0; i < keyColumns.size(); ++i) {
        if (i) text += ", ";
        text += columns[keyColumns[i]]->getString(row);
    }
    return text;
}

std::string keyNames(const std::vector<ColumnDesc>& schema, const std::vector<int>& keyColumns) {
    std::string text;
    for (size_t i = 0; i < keyColumns.size(); ++i) text += (i ? "," : "") + schema[keyColumns[i]].name;
    return "[" + text + "]";
}

// Each part marks its own end, by a fixed size or a length, so joined parts cannot be confused:
// ("a","bc") and ("ab","c") differ in their lengths. The string "ab" takes 7 bytes: marker, 4 of
// length, 2 of text. Numbers are copied in memory byte order, so the texts serve equality and
// prefix matching, not numeric ranges.
bool appendKeyPart(const Constant& col, INDEX row, std::string& key) {
    if (col.isNull(row)) {
        // A null is one zero byte with no value after it, which no non-null part can equal because
        // those start with 1.
        key += '\0';
        return false;
    }
    key += '\1';
    switch (typeCategory(col.getType())) {
        case LOGICAL: case INTEGRAL: case TEMPORAL: {
            long long v = col.getLong(row);
            key.append(reinterpret_cast<const char*>(&v), sizeof v);
            break;
        }
        case FLOATING: {
            double v = col.getDouble(row);
            key.append(reinterpret_cast<const char*>(&v), sizeof v);
            break;
        }
        default: {
            std::string s = col.getString(row);
            uint32_t n = static_cast<uint32_t>(s.size());
            key.append(reinterpret_cast<const char*>(&n), sizeof n);
            key += s;
        }
    }
    return true;
}

bool readKey(const PrimaryIndex& index, const std::vector<ConstantSP>& columns, const std::vector<int>& keyColumns,
             INDEX row, RowKey& key) {
    // An integral index has exactly one key column, so only the first is read; key.text is left
    // untouched.
    if (index.integral()) {
        const Constant& col = *columns[keyColumns[0]];
        key.value = col.getLong(row);
        return !col.isNull(row);
    }
    key.text.clear();
    bool whole = true;
    // `&=` does not short-circuit, so the parts after a null are still appended and the text stays
    // complete.
    for (int c : keyColumns) whole &= appendKeyPart(*columns[c], row, key.text);
    return whole;
}

std::string keyOf(const std::vector<ConstantSP>& columns, const std::vector<int>& keyColumns, INDEX row,
                  bool& hasNull) {
    std::string key;
    hasNull = false;
    for (int c : keyColumns) hasNull |= !appendKeyPart(*columns[c], row, key);
    return key;
}

}  // namespace oltp
}  // namespace krv
