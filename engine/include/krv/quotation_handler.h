// A buffer of encoded level-2 quotation records.
//
// A record body is text: the record's fields in the handler's schema order,
// separated by ",". An empty field is the null of its type; INT and LONG are
// decimal integers, TIMESTAMP is milliseconds since 1970-01-01, DOUBLE is read
// by std::from_chars, STRING is the text as it stands, and an array field
// lists its values separated by ";" (an empty array field is an empty row).
//
// Records are decoded straight into the handler's typed columns, which the
// handler's table shares: getTable() hands out those columns, and clear()
// empties them in place, so a table kept by a caller is empty after a clear.
// Decoding a record allocates nothing once the columns have grown (texts up
// to the small-string size of std::string).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "krv/constant.h"
#include "krv/dictionary.h"
#include "krv/table.h"
#include "krv/vector.h"

namespace krv {

namespace vecimpl {
template <class T>
class RawVector;
}

class QuotationHandler {
public:
    QuotationHandler();
    ~QuotationHandler();
    QuotationHandler(const QuotationHandler&) = delete;
    QuotationHandler& operator=(const QuotationHandler&) = delete;

    // Takes the column names and types of `schema` (its rows are ignored) and
    // makes the handler's empty columns. The integers are the positions of the
    // symbol, source-type and order-type columns; a record whose source type
    // is 0 is an entrust record, any other value a trade record. Columns may
    // be STRING, SYMBOL, INT, LONG, TIMESTAMP, DOUBLE and arrays of INT, LONG
    // and DOUBLE. Replaces an earlier schema and drops its records.
    void setSchema(Heap* heap, const TableSP& schema, int symbolColumn, int sourceTypeColumn,
                   int orderTypeColumn);
    bool hasSchema() const { return !table_.isNull(); }
    int symbolColumn() const { return symbolColumn_; }
    int sourceTypeColumn() const { return sourceTypeColumn_; }
    int orderTypeColumn() const { return orderTypeColumn_; }

    // Decodes one record body and appends it. A bad record is refused with
    // "Invalid quotation record: ..." (the body cut to 200 characters) and
    // nothing of it is kept.
    void appendCombineQuotation(std::string_view body);

    // Buffered record count.
    INDEX size() const { return table_.isNull() ? 0 : table_->rows(); }
    // The handler's own table (the same object on every call).
    TableSP getTable() const { return table_; }
    // Drops every buffered record; the columns stay the same objects.
    void clear();

    // symbol -> the row dictionary (column name -> value) of the symbol's last
    // record, keys in the order of those last records. getTickDict serves the
    // tick handlers and getDict the snapshot handler; both read the same way.
    DictionarySP getTickDict() const;
    DictionarySP getDict() const;

    // The same with indicator rows attached: output row i belongs to record i;
    // its columns 1 and up (column 0 is the symbol) join the row dictionary
    // under their names, or follow the record columns in a new table whose
    // record columns are the handler's own (an output column named like a
    // record column is left out of the table). The output's rows are copied.
    // A row count that differs from the record count fails with
    // "[PLUGIN::BACKTEST] Wrong indicator size.".
    DictionarySP getTickDictWithIndicator(const TableSP& output) const;
    TableSP getTickTableWithIndicator(const TableSP& output) const;
    DictionarySP getSnapshotBarDictWithIndicator(const TableSP& output) const;
    TableSP getSnapshotBarTableWithIndicator(const TableSP& output) const;
    // Entrust records take the rows of `entrustOutput` in order, trade records
    // those of `tradeOutput`; either output may be null (no indicators for
    // that kind), and a given one must have as many rows as records of its kind.
    DictionarySP getEntrustTradeDictWithIndicator(const TableSP& entrustOutput, const TableSP& tradeOutput) const;

private:
    enum class Kind : unsigned char { Text, Int, Long, Double, IntArray, LongArray, DoubleArray };

    // One decoded field of the record being read.
    struct Field {
        std::string_view text;  // Text
        long long integer = 0;  // Int, Long
        double real = 0;        // Double
        size_t first = 0;       // arrays: first value in the scratch buffer
        size_t count = 0;       // arrays: value count
    };

    struct Column {
        Kind kind = Kind::Text;
        DATA_TYPE type = DT_VOID;
        std::string name;
        VectorSP vector;  // the table's column
        VectorSP index;   // arrays: row ends
        VectorSP values;  // arrays: values
        // The column's storage when it is a plain INT, LONG/TIMESTAMP or
        // DOUBLE vector: a record's value is written there in place.
        vecimpl::RawVector<int>* rawInts = nullptr;
        vecimpl::RawVector<long long>* rawLongs = nullptr;
        vecimpl::RawVector<double>* rawReals = nullptr;
    };

    [[noreturn]] void refuse(std::string_view body, const std::string& what) const;
    void decodeField(std::string_view body, size_t column, std::string_view text, Field& field);
    void commitRecord();

    // Last record of each symbol, in the order of those records.
    std::vector<INDEX> lastRecordRows() const;
    // The row dictionary of record `row`, with row `outputRow` of `output`
    // (columns 1 and up) when an output is given.
    ConstantSP rowDict(INDEX row, const TableSP& output, INDEX outputRow) const;
    DictionarySP dictWithIndicator(const TableSP& output) const;
    TableSP tableWithIndicator(const TableSP& output) const;

    TableSP table_;
    std::vector<Column> columns_;
    int symbolColumn_ = -1;
    int sourceTypeColumn_ = -1;
    int orderTypeColumn_ = -1;
    // Per-record scratch, reused.
    std::vector<Field> fields_;
    std::vector<int> intScratch_;
    std::vector<long long> longScratch_;
    std::vector<double> doubleScratch_;
    std::vector<size_t> fieldEnds_;
};

}  // namespace krv
