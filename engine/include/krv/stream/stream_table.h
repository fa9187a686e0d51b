// Stream tables: append-only tables whose rows carry offsets, published to
// subscribers.
//
// A row's offset is the number of rows appended before it; offsets are never
// reused. The rows in memory are offsets [firstOffset(), totalRows()): a cache
// purge releases the oldest of them. Appends convert as BasicTable::append
// does, all or nothing, under the table's lock. Keyed tables drop rows whose
// key was accepted before (latest-keyed ones: unless the row's time is later
// than the key's latest); a dropped row is not an error.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "krv/mutex.h"
#include "krv/table.h"

namespace krv {

class StreamTable;
class RowKeys;
using StreamTableSP = ObjectPtr<StreamTable>;

// What a table tells the parties that follow its rows (subscriptions).
class StreamTableListener {
public:
    virtual ~StreamTableListener() = default;
    // Rows were appended; called with the table's lock held, must not block.
    virtual void rowsAppended(long long totalRows) = 0;
    // The first offset that must stay readable for this listener.
    virtual long long neededOffset() const = 0;
};

// The persistence log of a stream table (krv/stream/persistence.h).
class StreamPersistence {
public:
    virtual ~StreamPersistence() = default;
    // Writes the rows of one append, offsets [first, first + rows); called
    // with the table's lock held, in offset order.
    virtual void write(const TableSP& rows, long long first) = 0;
    // Rows [from, to) read back from the log.
    virtual TableSP read(long long from, long long to) const = 0;
    // Rows before this offset can be read back (those queued are not yet).
    virtual long long durableOffset() const = 0;
    // The first row the log still holds.
    virtual long long oldestOffset() const = 0;
    // True when each write reaches the disk before it returns (flushMode "sync").
    virtual bool flushesSync() const { return false; }
};

class StreamTable : public Table {
public:
    // Empty columns of the given types (scale per column), `size` rows of nulls.
    StreamTable(const std::vector<std::string>& names, const std::vector<DATA_TYPE>& types,
                const std::vector<int>& scales, INDEX size, INDEX capacity);
    ~StreamTable() override;

    // Keyed tables: `keyColumns` positions; `timeColumn` >= 0 makes it latest-keyed.
    void setKeys(const std::vector<INDEX>& keyColumns, INDEX timeColumn);

    TABLE_TYPE getTableType() const override { return STREAMTBL; }
    INDEX rows() const override;
    INDEX columns() const override { return data_->columns(); }
    ConstantSP getColumn(INDEX index) const override;
    using Table::getColumn;
    const std::string& getColumnName(INDEX index) const override { return data_->getColumnName(index); }
    DATA_TYPE getColumnType(INDEX index) const override { return data_->getColumnType(index); }
    int getColumnExtraParam(INDEX index) const override { return data_->getColumnExtraParam(index); }
    INDEX getColumnIndex(const std::string& name) const override { return data_->getColumnIndex(name); }
    TableLock* getLock() const override { return &lock_; }

    bool append(std::vector<ConstantSP>& values, INDEX& insertedRows, std::string& errMsg) override;
    // Refused: a stream table only grows.
    void clear() override;
    void sortBy(Heap* heap, const ConstantSP& key, const ConstantSP& ascending) override;
    ConstantSP get(INDEX index) const override;
    using Table::get;
    // The rows in memory as a new basic table.
    ConstantSP getValue() const override;
    // An empty basic table of the same schema.
    TableSP getInstance(INDEX capacity) const override { return data_->getInstance(capacity); }
    // A keyed stream table's copy: a stream table of the same key columns,
    // time column, timestamp and filter columns holding `rows` (rows of this
    // table), its keys those of the rows. Null for a table with no keys (its
    // copy is a basic table).
    TableSP copyOfKind(const TableSP& rows) const override;
    // Per key of `keys` (one vector per key column, of the key columns'
    // types, `n` keys), whether the table took it: a key of a row it holds
    // or of a row its cache purged (it refuses that key all the same).
    // Nothing for a table without keys.
    std::vector<char> tookKeys(const std::vector<ConstantSP>& keys, INDEX n) const;
    // Whether rows were purged from memory (their keys stay taken).
    bool purgedRows() const {
        TableReadGuard guard(&lock_);
        return firstOffset_ > 0;
    }
    bool isKeyColumn(INDEX index) const override {
        for (INDEX k : keyColumns_)
            if (k == index) return true;
        return false;
    }

