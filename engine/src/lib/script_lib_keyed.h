// Keyed tables: basic tables whose key columns identify a row. Appending a
// row whose key is present replaces that row (an upsert); a latest-keyed
// table replaces it only with a row whose time is not earlier.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "krv/table.h"
#include "util/row_keys.h"

namespace krv {
namespace lib {

// Inserts or replaces by key the rows of `source` (same columns by position)
// into `target`, under its lock. `timeColumn` >= 0: a present key is replaced
// only by a row whose time is not earlier. `ignoreNull`: null values of a
// replacing row leave the old values. `index` maps each key of the target to
// its row and is kept up to date (built first when empty and the target has
// rows). Returns the number of rows inserted or replaced; throws
// RuntimeException, changing nothing, when the rows cannot be converted.
INDEX upsertRows(BasicTable& target, const std::vector<INDEX>& keyColumns, INDEX timeColumn,
                 std::vector<ConstantSP>& values, bool ignoreNull, RowKeys& index,
                 bool& indexBuilt);

class KeyedTable : public BasicTable {
public:
    KeyedTable(const std::vector<ConstantSP>& columns, const std::vector<std::string>& names,
               std::vector<INDEX> keyColumns, INDEX timeColumn);

    bool append(std::vector<ConstantSP>& values, INDEX& insertedRows, std::string& errMsg) override;
    // As append, with the choice to keep old values where the new ones are null.
    INDEX upsert(std::vector<ConstantSP>& values, bool ignoreNull);
    void clear() override;
    // An independent copy that is a keyed table of the same keys (and time
    // column): a copy's rows stay unique by key.
    ConstantSP getValue() const override;
    // A keyed table of the same keys and time column over the columns of `rows`.
    TableSP copyOfKind(const TableSP& rows) const override;

    const std::vector<INDEX>& keyColumns() const { return keyColumns_; }
    INDEX timeColumn() const { return timeColumn_; }
    bool isKeyColumn(INDEX c) const override;
    // The row of each key (vectors, one per key column), -1 when absent.
    std::vector<INDEX> findRows(const std::vector<ConstantSP>& keys, INDEX n);
    // Rows moved or removed other than by append: the index is rebuilt when next used.
    void rowsChanged() { indexBuilt_ = false; index_.clear(); }
    void columnsReordered(const std::vector<INDEX>& order);
    // Drops the named columns; the key and time columns keep their places
    // among those left. A key or time column is not dropped (throws,
    // changing nothing).
    void dropKeyedColumns(const std::vector<std::string>& names);
    // Throws unless `column` may replace column c whole: a key column stays
    // of a type keys may have and keeps one row per key, the time column
    // temporal or integral. With the table's lock held; the caller then
    // calls rowsChanged() once the column is in.
    void checkColumnReplacement(INDEX c, const ConstantSP& column, const char* function) const;

private:
    void ensureIndex();

    std::vector<INDEX> keyColumns_;
    INDEX timeColumn_;
    RowKeys index_;
    bool indexBuilt_ = false;
};

}  // namespace lib
}  // namespace krv
