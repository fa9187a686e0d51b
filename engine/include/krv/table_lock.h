// The lock of a table that several threads use at once (a shared table, a
// stream table): many readers or one writer.
//
// A writer (an append, an update, a delete, an in-place change of a column,
// a change of the schema) holds it alone while it applies its change, so a
// change applies whole. A reader (a query, a conversion to Python, a
// built-in given the table) holds it for the whole of its read, so it sees
// the rows committed when it started, with every column the same length,
// and never storage that a writer moves or frees.
//
// Both sides are recursive for the thread that holds them, and a thread may
// read what it writes. A thread that reads the table and then writes it (a
// query whose function appends to the table it reads) gives up its reads
// while it waits to write and takes them back when its write ends, so two
// such threads never wait for each other. A reader that starts while a
// writer waits lets the writer go first, unless the thread already holds a
// table's lock (waiting then could close a cycle between two tables).
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace krv {

class TableLock {
public:
    TableLock() = default;
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;

    // ---- the writer's side (what LockGuard takes) ----------------------------------
    void lock();
    void unlock() noexcept;

    // ---- the readers' side -----------------------------------------------------------
    // `yieldToWriters`: a reader that starts a read of its own (a query, a
    // conversion) lets waiting writers go first; a read that a reader
    // already started, perhaps on another thread (a query's workers reading
    // the columns), must not wait for them.
    void lockShared(bool yieldToWriters = false);
    void unlockShared() noexcept;

    // Marks the calling thread as one that works for readers on other
    // threads (the query workers): its reads never wait for writers that
    // wait themselves for those readers.
    static void markHelperThread() noexcept;

    // What a thread does around a wait for the lock. A host that runs the
    // engine under a lock of its own (Python's GIL) lets that go while the
    // thread waits and takes it back once the wait is over, so that a holder
    // of the table's lock that needs the host's lock is never kept waiting
    // by a thread that waits for the table. `release` returns what `retake`
    // is given; either may be null (the default: nothing).
    using ReleaseHost = void* (*)();
    using RetakeHost = void (*)(void*);
    static void setHostLockHooks(ReleaseHost release, RetakeHost retake) noexcept;

    // Whether this thread reads or writes under the lock now.
    bool heldByThisThread() const noexcept;
    // Whether this thread writes under it now.
    bool writtenByThisThread() const noexcept;

private:
    bool tryWrite() noexcept;
    bool tryRead(bool yield) noexcept;
    // Wakes the threads that wait in the slow paths, if any.
    void wake();

    // The threads that read (each counted once), or -1 while one writes. An
    // uncontended lock or unlock is one atomic step on it; a thread that has
    // to wait sleeps on `changed_` under `mutex_`.
    std::atomic<int> state_{0};
    std::atomic<int> waitingWriters_{0};  // threads waiting to write
    std::atomic<int> sleepers_{0};        // threads asleep on changed_ (or about to be)
    std::mutex mutex_;
    std::condition_variable changed_;
};

// Holds the readers' side of `lock` (null: nothing) for a scope.
class TableReadGuard {
public:
    explicit TableReadGuard(TableLock* lock, bool yieldToWriters = false) : lock_(lock) {
        if (lock_) lock_->lockShared(yieldToWriters);
    }
    ~TableReadGuard() {
        if (lock_) lock_->unlockShared();
    }
    TableReadGuard(const TableReadGuard&) = delete;
    TableReadGuard& operator=(const TableReadGuard&) = delete;

private:
    TableLock* lock_;
};

}  // namespace krv
