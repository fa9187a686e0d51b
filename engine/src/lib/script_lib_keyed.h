// Keyed tables: basic tables whose key columns identify a row. Appending a
// row whose key is present replaces that row (an upsert); a latest-keyed
// table replaces it only with a row whose time is not earlier.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "krv/table.h"

namespace krv {
namespace lib {

// Keys of rows as byte strings: each key column's value by the target
// column's category (integers and temporals as 8 bytes, floating numbers
// as 8 bytes, texts with their length first).
class KeyEncoder {
public:
    explicit KeyEncoder(std::vector<DATA_CATEGORY> categories) : categories_(std::move(categories)) {}
    // Keys of rows [0, n) of the columns (vectors, one per key column).
    void encode(const std::vector<ConstantSP>& columns, INDEX n, std::vector<std::string>& keys) const;

private:
    std::vector<DATA_CATEGORY> categories_;
};

// The rows of keys: open addressing over 64-bit hashes of encoded keys;
// the encoded key of each row is kept (in row order) to compare keys exactly.
class KeyIndex {
public:
    static uint64_t hash(const std::string& key);
    void clear();
    void reserve(size_t n);
    size_t size() const { return keys_.size(); }
    // The row of `key`, or -1.
    INDEX find(const std::string& key, uint64_t h) const;
    // Adds an absent key as the next row (row == size()).
    void add(std::string key, uint64_t h);
    // Asks for the slot of hash `h` ahead of its find (a large index is
    // out of the caches: the finds of a batch then wait for memory at once).
    void prefetch(uint64_t h) const {
        if (!slots_.empty()) __builtin_prefetch(&slots_[h & (slots_.size() - 1)]);
    }

private:
    void grow();

    struct Slot {
        uint64_t hash;
        INDEX row;  // -1: empty
    };
    std::vector<Slot> slots_;
    std::vector<std::string> keys_;
};

// Inserts or replaces by key the rows of `source` (same columns by position)
// into `target`, under its lock. `timeColumn` >= 0: a present key is replaced
// only by a row whose time is not earlier. `ignoreNull`: null values of a
// replacing row leave the old values. `index` maps each key of the target to
// its row and is kept up to date (built first when empty and the target has
// rows). Returns the number of rows inserted or replaced; throws
// RuntimeException, changing nothing, when the rows cannot be converted.
INDEX upsertRows(BasicTable& target, const std::vector<INDEX>& keyColumns, INDEX timeColumn,
                 std::vector<ConstantSP>& values, bool ignoreNull, KeyIndex& index,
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

private:
    void ensureIndex();

    std::vector<INDEX> keyColumns_;
    INDEX timeColumn_;
    KeyIndex index_;
    bool indexBuilt_ = false;
};

}  // namespace lib
}  // namespace krv