    // ---- offsets (callers hold the lock for a consistent pair) -------------------------
    long long firstOffset() const { return firstOffset_; }
    long long totalRows() const { return firstOffset_ + data_->rows(); }
    // Rows [from, to) as a new basic table; those before firstOffset() are read
    // from the persistence log. Takes the lock.
    TableSP readRows(long long from, long long to) const;

    // ---- properties ---------------------------------------------------------------------
    // Both throw RuntimeException naming a column that does not exist.
    void setTimestampColumn(const std::string& name);
    void setFilterColumn(const std::string& name);
    const std::string& timestampColumn() const { return timestampColumn_; }
    const std::string& filterColumn() const { return filterColumn_; }

    // Keeps at most `cacheSize` rows in memory (0: no size limit), or, with a
    // time column, releases rows older than the newest by `retention` (in the
    // column's unit) every `intervalMs`.
    void enableCachePurge(long long cacheSize, const std::string& timeColumn, const ConstantSP& interval,
                          const ConstantSP& retention);
    bool cachePurgeEnabled() const { return purgeEnabled_; }
    long long cacheSize() const { return cacheSize_; }
    const std::string& purgeTimeColumn() const { return purgeTimeColumn_; }
    ConstantSP purgeInterval() const { return purgeInterval_; }
    ConstantSP purgeRetention() const { return purgeRetention_; }
    long long memoryUsed() const;
    // While shared: its rows in memory (those kept for subscribers too) and its keys.
    long long heldEstimate() const override;

    // ---- listeners ------------------------------------------------------------------------
    void addListener(const std::shared_ptr<StreamTableListener>& listener);
    void removeListener(const StreamTableListener* listener);

    // ---- persistence -----------------------------------------------------------------------
    // The log, or empty; a reader keeps it alive while persistence is turned off.
    std::shared_ptr<StreamPersistence> persistence() const;
    void setPersistence(std::shared_ptr<StreamPersistence> p);
    std::shared_ptr<StreamPersistence> takePersistence();
    // Loads rows recovered from a log: `rows` are offsets [first, first + rows).
    void loadRecovered(long long first, const TableSP& rows);
    // A keyed table recovered from `log` takes in the keys (and times) of
    // its rows [from, to), those before the rows it holds: it refuses them
    // as it did before they were purged. Nothing for other tables.
    void recoverKeys(const StreamPersistence& log, long long from, long long to);

private:
    // Rows [start, start + n) of `candidate` to keep (keyed tables), as
    // offsets from `start` in order, their keys taken in (with the times
    // they bring).
    std::vector<INDEX> acceptedRows(const Table& candidate, INDEX start, INDEX n);
    // The key index keeps copies of its keys from here on (before held rows go).
    void keepKeyCopies();
    // append of a keyed table.
    bool appendKeyed(std::vector<ConstantSP>& values, INDEX& insertedRows, std::string& errMsg);
    // Forgets the keys and times the last acceptedRows took in (its rows
    // were not appended after all).
    void undoAccepted();
    // Purge and listener calls after rows went in; the lock is held.
    void afterAppendLocked();
    void purgeLocked();
    void dropFront(INDEX count);

    mutable TableLock lock_;
    TableSP data_;                 // the rows in memory (a BasicTable)
    long long firstOffset_ = 0;    // offset of data_'s row 0
    std::vector<INDEX> keyColumns_;
    INDEX keyTimeColumn_ = -1;
    // The keys of the rows accepted and, per key's position, the latest time
    // of the key (keyed tables); what the last acceptedRows changed, to undo.
    std::unique_ptr<RowKeys> keys_;
    std::vector<long long> keyLatest_;
    size_t keysBefore_ = 0;
    std::vector<std::pair<INDEX, long long>> latestBefore_;
    std::string timestampColumn_;
    std::string filterColumn_;
    bool purgeEnabled_ = false;
    long long cacheSize_ = 0;
    std::string purgeTimeColumn_;
    ConstantSP purgeInterval_;
    ConstantSP purgeRetention_;
    long long purgeIntervalNs_ = 0;
    long long lastPurgeNs_ = 0;
    std::vector<std::weak_ptr<StreamTableListener>> listeners_;
    std::shared_ptr<StreamPersistence> persistence_;
};

}  // namespace krv
