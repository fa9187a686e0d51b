// The OLTP store: directory, lock, tables, transactions, log, snapshots and
// recovery (see krv/oltp.h for the rules).
#include "storage/oltp_store.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "krv/data_stream.h"
#include "krv/decimal.h"
#include "krv/exceptions.h"
#include "krv/logger.h"
#include "krv/type_traits.h"
#include "krv/util.h"
#include "storage/file_io.h"
#include "storage/oltp_store_codec.h"

namespace krv {
namespace oltp {

namespace {

// These codes are written into log records, so changing the value of one would make existing logs
// replay wrongly or fail.
constexpr unsigned char OP_CREATE = 1;
constexpr unsigned char OP_DROP = 2;
constexpr unsigned char OP_INSERT = 3;
constexpr uint32_t RECORD_MAGIC = 0x4C57564B;    // "KVWL"
constexpr uint32_t COMMIT_MARK = 0x54494D43;     // "CMIT"
constexpr uint32_t SNAPSHOT_MAGIC = 0x4E53564B;  // "KVSN"
// 20 bytes. Within a record the magic is at offset 0, the sequence at 4, the length at 12 and the
// checksum at 16; commitOps, replayLog and wholeRecordAfter use these offsets as plain numbers and
// must change together.
constexpr size_t RECORD_HEADER = 4 + 8 + 4 + 4;  // magic, sequence, length, checksum

const char* READ_ONLY = "the database is opened read-only";

// Guards the registry of open stores. It is not recursive and ~Store takes it, so the last
// reference to a store must not be dropped while it is held.
std::mutex& registryMutex() {
    static std::mutex m;
    return m;
}
// Maps resolved directory paths to open stores. The pointers are weak: the registry finds a store
// that is in use but does not keep it open.
std::unordered_map<std::string, std::weak_ptr<Store>>& registry() {
    static std::unordered_map<std::string, std::weak_ptr<Store>> r;
    return r;
}

bool sameOptions(const DBOption& a, const DBOption& b) {
    return a.readOnly == b.readOnly && a.enableWAL == b.enableWAL && a.syncOnTxnCommit == b.syncOnTxnCommit &&
           a.enableCheckpoint == b.enableCheckpoint && a.checkpointThreshold == b.checkpointThreshold &&
           a.checkpointInterval == b.checkpointInterval;
}

// Whether a whole log record (magic, length inside `bytes`, commit mark and
// checksum right) starts at some byte after `from`: damage that one follows
// is no torn tail, and cutting there would drop committed transactions.
bool wholeRecordAfter(const std::string& bytes, size_t from) {
    // Tries each byte offset, since the length field of a damaged record cannot be used to find
    // the next one. The loop bound leaves room for a header and commit mark, so the unsigned
    // subtraction in the length check below cannot wrap.
    for (size_t pos = from + 1; pos + RECORD_HEADER + 4 <= bytes.size(); ++pos) {
        uint32_t magic, len, crc, mark;
        std::memcpy(&magic, bytes.data() + pos, 4);
        if (magic != RECORD_MAGIC) continue;
        std::memcpy(&len, bytes.data() + pos + 12, 4);
        std::memcpy(&crc, bytes.data() + pos + 16, 4);
        const size_t body = pos + RECORD_HEADER;
        if (len > bytes.size() - body - 4) continue;
        std::memcpy(&mark, bytes.data() + body + len, 4);
        if (mark != COMMIT_MARK) continue;
        // The checksum is chained: first the 12 bytes of sequence and length, then the body. The
        // magic and the commit mark lie outside it and are compared on their own.
        if (fileio::crc32(bytes.data() + body, len, fileio::crc32(bytes.data() + pos + 4, 12)) == crc) return true;
    }
    return false;
}

}  // namespace

// ---- opening and recovery -------------------------------------------------------------

std::shared_ptr<Store> Store::open(const std::string& path, const DBOption& option) {
    // Returns the one store this process has for a directory, opening and recovering it if needed.
    // Sharing it matters because flock would also refuse a second writer's descriptor from the
    // same process.
    if (path.empty()) throw RuntimeException("The database path must not be empty.");
    if (option.readOnly) {
        struct stat st;
        // A read-only open must not create anything, so the directory has to exist already. The
        // writer's branch creates the last path component only; a missing parent is an error.
        if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            throw RuntimeException("The database directory " + path + " does not exist.");
    } else if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        throw RuntimeException("Failed to create the database directory " + path + ": " + std::strerror(errno));
    }
    char resolved[PATH_MAX];
    // The registry key is the resolved path, so a relative path or a symbolic link to the same
    // directory finds the same store. realpath needs an existing directory, hence the mkdir before
    // it.
    if (!::realpath(path.c_str(), resolved)) throw RuntimeException("The database directory " + path + " is not usable.");
    std::string key(resolved);
    // Held through opening and recovery, so a second thread opening the same directory waits and
    // then gets the finished store instead of competing for the file lock.
    std::unique_lock<std::mutex> guard(registryMutex());
    auto it = registry().find(key);
    if (it != registry().end()) {
        if (auto open = it->second.lock()) {
            if (!sameOptions(open->option_, option))
                throw RuntimeException("The database " + path + " is already open with other options.");
            return open;
        }
    }
    std::shared_ptr<Store> store(new Store(key, option));
    try {
        store->openFiles();
        store->recover();
    } catch (...) {
        guard.unlock();  // the store's destructor takes the registry lock
        store.reset();
        throw;
    }
    // Registered only after recovery has succeeded; a store that failed to open cannot be found by
    // a later call.
    registry()[key] = store;
    return store;
}

Store::Store(const std::string& path, const DBOption& option) : path_(path), option_(option) {
    lastCheckpoint_ = fileio::monotonicSeconds();
}

Store::~Store() {
    if (logFd_ >= 0) ::close(logFd_);
    if (lockFd_ >= 0) ::close(lockFd_);  // releases the lock
    std::lock_guard<std::mutex> guard(registryMutex());
    auto it = registry().find(path_);
    // The entry is removed only if it has expired: another open may have put a new live store
    // under the same path before this destructor got the lock.
    if (it != registry().end() && it->second.expired()) registry().erase(it);
}

void Store::openFiles() {
    // The directory itself carries the lock: shared for read-only opens,
    // exclusive for a writer, so a read-only open writes nothing.
    lockFd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lockFd_ < 0) throw RuntimeException("Failed to open the database directory " + path_ + ".");
    // LOCK_NB makes a conflict fail at once instead of waiting for the other holder. Several
    // read-only processes can share the directory, but a writer excludes both readers and other
    // writers.
    if (::flock(lockFd_, (option_.readOnly ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0)
        throw RuntimeException("The database " + path_ + " is in use by another process.");
    if (!option_.readOnly) {
        std::string log = path_ + "/wal";
        // O_APPEND puts each write at the current end of the file, so after a truncation the next
        // record starts at the new end without a seek.
        logFd_ = ::open(log.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (logFd_ < 0) throw RuntimeException("Failed to open the log " + log + ": " + std::strerror(errno));
    }
}

void Store::recover() {
    // The snapshot must come first: it supplies the tables that the log records refer to and the
    // sequence number that tells which records it already contains.
    loadSnapshot();
    replayLog();
}

void Store::loadSnapshot() {
    std::string file = path_ + "/snapshot";
    std::string bytes;
    // No readable snapshot means starting with no tables and sequence 0, as in a new database; the
    // log may still supply everything.
    if (!fileio::readFile(file, bytes)) return;
    try {
        // The smallest valid file has 20 bytes: magic 4, sequence 8, table count 4 and checksum 4.
        // The check also keeps the size arithmetic below from wrapping.
        if (bytes.size() < 4 + 8 + 4 + 4) throw RuntimeException("short");
        uint32_t crc;
        std::memcpy(&crc, bytes.data() + bytes.size() - 4, 4);
        // The checksum covers everything before its own 4 bytes and is verified before any field
        // is decoded.
        if (fileio::crc32(bytes.data(), bytes.size() - 4) != crc) throw RuntimeException("checksum");
        Reader r(bytes.data(), bytes.size() - 4);
        if (r.unit<uint32_t>() != SNAPSHOT_MAGIC) throw RuntimeException("magic");
        sequence_ = r.unit<uint64_t>();
        uint32_t n = r.unit<uint32_t>();
        for (uint32_t i = 0; i < n; ++i) {
            std::string name = r.text();
            std::string schema = r.text();
            std::string rows = r.text();
            std::vector<ColumnDesc> columns;
            std::vector<std::string> primary;
            std::vector<SecondaryKey> secondary;
            decodeSchema(schema, columns, primary, secondary);
            StoredTableSP t = buildTable(name, columns, primary, secondary);
            std::vector<ConstantSP> values{Util::unmarshall(rows)};
            INDEX inserted = 0;
            std::string err;
            if (!t->data->append(values, inserted, err)) throw RuntimeException(err);
            // Indexes are not stored in the snapshot; they are rebuilt here from row 0.
            indexRows(*t, 0);
            tables_.push_back(t);
        }
        if (r.remaining() != 0) throw RuntimeException("trailing bytes");
    } catch (const TraceableException&) {
        // The specific reason is replaced by one message naming the file. Tables loaded so far do
        // not matter, because open() discards the whole store when this throws.
        throw RuntimeException("The snapshot file " + file + " is damaged.");
    }
}

void Store::replayLog() {
    std::string file = path_ + "/wal";
    std::string bytes;
    if (!fileio::readFile(file, bytes)) return;
    size_t pos = 0;
    // Kept apart from sequence_, which moves forward as records are applied; the skip test below
    // must compare with what the snapshot held.
    const uint64_t snapshotSequence = sequence_;
    while (pos < bytes.size()) {
        size_t start = pos;
        bool whole = false;
        std::vector<Op> ops;
        uint64_t seq = 0;
        if (bytes.size() - pos >= RECORD_HEADER + 4) {
            uint32_t magic, len, crc;
            std::memcpy(&magic, bytes.data() + pos, 4);
            std::memcpy(&seq, bytes.data() + pos + 4, 8);
            std::memcpy(&len, bytes.data() + pos + 12, 4);
            std::memcpy(&crc, bytes.data() + pos + 16, 4);
            size_t body = pos + RECORD_HEADER;
            // A length reaching past the end of the file marks a record whose write was cut short.
            // The subtraction cannot wrap, because the enclosing test has ensured room for the
            // header and the mark.
            if (magic == RECORD_MAGIC && len <= bytes.size() - body - 4) {
                uint32_t mark;
                std::memcpy(&mark, bytes.data() + body + len, 4);
                uint32_t actual = fileio::crc32(bytes.data() + pos + 4, 12);
                actual = fileio::crc32(bytes.data() + body, len, actual);
                if (mark == COMMIT_MARK && actual == crc) {
                    try {
                        Reader r(bytes.data() + body, len);
                        uint32_t n = r.unit<uint32_t>();
                        for (uint32_t i = 0; i < n; ++i) {
                            Op op;
                            op.kind = r.unit<unsigned char>();
                            op.name = r.text();
                            op.body = r.text();
                            // Operations are collected first and applied only when the whole
                            // record has been decoded, so a bad body cannot leave a transaction
                            // half applied.
                            ops.push_back(std::move(op));
                        }
                        whole = r.remaining() == 0;
                    } catch (const TraceableException&) {
                        whole = false;
                    }
                    // The position moves on even if decoding failed; the code for damaged records
                    // therefore works from start, not pos.
                    pos = body + len + 4;
                }
            }
        }
        if (!whole && wholeRecordAfter(bytes, start))
            throw RuntimeException("The log " + file + " is damaged at offset " + std::to_string(start) +
                                   " and whole transactions follow it; no file was changed: restore the database "
                                   "or move the log away.");
        if (!whole) {
            log_inst.print(severity_type::warning,
                           "The log " + file + " has a torn or damaged record at offset " + std::to_string(start) +
                               "; the " + std::to_string(bytes.size() - start) + " bytes from there are cut off.");
            // A read-only open leaves the file as it is and ignores the tail in memory only; it
            // has no log descriptor to cut with.
            if (!option_.readOnly) {
                if (::ftruncate(logFd_, static_cast<off_t>(start)) != 0)
                    throw RuntimeException("Failed to cut the log " + file + ".");
                fileio::syncFd(logFd_, file, true);
            }
            bytes.resize(start);
            break;
        }
        // Such records remain when a checkpoint replaced the snapshot but stopped before emptying
        // the log. With a snapshot at sequence 7 and records 5 to 9, records 5, 6 and 7 are
        // skipped and 8 and 9 applied; replaying the skipped ones would add their rows twice.
        if (seq <= snapshotSequence) continue;  // already in the snapshot
        for (const Op& op : ops) apply(op);
        sequence_ = seq;
    }
    // The length of the valid log, which commitOps later uses as the point to cut back to after a
    // failed write.
    logSize_ = bytes.size();
}

// ---- tables -----------------------------------------------------------------------------

void Store::checkWritable() const {
    if (option_.readOnly) throw RuntimeException(READ_ONLY);
}

// Takes the mutex itself, so code already holding it must use tableOrThrow instead. The returned
// pointer keeps the table object alive even if the table is dropped later.
StoredTableSP Store::findTable(const std::string& name) const {
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto& t : tables_)
        if (t->name == name) return t;
    return nullptr;
}

// The caller must hold mutex_, except during recovery, when open() has not yet handed the store to
// anyone.
StoredTableSP Store::tableOrThrow(const std::string& name) const {
    for (auto& t : tables_)
        if (t->name == name) return t;
    throw RuntimeException("The table " + name + " does not exist in the database " + path_ + ".");
}

std::vector<std::string> Store::listTables() const {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<std::string> names;
    for (auto& t : tables_) names.push_back(t->name);
    return names;
}

void Store::createTable(ConnectionState* conn, const std::string& name, const std::vector<ColumnDesc>& columns,
                        const std::vector<std::string>& primary, const std::vector<SecondaryKey>& secondary) {
    std::lock_guard<std::mutex> guard(mutex_);
    checkWritable();
    // Pending rows are keyed by raw table pointers, so tables must not come or go while a
    // transaction is open, whoever owns it.
    if (txnOwner_ == conn) throw RuntimeException("A table cannot be created or dropped while a transaction is open.");
    if (txnOwner_) throw RuntimeException("Another transaction is open on the database " + path_ + ".");
    for (auto& t : tables_)
        if (t->name == name) throw RuntimeException("The table " + name + " already exists.");
    // Built here to reject a bad definition before anything is logged, and to produce the schema
    // text. The table that joins tables_ is built again by apply() from that text, exactly as in
    // recovery.
    StoredTableSP t = buildTable(name, columns, primary, secondary);
    commitOps({Op{OP_CREATE, name, encodeSchema(*t), nullptr}});
}

void Store::dropTable(ConnectionState* conn, const std::string& name) {
    std::lock_guard<std::mutex> guard(mutex_);
    checkWritable();
    if (txnOwner_ == conn) throw RuntimeException("A table cannot be created or dropped while a transaction is open.");
    if (txnOwner_) throw RuntimeException("Another transaction is open on the database " + path_ + ".");
    // Called for its exception alone: a drop of an unknown table must not reach the log, where it
    // would make replay fail.
    tableOrThrow(name);
    commitOps({Op{OP_DROP, name, std::string(), nullptr}});
}

// The single place where committed changes reach the tables, used for live commits and for replay
// alike, so both give the same result. Live callers hold mutex_.
void Store::apply(const Op& op) {
    switch (op.kind) {
        case OP_CREATE: {
            std::vector<ColumnDesc> columns;
            std::vector<std::string> primary;
            std::vector<SecondaryKey> secondary;
            decodeSchema(op.body, columns, primary, secondary);
            tables_.push_back(buildTable(op.name, columns, primary, secondary));
            return;
        }
        case OP_DROP: {
            for (size_t i = 0; i < tables_.size(); ++i) {
                if (tables_[i]->name != op.name) continue;
                // Table values may still hold the object after it leaves tables_; the flag makes
                // insert() refuse rows sent through them.
                tables_[i]->dropped = true;
                tables_.erase(tables_.begin() + static_cast<long>(i));
                return;
            }
            throw RuntimeException("The table " + op.name + " does not exist.");
        }
        case OP_INSERT: {
            StoredTableSP t = tableOrThrow(op.name);
            // A live commit carries the rows themselves, while a replayed record has only their
            // marshalled form in body.
            std::vector<ConstantSP> values{op.rows ? ConstantSP(op.rows) : Util::unmarshall(op.body)};
            INDEX from = t->data->rows(), inserted = 0;
            std::string err;
            if (!t->data->append(values, inserted, err)) throw RuntimeException(err);
            // Only the rows from the old row count onward are indexed, as the earlier ones already
            // are.
            indexRows(*t, from);
            return;
        }
        default: throw RuntimeException("Unknown log operation.");
    }
}

// ---- inserts and transactions ---------------------------------------------------------

void Store::insert(ConnectionState* conn, const StoredTableSP& table, std::vector<ConstantSP>& values) {
    std::lock_guard<std::mutex> guard(mutex_);
    checkWritable();
    if (table->dropped) throw RuntimeException("The table " + table->name + " has been dropped.");
    if (txnOwner_ && txnOwner_ != conn)
        throw RuntimeException("Another transaction is open on the database " + path_ + ".");
    const std::string& name = table->name;
    // Appending to an empty table of the same layout first lets a mismatch in the values surface
    // before the stored table is touched.
    TableSP rows = table->data->getInstance(0);
    INDEX inserted = 0;
    std::string err;
    if (!rows->append(values, inserted, err)) throw RuntimeException("Insert into table " + name + " refused: " + err);
    if (rows->rows() == 0) return;

    Pending* pending = nullptr;
    if (txnOwner_ == conn) {
        auto it = pending_.find(table.get());
        if (it != pending_.end()) pending = &it->second;
    }
    std::vector<ConstantSP> columns;
    for (INDEX c = 0; c < rows->columns(); ++c) columns.push_back(rows->getColumn(c));
    PrimaryIndex batch;  // key -> row of `rows`
    batch.setIntegral(table->primaryRows.integral());
    batch.reserve(static_cast<size_t>(rows->rows()));
    std::vector<std::unordered_set<std::string>> batchUnique(table->secondary.size());
    bool hasNull = false;
    RowKey key;
    for (INDEX r = 0; r < rows->rows(); ++r) {
        if (!readKey(table->primaryRows, columns, table->primary, r, key))
            throw RuntimeException("Insert into table " + name + " refused: the primary key " +
                                   keyNames(table->columns, table->primary) + " has a null value.");
        // A key must be new among committed rows, this transaction's rows and the batch so far.
        // For keys 7, 8, 7 the third row is refused, because batch.insert finds 7 already there.
        if (table->primaryRows.contains(key) || (pending && pending->primary.contains(key)) || !batch.insert(key, r))
            throw RuntimeException("Insert into table " + name + " refused: duplicate primary key " +
                                   keyNames(table->columns, table->primary) + " value " +
                                   keyText(columns, table->primary, r) + ".");
        for (size_t k = 0; k < table->secondary.size(); ++k) {
            const KeyIndex& index = table->secondary[k];
            if (!index.unique) continue;
            std::string skey = keyOf(columns, index.columns, r, hasNull);
            // A unique secondary key containing a null is not checked, so such rows can repeat; a
            // null in the primary key is refused above.
            if (hasNull) continue;
            if (index.rows.count(skey) || (pending && pending->unique[k].count(skey)) ||
                !batchUnique[k].insert(skey).second)
                throw RuntimeException("Insert into table " + name + " refused: duplicate unique key " +
                                       keyNames(table->columns, index.columns) + " value " +
                                       keyText(columns, index.columns, r) + ".");
        }
    }
    // Other owners were ruled out above, so here no transaction is open and the batch is committed
    // as a transaction of its own.
    if (txnOwner_ != conn) {
        commitOps({insertOp(name, rows)});
        return;
    }
    if (!pending) {
        // The first insert into this table within the transaction. The key sets are sized to match
        // table->secondary, since both are addressed by the same k.
        Pending fresh;
        fresh.rows = table->data->getInstance(0);
        fresh.primary.setIntegral(table->primaryRows.integral());
        fresh.unique.resize(table->secondary.size());
        fresh.secondary.resize(table->secondary.size());
        pending = &pending_.emplace(table.get(), std::move(fresh)).first->second;
        pendingOrder_.push_back(table.get());
    }
    std::vector<ConstantSP> more{rows};
    // Rows already pending before this batch. With base 3, row 0 of the batch becomes pending row
    // 3; the numbers count within the pending rows, not from the start of the stored table.
    const INDEX base = pending->rows->rows();
    if (!pending->rows->append(more, inserted, err)) throw RuntimeException("Insert into table " + name + " refused: " + err);
    pending->primary.insertAll(batch, base);
    for (size_t k = 0; k < batchUnique.size(); ++k)
        for (auto& key : batchUnique[k]) pending->unique[k].insert(key);
    for (size_t k = 0; k < table->secondary.size(); ++k) {
        const std::vector<int>& keyColumns = table->secondary[k].columns;
        // All secondary keys are indexed here, including non-unique ones and those with nulls,
        // which the uniqueness sets leave out.
        for (INDEX r = 0; r < rows->rows(); ++r)
            pending->secondary[k].emplace(keyOf(columns, keyColumns, r, hasNull), base + r);
    }
}

// Takes no lock: the caller must hold mutex_. The ownership test is what hides uncommitted rows
// from other connections.
TableSP Store::pendingRows(const ConnectionState* conn, const StoredTable* table) const {
    if (!conn || txnOwner_ != conn) return nullptr;
    auto it = pending_.find(table);
    return it == pending_.end() ? nullptr : it->second.rows;
}

// At most one transaction is open per store; a second connection gets an error instead of waiting.
// Nothing is logged here, since a log record is written only at commit.
void Store::begin(ConnectionState* conn) {
    std::lock_guard<std::mutex> guard(mutex_);
    checkWritable();
    if (txnOwner_ == conn) throw RuntimeException("A transaction is already open on this connection.");
    if (txnOwner_) throw RuntimeException("Another transaction is open on the database " + path_ + ".");
    txnOwner_ = conn;
}

bool Store::inTransaction(const ConnectionState* conn) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return txnOwner_ == conn;
}

void Store::commit(ConnectionState* conn) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (txnOwner_ != conn) throw RuntimeException("No transaction is open on this connection.");
    std::vector<Op> ops;
    // All tables' rows go into one record, in the order the tables were first touched, so recovery
    // restores the transaction whole or not at all.
    for (const StoredTable* t : pendingOrder_) {
        const Pending& p = pending_.at(t);
        ops.push_back(insertOp(t->name, p.rows));
    }
    // The transaction ends before the log write, so if commitOps throws, the connection has no
    // open transaction left and its pending rows are gone. The ops hold their own references to
    // the rows, so clearing pending_ does not free them.
    txnOwner_ = nullptr;
    pending_.clear();
    pendingOrder_.clear();
    if (!ops.empty()) commitOps(ops);
}

