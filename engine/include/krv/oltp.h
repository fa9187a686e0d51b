// The embedded transactional (OLTP) store.
//
// A database is a directory holding a lock file, a write-ahead log ("wal")
// and the latest snapshot ("snapshot"). Tables live in memory. One store
// serves every DB of a directory in a process; another process that opens
// the directory gets an error naming it (read-only opens share the
// directory with each other, never with a writer).
//
// Tables: identifier names, scalar column types, a required primary key
// (unique, never null), unique or plain secondary keys. Rows enter through
// the table value (Table::append: tableInsert, append); a refused insert
// changes nothing. Outside a transaction every insert commits alone. At most
// one transaction is open per database; a second writer fails at once.
// Uncommitted rows are seen only through the connection that wrote them.
//
// Durability: with enableWAL every commit appends one checksummed record to
// the log before commit returns (syncOnTxnCommit also syncs it). A checkpoint
// writes a full snapshot to a temporary file, syncs it, renames it over the
// old one, syncs the directory and restarts the log. Recovery at open loads
// the snapshot and replays the whole records of the log; a torn tail (a torn
// or damaged last record that no whole record follows) is cut off (and
// logged); damage that whole records follow, or a damaged snapshot, fails
// the open naming the file and the offset, and changes no file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "krv/constant.h"
#include "krv/object_ptr.h"

namespace krv {

class Session;
class Table;

struct ColumnDesc {
    std::string name;
    std::string comment;
    int type = 0;
    int extra = 0;  // decimal scale
};

namespace oltp {

struct DBOption {
    bool readOnly = false;
    bool enableWAL = true;
    bool syncOnTxnCommit = false;
    bool enableCheckpoint = true;
    uint64_t checkpointThreshold = 100;       // MiB of log; 0 = at every commit
    uint64_t checkpointInterval = 31536000;  // seconds since the last checkpoint; 0 = at every commit
};

// A secondary key: unique or not, and its columns.
using SecondaryKey = std::pair<bool, std::vector<std::string>>;

class Store;
class ConnectionState;

class DB {
public:
    // Opens (or, unless read-only, creates) the database at `path`.
    // Throws RuntimeException on failure.
    DB(const std::string& path, const DBOption& option);
    // Releasing the last DB of a directory writes a checkpoint and closes it.
    ~DB();
    DB(const DB&) = delete;
    DB& operator=(const DB&) = delete;

    const std::shared_ptr<Store>& getStore() const { return store_; }

private:
    std::shared_ptr<Store> store_;
};

class Connection {
public:
    // A connection on an open database, with its own engine session.
    explicit Connection(DB& db);
    // Rolls back an open transaction.
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    SmartPointer<Session> getCurrentSession() const { return session_; }

    void beginTransaction();
    bool isInActiveTransactionContext() const;
    void commit();
    void rollback();

    void createTable(const std::string& name, const std::vector<ColumnDesc>& columns,
                     const std::vector<std::string>& primary, const std::vector<SecondaryKey>& secondary);
    void dropTable(const std::string& name);
    // Table names in creation order.
    std::vector<std::string> listAllTable() const;
    // The table seen through this connection (its uncommitted rows included).
    ConstantSP getTable(const std::string& name) const;

    // Runs script text in the connection's session.
    ConstantSP execute(const std::string& script);

private:
    std::shared_ptr<Store> store_;
    std::shared_ptr<ConnectionState> state_;
    SmartPointer<Session> session_;
};

// The table `name` of the OLTP connection whose session this is; empty when
// the session belongs to no OLTP connection. Throws when the store has no
// such table.
ConstantSP tableOfSession(Session* session, const std::string& name, bool& isOltpSession);

}  // namespace oltp
}  // namespace krv
