// The OLTP store behind krv/oltp.h: tables, the open transaction, the log,
// snapshots and recovery. Every member locks the store's mutex.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "krv/oltp.h"
#include "krv/table.h"
#include "storage/oltp_key_map.h"

namespace krv {
namespace oltp {

struct KeyIndex {
    bool unique = false;
    std::vector<int> columns;
    // Ordered: a key's text starts with the text of its leading columns, so
    // the rows of a value of the leading columns are one range.
    std::multimap<std::string, INDEX> rows;
};

struct StoredTable {
    std::string name;
    std::vector<ColumnDesc> columns;
    std::vector<std::string> primaryNames;
    std::vector<SecondaryKey> secondaryNames;
    std::vector<int> primary;
    PrimaryIndex primaryRows;
    std::vector<KeyIndex> secondary;
    TableSP data;  // committed rows
    bool dropped = false;
};
using StoredTableSP = std::shared_ptr<StoredTable>;

// The identity of a connection; views hold it weakly.
class ConnectionState {
public:
    explicit ConnectionState(Session* session) : session(session) {}
    Session* session;
};

// The key text of row `row` over `columns`; `hasNull` tells whether a key cell is null.
std::string keyOf(const std::vector<ConstantSP>& columns, const std::vector<int>& keyColumns, INDEX row,
                  bool& hasNull);
// Appends the key text of cell `row` of `column` to `key`; false for a null cell.
bool appendKeyPart(const Constant& column, INDEX row, std::string& key);
// The primary key of row `row` as `index` keeps it; false when a key cell is null.
bool readKey(const PrimaryIndex& index, const std::vector<ConstantSP>& columns, const std::vector<int>& keyColumns,
             INDEX row, RowKey& key);

class Store : public std::enable_shared_from_this<Store> {
public:
    // The store of a directory: the open one, or a new one opened now.
    static std::shared_ptr<Store> open(const std::string& path, const DBOption& option);
    ~Store();

    const std::string& path() const { return path_; }
    // DBs of the directory; when the last goes, the closing checkpoint is written.
    void attachDb();
    void detachDb();

    void createTable(ConnectionState* conn, const std::string& name, const std::vector<ColumnDesc>& columns,
                     const std::vector<std::string>& primary, const std::vector<SecondaryKey>& secondary);
    void dropTable(ConnectionState* conn, const std::string& name);
    std::vector<std::string> listTables() const;
    StoredTableSP findTable(const std::string& name) const;

    // Rows given to the table value: checked whole, then pending in the
    // connection's transaction or committed alone.
    void insert(ConnectionState* conn, const StoredTableSP& table, std::vector<ConstantSP>& values);
    // The rows `conn` has not committed yet in `table`, or empty.
    TableSP pendingRows(const ConnectionState* conn, const StoredTable* table) const;
    // The rows of `table` seen through `conn` (committed, then its pending
    // ones; ascending INT positions) whose `columns` take one of the
    // combinations of `values` (per column a scalar or a vector of
    // alternatives), found through the primary key (all its columns) or a
    // secondary key (its leading columns). Null when no key covers exactly
    // these columns, or a value is not one the key matches as `=` and `in`
    // do (a null, a value of another kind): the caller then scans.
    ConstantSP lookup(const ConnectionState* conn, const StoredTable& table, const std::vector<INDEX>& columns,
                      const std::vector<ConstantSP>& values) const;
    ConstantSP lookupOne(const ConnectionState* conn, const StoredTable& table, const Constant& value) const;
    // Lookups answered through an index so far.
    uint64_t indexLookups() const { return indexLookups_; }
    std::mutex& mutex() const { return mutex_; }

    void begin(ConnectionState* conn);
    bool inTransaction(const ConnectionState* conn) const;
    void commit(ConnectionState* conn);
    void rollback(ConnectionState* conn);

    // A connection that goes: its transaction is rolled back.
    void disconnect(ConnectionState* conn);

private:
    struct Pending {
        TableSP rows;
        PrimaryIndex primary;  // key -> row of `rows`
        std::vector<std::unordered_set<std::string>> unique;  // per secondary key
        // Per secondary key, as KeyIndex::rows: key text -> row of `rows`.
        std::vector<std::multimap<std::string, INDEX>> secondary;
    };
    struct Op {
        unsigned char kind;  // OP_CREATE, OP_DROP, OP_INSERT
        std::string name;
        std::string body;  // schema, or marshalled rows (for the log)
        TableSP rows;      // the rows of an insert made in this process
    };

    Store(const std::string& path, const DBOption& option);
    void openFiles();
    void recover();
    void loadSnapshot();
    void replayLog();

    void checkWritable() const;
    StoredTableSP tableOrThrow(const std::string& name) const;
    Op insertOp(const std::string& name, const TableSP& rows) const;
    // Applies an operation to the tables in memory.
    void apply(const Op& op);
    // Logs and applies a committed group of operations, then checkpoints when due.
    void commitOps(const std::vector<Op>& ops);
    void checkpoint();
    std::string encodeSnapshot() const;

    std::string path_;
    DBOption option_;
    mutable std::mutex mutex_;
    std::atomic<int> dbCount_{0};
    int lockFd_ = -1;
    int logFd_ = -1;
    uint64_t logSize_ = 0;
    // A failed write whose partial record could not be cut off: no record
    // may follow it (recovery would refuse the log), so commits stop.
    bool logTorn_ = false;
    uint64_t sequence_ = 0;  // of the last committed record
    long long lastCheckpoint_ = 0;  // monotonic seconds
    std::vector<StoredTableSP> tables_;  // creation order
    ConnectionState* txnOwner_ = nullptr;
    std::unordered_map<const StoredTable*, Pending> pending_;
    std::vector<const StoredTable*> pendingOrder_;
    mutable std::atomic<uint64_t> indexLookups_{0};
};

}  // namespace oltp
}  // namespace krv