// Uncommitted rows were never put into the tables or the log, so dropping the pending state is all
// there is to undo.
void Store::rollback(ConnectionState* conn) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (txnOwner_ != conn) throw RuntimeException("No transaction is open on this connection.");
    txnOwner_ = nullptr;
    pending_.clear();
    pendingOrder_.clear();
}

// Like rollback, but having no open transaction is normal here and not an error, because every
// closing connection calls it.
void Store::disconnect(ConnectionState* conn) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (txnOwner_ != conn) return;
    txnOwner_ = nullptr;
    pending_.clear();
    pendingOrder_.clear();
}

// ---- durability -----------------------------------------------------------------------

Store::Op Store::insertOp(const std::string& name, const TableSP& rows) const {
    // The rows are marshalled only for the log; the tables take them as they are.
    return Op{OP_INSERT, name, option_.enableWAL ? Util::marshall(rows) : std::string(), rows};
}

// Logs first, then applies: a failed log write throws before any table has changed. The caller
// holds mutex_. With the log off, the changes reach the disk only at a checkpoint.
void Store::commitOps(const std::vector<Op>& ops) {
    const uint64_t seq = sequence_ + 1;
    if (option_.enableWAL) {
        // A record added after a partial one would make the next open find damage followed by a
        // whole transaction, which replayLog refuses to repair.
        if (logTorn_)
            throw RuntimeException("The log " + path_ + "/wal holds a partial record a failed write left; "
                                   "reopen the database to cut it off.");
        Writer payload;
        payload.u32(static_cast<uint32_t>(ops.size()));
        for (const Op& op : ops) {
            payload.u8(op.kind);
            payload.text(op.name);
            payload.text(op.body);
        }
        std::string body = payload.bytes();
        std::string record(RECORD_HEADER, '\0');
        uint32_t len = static_cast<uint32_t>(body.size());
        std::memcpy(&record[0], &RECORD_MAGIC, 4);
        std::memcpy(&record[4], &seq, 8);
        std::memcpy(&record[12], &len, 4);
        uint32_t crc = fileio::crc32(record.data() + 4, 12);
        crc = fileio::crc32(body.data(), body.size(), crc);
        std::memcpy(&record[16], &crc, 4);
        // A body of 100 bytes gives a record of 20 + 100 + 4 = 124 bytes. The commit mark comes
        // last, so a record cut short does not end with it.
        record += body;
        record.append(reinterpret_cast<const char*>(&COMMIT_MARK), 4);
        std::string file = path_ + "/wal";
        try {
            fileio::writeAll(logFd_, record.data(), record.size(), file);
            // Without this option a commit returns once the data has been written, and a power
            // failure may lose the latest commits.
            if (option_.syncOnTxnCommit) fileio::syncFd(logFd_, file, true);
        } catch (...) {
            // Leave no partial record in front of the next one.
            if (::ftruncate(logFd_, static_cast<off_t>(logSize_)) != 0) logTorn_ = true;  // cut at the next open
            throw;
        }
        // Advanced only after the write has succeeded, so it stays the end of the last whole
        // record.
        logSize_ += record.size();
    }
    for (const Op& op : ops) apply(op);
    sequence_ = seq;
    if (!option_.enableCheckpoint) return;
    // The threshold counts units of 2^20 bytes: a value of 2 triggers once the log reaches 2097152
    // bytes. The interval is compared in seconds and is looked at only when something commits.
    bool bySize = logSize_ >= option_.checkpointThreshold * (uint64_t(1) << 20);
    bool byTime = static_cast<uint64_t>(fileio::monotonicSeconds() - lastCheckpoint_) >= option_.checkpointInterval;
    if (!bySize && !byTime) return;
    // The commit has happened (and is in the log when it is on): a failed
    // checkpoint is reported in the engine log, not as a failed commit.
    try {
        checkpoint();
    } catch (const TraceableException& e) {
        log_inst.print(severity_type::error, "A checkpoint of " + path_ + " failed: " + e.what());
    }
}

