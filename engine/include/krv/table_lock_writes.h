// Which statement a cycle of waits refuses (see krv/table_lock.h).
//
// A write under a table's lock ends in the lock's unlock(), which tells the
// run on the thread (its Interrupt, which the threads that work for the run
// share: see krv/interrupt.h) that it wrote a table; the cycle's refused
// wait is then one of a statement that has written nothing, when a waiting
// statement of the cycle that may fail has written nothing, so that the
// refused statement leaves every table as it was. Only when every one of
// them wrote is one of those refused, and its error says that its earlier
// writes were applied. A write that ends by an exception applied nothing (a
// write applies whole or not at all), and neither does one whose holder
// says so: a write lock taken to read a consistent state (a column's mark,
// a stream table's offsets for a subscriber), or a write refused after the
// checks it makes under the lock.
#pragma once

#include "krv/table_lock.h"

namespace krv {

// Says that the calling thread's write of `lock` (null: nothing), held
// once, changes nothing: its end tells the run no write.
void tableWriteUnchanged(TableLock* lock) noexcept;

// A write under `lock` (null: nothing), held by the caller, that checks
// under the lock and may be refused: unless applied() was called, it
// changed nothing (tableWriteUnchanged) when the scope ends.
class TableWriteRefusable {
public:
    explicit TableWriteRefusable(TableLock* lock) : lock_(lock) {}
    ~TableWriteRefusable() {
        if (!applied_) tableWriteUnchanged(lock_);
    }
    void applied() noexcept { applied_ = true; }
    TableWriteRefusable(const TableWriteRefusable&) = delete;
    TableWriteRefusable& operator=(const TableWriteRefusable&) = delete;

private:
    TableLock* lock_;
    bool applied_ = false;
};

}  // namespace krv
