// DB and Connection of the OLTP store, the table value a connection sees,
// and objByName.
#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "krv/exceptions.h"
#include "krv/kalvero_lib.h"
#include "krv/operator_imp.h"
#include "krv/scalar.h"
#include "krv/session.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "storage/oltp_store.h"

namespace krv {
namespace oltp {

namespace {

// A stored table seen through one connection: committed rows, then the
// connection's uncommitted ones. Appends go to the store.
class OltpTable : public Table {
public:
    // The name is read from the member table_, because the parameter has been moved from by the
    // time the body runs. The connection is held weakly, so a table value that outlives its
    // connection does not keep it alive.
    OltpTable(std::shared_ptr<Store> store, StoredTableSP table, std::weak_ptr<ConnectionState> conn)
        : store_(std::move(store)), table_(std::move(table)), conn_(std::move(conn)) {
        setName(table_->name);
    }

    TABLE_TYPE getTableType() const override { return OLTPTBL; }
    // Counts under the store mutex, so the committed and pending parts belong to the same moment.
    // With 10 committed rows and 3 uncommitted ones, the owning connection sees 13 and other
    // connections see 10.
    INDEX rows() const override {
        std::lock_guard<std::mutex> guard(store_->mutex());
        TableSP pending = pendingLocked();
        return table_->data->rows() + (pending ? pending->rows() : 0);
    }
    INDEX columns() const override { return static_cast<INDEX>(table_->columns.size()); }
    // Without pending rows this hands out the stored column itself, not a copy. With them, the
    // pending values are appended to the result of getValue(), and committed rows keep the lower
    // positions, which getColumnRows relies on too.
    ConstantSP getColumn(INDEX index) const override {
        std::lock_guard<std::mutex> guard(store_->mutex());
        ConstantSP committed = table_->data->getColumn(index);
        TableSP pending = pendingLocked();
        if (!pending) return committed;
        VectorSP both = static_cast<Vector*>(committed->getValue().get());
        both->append(pending->getColumn(index));
        return both;
    }
    using Table::getColumn;
    // With rows of its own transaction, the connection's columns are made
    // on each read: none of them is a column anything else holds.
    INDEX columnPosition(const Constant& column) const override {
        std::lock_guard<std::mutex> guard(store_->mutex());
        if (pendingLocked()) return -1;
        return table_->data->columnPosition(column);
    }
    const std::string& getColumnName(INDEX index) const override { return table_->columns.at(index).name; }
    DATA_TYPE getColumnType(INDEX index) const override {
        return static_cast<DATA_TYPE>(table_->columns.at(index).type);
    }
    int getColumnExtraParam(INDEX index) const override { return table_->columns.at(index).extra; }
    // Names are compared exactly, including case; an unknown name gives -1 rather than an
    // exception.
    INDEX getColumnIndex(const std::string& name) const override {
        for (size_t i = 0; i < table_->columns.size(); ++i)
            if (table_->columns[i].name == name) return static_cast<INDEX>(i);
        return -1;
    }