// Writes the layout loadSnapshot reads, so the two must change together. It takes tables_ alone,
// which leaves the rows of an open transaction out.
std::string Store::encodeSnapshot() const {
    Writer w;
    w.u32(SNAPSHOT_MAGIC);
    w.u64(sequence_);
    w.u32(static_cast<uint32_t>(tables_.size()));
    for (auto& t : tables_) {
        w.text(t->name);
        w.text(encodeSchema(*t));
        w.text(Util::marshall(t->data));
    }
    std::string bytes = w.bytes();
    uint32_t crc = fileio::crc32(bytes.data(), bytes.size());
    bytes.append(reinterpret_cast<const char*>(&crc), 4);
    return bytes;
}

void Store::checkpoint() {
    // The new snapshot must be in place before the log is emptied; in the reverse order, a crash
    // between the two steps would lose the logged commits. A crash after this line is harmless, as
    // replay skips sequences the snapshot holds.
    fileio::replaceFile(path_, path_ + "/snapshot", encodeSnapshot());
    std::string file = path_ + "/wal";
    if (::ftruncate(logFd_, 0) != 0) throw RuntimeException("Failed to restart the log " + file + ".");
    fileio::syncFd(logFd_, file, true);
    logSize_ = 0;
    // An empty log holds no partial record, so commits may be logged again.
    logTorn_ = false;
    lastCheckpoint_ = fileio::monotonicSeconds();
}

void Store::attachDb() { ++dbCount_; }

void Store::detachDb() {
    // Only the last DB to leave goes on to the checkpoint.
    if (--dbCount_ > 0) return;
    std::lock_guard<std::mutex> guard(mutex_);
    // A read-only store has nothing new to save and holds no log descriptor.
    if (option_.readOnly) return;
    try {
        // Runs even when enableCheckpoint is off, which governs just the checkpoints made after
        // commits. A failure is logged rather than thrown, because this is called from a
        // destructor.
        checkpoint();
    } catch (const TraceableException& e) {
        log_inst.print(severity_type::error, "The closing checkpoint of " + path_ + " failed: " + e.what());
    }
}

}  // namespace oltp
}  // namespace krv
