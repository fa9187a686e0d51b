// Reads and writes of an engine table from Python under the table's lock.
//
// A table other threads may write (a shared table, a stream table) is read
// whole: a conversion holds its read lock for as long as it reads, and a
// write from Python holds it alone. A thread that has to wait for the lock
// lets the GIL go meanwhile (installTableLockHooks), so a writer that calls
// into Python while it holds the lock (a Python function in an update) is
// never kept from the GIL by a thread that waits for it. A Ctrl-C ends
// the wait with KeyboardInterrupt, the lock not taken.
//
// A stored table, which other sessions append to without a lock readers
// could hold, is read through its read view (Table::viewForReads): the rows
// committed when the read starts, whatever is committed while it goes on.
#pragma once

#include "core/interruptible.h"
#include "core/pybind.h"
#include "krv/table.h"

namespace pybind_kalvero {

// Takes a table's lock (`take`) under a PythonInterrupt; `give` lets it go
// again when another signal's handler raised while the lock was being taken
// anyway (a Ctrl-C then stays pending for Python: see PythonInterrupt).
template <class Take, class Give>
void takeTableLock(Take take, Give give) {
    PythonInterrupt interrupt;
    interrupt.checkPending();
    try {
        take();
    } catch (...) {
        interrupt.stopped();
        throw;
    }
    try {
        interrupt.finished();
    } catch (...) {
        give();
        throw;
    }
}

class PyTableRead {
public:
    explicit PyTableRead(const krv::Constant* value) : given_(value) {
        if (value == nullptr || !value->isTable()) return;
        const auto* table = static_cast<const krv::Table*>(value);
        view_ = table->viewForReads();
        if (view_) return;
        lock_ = table->getLock();
        if (lock_) takeTableLock([this] { lock_->lockShared(true); }, [this] { lock_->unlockShared(); });
    }
    ~PyTableRead() {
        if (lock_) lock_->unlockShared();
    }
    PyTableRead(const PyTableRead&) = delete;
    PyTableRead& operator=(const PyTableRead&) = delete;

    // Whether the table is one other threads may write, read under its lock.
    bool locked() const { return lock_ != nullptr; }
    // What to read: a stored table's read view, else the value given. Every
    // read of one conversion goes through it.
    const krv::Constant* value() const { return view_ ? view_.get() : given_; }
    const krv::Table& table() const { return static_cast<const krv::Table&>(*value()); }
    // The read view (null for any other value).
    const krv::TableSP& view() const { return view_; }

private:
    const krv::Constant* given_;
    krv::TableSP view_;
    krv::TableLock* lock_ = nullptr;
};

// Holds the writers' side of a table's lock (null: nothing) for a scope.
class PyTableWrite {
public:
    explicit PyTableWrite(krv::TableLock* lock) : lock_(lock) {
        if (lock_) takeTableLock([this] { lock_->lock(); }, [this] { lock_->unlock(); });
    }
    ~PyTableWrite() {
        if (lock_) lock_->unlock();
    }
    PyTableWrite(const PyTableWrite&) = delete;
    PyTableWrite& operator=(const PyTableWrite&) = delete;

private:
    krv::TableLock* lock_ = nullptr;
};

// What a read of `table` gave (`read`), as a Python wrapper may keep it: a
// column of a table other threads write is marked shared, so that writers
// give the table a copy of its own before they change it; a window over such
// a table is copied. The caller holds the table's lock for writing, so no
// reader is in between.
inline krv::ConstantSP keptFrom(const krv::Table& table, krv::ConstantSP read) {
    if (!read || table.getLock() == nullptr || read->isScalar()) return read;
    if (read->isArray() && table.columnPosition(*read) >= 0) {
        read->setFlag(krv::Constant::FLAG_SHARED, true);
        return read;
    }
    if (read->isTable()) return read->getValue();
    return read;
}

// Lets a Python thread that waits for a table's lock inside the engine give
// up the GIL for the wait (installed once, when the module loads): a reader
// that holds the table's lock and needs the GIL to go on (a conversion
// calling into pandas or pyarrow) is then never kept waiting by it.
void installTableLockHooks();

}  // namespace pybind_kalvero