    // Store::insert and rows() each lock the store mutex, so this method must not hold it when
    // calling them. A refusal thrown as a TraceableException becomes false plus errMsg, with
    // insertedRows left at 0; exceptions of other types pass through to the caller.
    bool append(std::vector<ConstantSP>& values, INDEX& insertedRows, std::string& errMsg) override {
        insertedRows = 0;
        try {
            std::shared_ptr<ConnectionState> conn = conn_.lock();
            INDEX before = rows();
            store_->insert(conn.get(), table_, values);
            insertedRows = rows() - before;
            return true;
        } catch (const TraceableException& e) {
            errMsg = e.what();
            return false;
        }
    }
    void clear() override { throw RuntimeException("Rows of the OLTP table " + table_->name + " cannot be removed."); }
    void sortBy(Heap*, const ConstantSP&, const ConstantSP&) override {
        throw RuntimeException("The OLTP table " + table_->name + " cannot be sorted in place.");
    }
    ConstantSP lookupKeys(const std::vector<INDEX>& columns, const std::vector<ConstantSP>& values) const override {
        std::shared_ptr<ConnectionState> conn = conn_.lock();
        return store_->lookup(conn.get(), *table_, columns, values);
    }
    // With rows of its own transaction, the connection's column is the
    // committed one and its own appended: rows read by position are taken
    // from the two parts, without making the whole column.
    ConstantSP getColumnRows(INDEX index, const ConstantSP& positions) const override {
        // A null result means that this shortcut does not apply: the positions are not a plain INT
        // vector, there are no pending rows, or a position is out of range or out of order. Equal
        // neighbours are accepted.
        if (!positions->isVector() || positions->getType() != DT_INT) return nullptr;
        const Vector& at = *static_cast<const Vector*>(positions.get());
        const INDEX* p = static_cast<const INDEX*>(at.getDataArray());
        const INDEX k = at.size();
        if (k > 0 && !p) return nullptr;
        std::lock_guard<std::mutex> guard(store_->mutex());
        TableSP pending = pendingLocked();
        if (!pending) return nullptr;
        const INDEX committed = table_->data->rows();
        const INDEX total = committed + pending->rows();
        // Ascending positions: the committed rows' ones come first.
        for (INDEX i = 0; i < k; ++i)
            if (p[i] < 0 || p[i] >= total || (i > 0 && p[i] < p[i - 1])) return nullptr;
        // The first position that falls in the pending part. With 5 committed rows and positions
        // 1, 4, 6, split is 2: rows 1 and 4 come from the committed column, and 6 becomes row 6 -
        // 5 = 1 of the pending one.
        const INDEX split = static_cast<INDEX>(std::lower_bound(p, p + k, committed) - p);
        auto gather = [](const ConstantSP& column, const INDEX* rows, INDEX n, INDEX offset) {
            VectorSP where = Util::createVector(DT_INT, n);
            INDEX* w = static_cast<INDEX*>(where->getDataArray());
            for (INDEX i = 0; i < n; ++i) w[i] = rows[i] - offset;
            return column->get(where);
        };
        // This runs even when split is 0, so that there is a vector for the connection's own rows
        // to be appended to.
        ConstantSP out = gather(table_->data->getColumn(index), p, split, 0);
        if (split < k) {
            ConstantSP own = gather(pending->getColumn(index), p + split, k - split, committed);
            if (!static_cast<Vector*>(out.get())->append(own))
                throw RuntimeException("The rows of the OLTP table " + table_->name + " could not be read.");
        }
        return out;
    }
    TableSP getInstance(INDEX capacity) const override { return table_->data->getInstance(capacity); }
    // Builds a separate in-memory table from the value of each column, pending rows included.
    // Later inserts into the stored table do not go through this copy.
    ConstantSP getValue() const override {
        std::vector<std::string> names;
        std::vector<ConstantSP> columns;
        for (INDEX c = 0; c < this->columns(); ++c) {
            names.push_back(getColumnName(c));
            columns.push_back(getColumn(c)->getValue());
        }
        TableSP copy = Util::createTable(names, columns);
        copy->setName(table_->name);
        return copy;
    }

private:
    // The caller must hold the store mutex, since pendingRows reads the transaction state without
    // locking. Returns null when the connection is gone, does not own the open transaction, or has
    // added no rows to this table.
    TableSP pendingLocked() const {
        std::shared_ptr<ConnectionState> conn = conn_.lock();
        return conn ? store_->pendingRows(conn.get(), table_.get()) : nullptr;
    }

