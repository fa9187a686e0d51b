// Tables' homes in their columns, and writes into a column by whoever else
// holds the vector: a Python wrapper of a script's result (st[`a], kt[`k]),
// a variable a script was given from outside (krv/column_homes.h).
#include "krv/column_homes.h"

#include <algorithm>
#include <cstdint>
#include <thread>

#include "krv/exceptions.h"
#include "krv/memory_budget.h"
#include "krv/mutex.h"
#include "krv/ownership.h"
#include "krv/table.h"
#include "krv/vector.h"

namespace krv {

namespace {

// The homes of a vector change under one of these, picked by its address.
Mutex& stripeOf(const void* homes) {
    static Mutex stripes[64];
    const auto k = reinterpret_cast<std::uintptr_t>(homes);
    return stripes[((k >> 4) ^ (k >> 10)) & 63];
}

}  // namespace

// ---- TableHome ----------------------------------------------------------------------------

class TableHome : public RefCounted {
public:
    explicit TableHome(Table* table) noexcept : table_(table) {}

    // The table, held; empty once it is gone or being destroyed.
    TableSP table() const {
        // The table's destructor waits in detach() for the readers that may
        // have seen it, so its count is still there to read.
        readers_.fetch_add(1, std::memory_order_seq_cst);
        Table* t = table_.load(std::memory_order_seq_cst);
        TableSP held;
        if (t != nullptr && t->tryIncRef()) {
            held = TableSP(t);
            t->decRef();  // the reference tryIncRef took; `held` keeps its own
        }
        readers_.fetch_sub(1, std::memory_order_release);
        return held;
    }
    bool gone() const noexcept { return table_.load(std::memory_order_acquire) == nullptr; }
    // Called by the table as it is destroyed (its count is zero: a reader
    // that still sees it takes no reference).
    void detach() noexcept {
        table_.store(nullptr, std::memory_order_seq_cst);
        while (readers_.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
    }

private:
    std::atomic<Table*> table_;
    mutable std::atomic<int> readers_{0};
};

namespace {

void release(TableHome* home) {
    if (home != nullptr && home->decRef()) delete home;
}

}  // namespace

// ---- ColumnHomes --------------------------------------------------------------------------

ColumnHomes::~ColumnHomes() {
    release(first_.load(std::memory_order_relaxed));
    delete more_;
}

bool ColumnHomes::takeEmpty(TableHome* home) {
    TableHome* expected = nullptr;
    if (!first_.compare_exchange_strong(expected, home, std::memory_order_acq_rel)) return false;
    // The place's reference, taken after the place: no one drops the home
    // in between, for only the home of a table gone is dropped and this
    // one's table is the one linking the vector.
    home->incRef();
    return true;
}

void ColumnHomes::add(TableHome* home) {
    TableHome* first = first_.load(std::memory_order_acquire);
    if (first == home) return;
    // A vector's first table (the usual case) takes the empty place without
    // the lock. Only the lock's holders change the place once it is taken.
    if (first == nullptr && takeEmpty(home)) return;
    LockGuard<Mutex> guard(&stripeOf(this));
    if (more_) {
        auto& more = *more_;
        for (const auto& h : more)
            if (h.get() == home) return;
        more.erase(std::remove_if(more.begin(), more.end(), [](const ObjectPtr<TableHome>& h) { return h->gone(); }),
                   more.end());
    }
    first = first_.load(std::memory_order_acquire);
    if (first == home) return;
    if (first == nullptr) {
        if (takeEmpty(home)) return;
        first = first_.load(std::memory_order_acquire);
        if (first == home) return;
    }
    if (first->gone()) {
        home->incRef();
        first_.store(home, std::memory_order_release);
        release(first);
        return;
    }
    if (!more_) more_ = new std::vector<ObjectPtr<TableHome>>();
    more_->emplace_back(home);
}

std::vector<TableSP> ColumnHomes::tables() {
    std::vector<TableSP> live;
    LockGuard<Mutex> guard(&stripeOf(this));
    TableHome* first = first_.load(std::memory_order_relaxed);
    if (first != nullptr)
        if (TableSP t = first->table()) live.push_back(std::move(t));
    if (more_) {
        auto& more = *more_;
        for (const auto& h : more)
            if (TableSP t = h->table()) live.push_back(std::move(t));
        more.erase(std::remove_if(more.begin(), more.end(), [](const ObjectPtr<TableHome>& h) { return h->gone(); }),
                   more.end());
    }
    if (first != nullptr && first->gone()) {
        // The first home goes; one of the others (if any) takes its place.
        TableHome* next = nullptr;
        if (more_ && !more_->empty()) {
            next = more_->back().release();
            more_->pop_back();
        }
        first_.store(next, std::memory_order_release);
        release(first);
    }
    return live;
}

// ---- Table --------------------------------------------------------------------------------

Table::~Table() {
    changeHeldMemory(-held_.exchange(0, std::memory_order_relaxed));
    if (TableHome* home = home_.load(std::memory_order_acquire)) {
        home->detach();
        release(home);
    }
}

void Table::linkColumn(const Constant& column) const {
    if (!column.isArray()) return;
    TableHome* home = home_.load(std::memory_order_acquire);
    if (home == nullptr) {
        auto* made = new TableHome(const_cast<Table*>(this));
        made->incRef();
        if (home_.compare_exchange_strong(home, made, std::memory_order_acq_rel)) {
            home = made;
        } else {
            release(made);  // another thread made it first; `home` holds that one
        }
    }
    static_cast<const Vector&>(column).columnHomes().add(home);
}

INDEX Table::columnPosition(const Constant& column) const {
    const INDEX n = columns();
    for (INDEX c = 0; c < n; ++c)
        if (getColumn(c).get() == &column) return c;
    return -1;
}

// ---- writes by whoever holds a column --------------------------------------------------------

namespace {

struct Holder {
    TableSP table;
    std::string column;  // the name the table gives the vector
};

// The live tables that hold `vector` as a column now.
std::vector<Holder> holdersOf(const Constant& vector) {
    std::vector<Holder> holders;
    if (!vector.isArray()) return holders;
    ColumnHomes& homes = static_cast<const Vector&>(vector).columnHomes();
    if (!homes.any()) return holders;
    for (TableSP& table : homes.tables()) {
        const INDEX c = table->columnPosition(vector);
        if (c < 0) continue;
        std::string name = table->getColumnName(c);
        holders.push_back(Holder{std::move(table), std::move(name)});
    }
    return holders;
}

// The locks of `tables` (those that have one), each once, in one order.
class TableLocks {
public:
    explicit TableLocks(const std::vector<Table*>& tables) {
        for (Table* t : tables)
            if (TableLock* m = t->getLock()) locks_.push_back(m);
        std::sort(locks_.begin(), locks_.end());
        locks_.erase(std::unique(locks_.begin(), locks_.end()), locks_.end());
        try {
            for (size_t i = 0; i < locks_.size(); ++i) {
                locks_[i]->lock();
                held_ = i + 1;
            }
        } catch (...) {
            // A wait that failed (a cycle, an interrupt): the locks taken go.
            for (size_t i = held_; i > 0; --i) locks_[i - 1]->unlock();
            throw;
        }
    }
    ~TableLocks() {
        for (size_t i = held_; i > 0; --i) locks_[i - 1]->unlock();
    }
    TableLocks(const TableLocks&) = delete;
    TableLocks& operator=(const TableLocks&) = delete;

private:
    std::vector<TableLock*> locks_;
    size_t held_ = 0;
};

// `change` on a copy of `column`, written back into the column object when
// the length holds.
ConstantSP changeByCopy(const ConstantSP& column, const std::vector<Table*>& tables, const std::string& name,
                        const std::string& tableName, const std::string& function, const ColumnChange& change) {
    // The copy, the change and the write back under the tables' locks, so
    // that no row another thread appends or writes meanwhile is lost or
    // taken for a change of length.
    TableLocks locks(tables);
    for (const Table* t : tables)
        if (t->columnPosition(*column) < 0)
            throw RuntimeException(function + ": column '" + name + "' of table '" + tableName +
                                   "' was replaced by another write meanwhile; read the column again");
    ConstantSP copy = ownedCopy(column);
    ConstantSP result = change(copy);
    if (copy->size() != column->size())
        throw RuntimeException(function + ": cannot change the length of column '" + name + "' of table '" +
                               tableName + "' in place; a column has as many rows as its table");
    const INDEX n = copy->size();
    if (n > 0) static_cast<Vector&>(*column).fill(0, n, copy);
    return result.get() == copy.get() ? column : result;
}

}  // namespace

void checkHeldColumnWrite(const Constant& column) {
    for (const Holder& h : holdersOf(column)) h.table->columnToWriteIn(h.column);
}

bool changeHeldColumn(const ConstantSP& column, const std::string& function, const ColumnChange& change,
                      ConstantSP& result) {
    if (!column) return false;
    std::vector<Holder> holders = holdersOf(*column);
    if (holders.empty()) return false;
    std::vector<Table*> tables;
    for (const Holder& h : holders) {
        h.table->columnToWriteIn(h.column);
        tables.push_back(h.table.get());
    }
    const Table& first = *holders.front().table;
    result = changeByCopy(column, tables, holders.front().column,
                          first.hasName() ? first.getName() : std::string("the table"), function, change);
    return true;
}

ConstantSP changeTableColumn(Table& table, INDEX index, const std::string& tableName, const std::string& function,
                             const ColumnChange& change) {
    // The column as the table holds it while no other thread changes it.
    LockGuard<TableLock> guard(table.getLock());
    ConstantSP column = table.getColumnToWrite(index);
    if (!column || !column->isArray())
        throw RuntimeException("Cannot assign into column '" + table.getColumnName(index) + "': the column is read-only");
    std::vector<Table*> tables{&table};
    return changeByCopy(column, tables, table.getColumnName(index), tableName, function, change);
}

}  // namespace krv