    std::shared_ptr<Store> store_;
    StoredTableSP table_;
    std::weak_ptr<ConnectionState> conn_;
};

// What a session leads to. Both pointers are weak, so the global map keeps neither a store nor a
// connection alive; users must lock both and handle either being gone.
struct SessionEntry {
    std::weak_ptr<Store> store;
    std::weak_ptr<ConnectionState> conn;
};
// A function-local static is built on first use, so the mutex exists whenever a caller needs it,
// even during the static initialization of another source file.
std::mutex& sessionsMutex() {
    static std::mutex m;
    return m;
}
std::unordered_map<const Session*, SessionEntry>& sessions() {
    static std::unordered_map<const Session*, SessionEntry> s;
    return s;
}

// Unlike tableOfSession, an unknown name is an error here, reported with the path of the database.
ConstantSP tableValue(const std::shared_ptr<Store>& store, const std::shared_ptr<ConnectionState>& conn,
                      const std::string& name) {
    StoredTableSP table = store->findTable(name);
    if (!table) throw RuntimeException("The table " + name + " does not exist in the database " + store->path() + ".");
    return new OltpTable(store, table, conn);
}

// objByName(name): the OLTP table of the calling connection's session, else
// the table shared under that name.
ConstantSP objByNameBody(Heap* heap, std::vector<ConstantSP>& args) {
    if (!args[0] || !args[0]->isScalar() || args[0]->getCategory() != LITERAL)
        throw IllegalArgumentException("objByName", "objByName: the name must be a STRING or SYMBOL scalar.");
    std::string name = args[0]->getString();
    bool oltpSession = false;
    // The session's own tables come first, so an OLTP table hides a shared table of the same name.
    // A session without a connection, or whose store lacks the name, falls through to the shared
    // tables.
    ConstantSP table = tableOfSession(heap ? heap->getSession() : nullptr, name, oltpSession);
    if (table) return table;
    TableSP shared = OperatorImp::getSharedTable(name);
    if (shared) return shared;
    throw RuntimeException("objByName: no table is named " + name + ".");
}

// The initializer runs during static initialization, which registers the function without an
// explicit call; the bool exists just to give the lambda a place to run.
const bool registeredOltpConnection = [] {
    KalveroLib::registerBuiltin("objByName", &objByNameBody, 1, 1);
    return true;
}();

}  // namespace

// Null has two meanings, told apart by isOltpSession: false means that the session has no live
// store and connection, true that it has them but the store has no table of this name.
ConstantSP tableOfSession(Session* session, const std::string& name, bool& isOltpSession) {
    isOltpSession = false;
    if (!session) return nullptr;
    SessionEntry entry;
    {
        // The entry is copied out and the lock dropped before the store is asked, so sessionsMutex
        // is not held while findTable waits for the store mutex.
        std::lock_guard<std::mutex> guard(sessionsMutex());
        auto it = sessions().find(session);
        if (it == sessions().end()) return nullptr;
        entry = it->second;
    }
    std::shared_ptr<Store> store = entry.store.lock();
    std::shared_ptr<ConnectionState> conn = entry.conn.lock();
    if (!store || !conn) return nullptr;
    isOltpSession = true;
    StoredTableSP table = store->findTable(name);
    if (!table) return nullptr;
    return new OltpTable(store, table, conn);
}

// ---- DB and Connection ------------------------------------------------------------------

DB::DB(const std::string& path, const DBOption& option) : store_(Store::open(path, option)) { store_->attachDb(); }

// When the last DB on the store goes, detachDb writes the closing checkpoint. Connections hold the
// store themselves, so it can outlive its DB objects.
DB::~DB() { store_->detachDb(); }

Connection::Connection(DB& db) : store_(db.getStore()), session_(KalveroLib::createSession()) {
    // The address of the state is the connection's identity in the store: transaction ownership is
    // decided by comparing this pointer.
    state_ = std::make_shared<ConnectionState>(session_.get());
    std::lock_guard<std::mutex> guard(sessionsMutex());
    sessions()[session_.get()] = SessionEntry{store_, state_};
}

// The open transaction is dropped first, so its ownership does not outlast the state it points to.
// The map entry goes while session_ still exists; otherwise a later session at the same address
// could find it.
Connection::~Connection() {
    store_->disconnect(state_.get());
    std::lock_guard<std::mutex> guard(sessionsMutex());
    sessions().erase(session_.get());
}

void Connection::beginTransaction() { store_->begin(state_.get()); }
bool Connection::isInActiveTransactionContext() const { return store_->inTransaction(state_.get()); }
void Connection::commit() { store_->commit(state_.get()); }
void Connection::rollback() { store_->rollback(state_.get()); }

void Connection::createTable(const std::string& name, const std::vector<ColumnDesc>& columns,
                             const std::vector<std::string>& primary, const std::vector<SecondaryKey>& secondary) {
    store_->createTable(state_.get(), name, columns, primary, secondary);
}

void Connection::dropTable(const std::string& name) { store_->dropTable(state_.get(), name); }

std::vector<std::string> Connection::listAllTable() const { return store_->listTables(); }

ConstantSP Connection::getTable(const std::string& name) const { return tableValue(store_, state_, name); }

// The script runs in this connection's session, which is how objByName inside it reaches this
// connection's tables and uncommitted rows.
ConstantSP Connection::execute(const std::string& script) { return KalveroLib::execute(session_, script); }

}  // namespace oltp
}  // namespace krv
