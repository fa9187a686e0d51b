// The lock of a table that several threads use at once (a shared table, a
// stream table): many readers or one writer.
//
// A writer (an append, an update, a delete, an in-place change of a column,
// a change of the schema) holds it alone while it applies its change, so a
// change applies whole. A reader (a query, a conversion to Python, a
// built-in given the table, a read of its names and types) holds it for the
// whole of its read, so it sees the rows committed when it started, with
// every column the same length, and never storage that a writer moves or
// frees.
//
// Both sides are recursive for the thread that holds them, and a thread may
// read what it writes. A thread that reads the table and then writes it (a
// query whose function appends to the table it reads) gives up its reads
// while it waits to write and takes them back when its write ends, so two
// such threads never wait for each other. A reader that starts while a
// writer waits lets the writer go first, unless the thread already holds a
// table's lock.
//
// No wait closes a cycle. A thread that has to wait for a lock is entered in
// one graph of the waits of the process, with the locks it holds; threads
// that wait for the parallel work they started are entered too, as waiting
// for the threads doing that work. A wait that would close a cycle (two
// statements that each write one table and read the other, a statement
// whose parallel workers wait to write a table it reads) is refused: a
// waiting statement fails with TableDeadlockException before it changed
// the table it waits for, and the others go on; one that has written no
// table yet, whenever the cycle holds one that may fail (see
// krv/table_lock_writes.h). A cycle can only be closed
// by the last of its threads to wait, and the threads that wait neither
// take nor release a lock meanwhile, so the check as a thread starts to wait
// finds every cycle, and only true ones. A wait also ends at the interrupt
// of the thread's run (a statement timeout, a cancelled or stopped request,
// a Ctrl-C the embedding program polls for) with InterruptedException.
//
// A statement and the threads that work for it (the query workers, the
// workers of pcall and ploop, the thread of callOnThread) are one party.
// While the statement waits for its workers, the locks it holds are lent to
// them: a worker reads or writes a table the statement holds as the
// statement itself could (the workers take turns among themselves, writers
// alone), and never waits for writers that wait for the statement. So a
// parallel reader inside an update, or a parallel append to the table a
// query reads, closes no cycle; and a statement refused as a deadlock was
// refused before any of its workers started to write what it holds.
//
// Other waits that a lock's holder may be in are entered in the graph too:
// a stream engine's write of its output waits for its turn (TurnQueue),
// holding the turn as a lock while it waits for the output table's lock. An
// engine's own mutex is never held across a wait for a table or a turn.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "krv/exceptions.h"
#include "krv/interrupt.h"

namespace krv {

// The error of a statement whose wait for a table's lock would close a cycle.
class TableDeadlockException : public RuntimeException {
public:
    explicit TableDeadlockException(std::string message) : RuntimeException(std::move(message)) {}
};

class TableLock {
public:
    TableLock() = default;
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;

    // ---- the writer's side (what LockGuard takes) ----------------------------------
    // Throws TableDeadlockException or InterruptedException, holding then
    // what it held before.
    void lock();
    void unlock() noexcept;

    // ---- the readers' side -----------------------------------------------------------
    // `yieldToWriters`: a reader that starts a read of its own (a query, a
    // conversion) lets waiting writers go first; a read that a reader
    // already started, perhaps on another thread (a query's workers reading
    // the columns), must not wait for them. Throws as lock() does.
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

    // Lends the calling thread's hold to the threads that work for `job`
    // (see lockwaits::Lend), and ends that loan.
    void lend(const void* job, bool write);
    void endLoan(const void* job);

private:
    bool tryWrite() noexcept;
    bool tryRead(bool yield) noexcept;
    // Under mutex_: a read or a write through a loan to a job this thread works for.
    bool tryLent(bool write) noexcept;
    // Gives back a read (or the write, `write`) taken through the loan.
    void releaseLent(bool write, int readsAfter);
    // Wakes the threads that wait in the slow paths, if any.
    void wake();
    // The slow path of a wait, entered in the graph of waits; what it ended with.
    enum class WaitEnd { Acquired, Deadlock, Interrupted };
    template <class Attempt>
    WaitEnd waitFor(Attempt attempt, bool write, bool mayFail);
    // Takes the reads this thread gave up to write back after a write it could not start.
    void retakeReads(int reads, bool lent);

    // The threads that read (each counted once), or -1 while one writes. An
    // uncontended lock or unlock is one atomic step on it; a thread that has
    // to wait sleeps on `changed_` under `mutex_`.
    std::atomic<int> state_{0};
    std::atomic<int> waitingWriters_{0};  // threads waiting to write
    std::atomic<int> sleepers_{0};        // threads asleep on changed_ (or about to be)
    std::mutex mutex_;
    std::condition_variable changed_;
    // Loans of holders' locks to the threads that work for them (under
    // mutex_): a job and whether its starter writes (else it reads; readers
    // may lend at once).
    std::vector<std::pair<const void*, bool>> loans_;
    int lentReads_ = 0;             // workers reading through a loan
    bool lentWriter_ = false;       // a worker writes through one
};

// Turns taken in order: an engine's outputs written in the order it computed
// them. A turn is taken under the engine's own mutex; its owner then waits,
// with that mutex let go, until the turns before it have passed. The wait is
// entered in the graph of waits as a wait for the thread in turn, which
// holds the turn as it would a lock, so a cycle through a turn (the thread
// in turn waits for an output table whose holder waits for a later turn) is
// refused like any other; it also ends at the run's interrupt. A turn whose
// wait failed is passed over when it comes.
class TurnQueue {
public:
    // Under the owner's mutex.
    long long take() { return issued_++; }
    // Waits for `turn`, then holds it. Throws TableDeadlockException or
    // InterruptedException, the turn given up.
    void begin(long long turn);
    // Passes the turn on.
    void end() noexcept;

private:
    void passOver(long long turn);  // under mutex_

    long long issued_ = 0;  // under the owner's mutex
    std::mutex mutex_;
    std::condition_variable changed_;
    long long current_ = 0;            // the turn that goes now
    std::vector<long long> givenUp_;   // turns to pass over
};

// An engine's own mutex, held while the engine runs what may wait for a
// table's lock or a turn (a user's function in a metric or a handler, a
// write of an output table, a strategy's callback), and taken by calls that
// a holder of a table may make (statistics, getters, another feed). Its
// holder holds it as it would a table's write lock, and a wait for it is
// entered in the graph of waits: a cycle through it is refused like any
// other (TableDeadlockException), and the wait ends at the run's interrupt
// (InterruptedException), the host's lock let go meanwhile. Recursive for
// the thread that holds it; never lent to a statement's workers.
class GraphMutex {
public:
    // `what` names what it guards in a refused wait's error ("Deadlock: the
    // statement waited for <what> held by another statement ...").
    explicit GraphMutex(const char* what = "a stream engine") : what_(what) {}
    GraphMutex(const GraphMutex&) = delete;
    GraphMutex& operator=(const GraphMutex&) = delete;

    // Throws TableDeadlockException or InterruptedException, holding then
    // what it held before.
    void lock() { acquire(true); }
    // A wait that does not fail (a release of the engine, a destructor): a
    // cycle it closes gives up the wait of another thread in it.
    void lockNoFail() { acquire(false); }
    bool tryLock() noexcept;
    void unlock() noexcept;
    // Whether the calling thread holds it.
    bool heldByThisThread() const noexcept;

private:
    void acquire(bool mayFail);
    bool tryTake() noexcept;

    const char* what_;
    std::atomic<bool> held_{false};
    std::atomic<int> sleepers_{0};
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

// Lets the host's lock (Python's GIL, see TableLock::setHostLockHooks) go
// for a scope, when the calling thread holds it: for a wait of the engine
// that a holder of a table's lock may be waiting on in turn.
class HostLockReleased {
public:
    HostLockReleased();
    ~HostLockReleased();
    HostLockReleased(const HostLockReleased&) = delete;
    HostLockReleased& operator=(const HostLockReleased&) = delete;

private:
    void* host_;
};

// Parallel work and the graph of waits. A thread that runs bodies of a job
// another thread started works for that job (and for the jobs that thread
// works for); the starter, once it waits for the job's workers, waits for
// every thread that works for the job.
namespace lockwaits {

// The jobs the calling thread works for, outermost first.
using JobChain = std::vector<const void*>;
JobChain chainFor(const void* job);

// Makes the calling thread work for `chain` (null: for nothing) for its lifetime.
class WorkScope {
public:
    explicit WorkScope(const JobChain* chain);
    ~WorkScope();
    WorkScope(const WorkScope&) = delete;
    WorkScope& operator=(const WorkScope&) = delete;

private:
    const JobChain* saved_;
};

// Waits on `changed` under `guard` until `done()`, entered in the graph as
// waiting for the threads that work for `job`. A cycle that this wait
// closes fails the wait for a table's lock of one of those threads: the
// job then ends with its error. The waiting thread asks the embedding
// program every tenth of a second whether the user stopped the run (a
// Ctrl-C, which only this thread may see): the workers act for the run,
// so its interrupt ends their waits too.
template <class Done>
void waitForJob(const void* job, std::unique_lock<std::mutex>& guard, std::condition_variable& changed, Done done);

// Entering and leaving the graph as waiting for a job (what waitForJob uses).
void enterJobWait(const void* job);
void leaveJobWait() noexcept;

// Lends the tables' locks the calling thread holds to the threads that work
// for `job` for its lifetime: the thread that starts parallel work lends
// what it holds before the work starts and takes it back once every worker
// has left. The thread itself, doing bodies of the job, works for it (in a
// WorkScope of the job) and reaches those tables through the loan too.
class Lend {
public:
    explicit Lend(const void* job);
    ~Lend();
    Lend(const Lend&) = delete;
    Lend& operator=(const Lend&) = delete;
};

template <class Done>
void waitForJob(const void* job, std::unique_lock<std::mutex>& guard, std::condition_variable& changed, Done done) {
    if (done()) return;
    guard.unlock();
    enterJobWait(job);
    guard.lock();
    Interrupt* const interrupt = currentInterrupt();
    if (interrupt != nullptr && interrupt->poll) {
        while (!interrupt->raised() && !changed.wait_for(guard, std::chrono::milliseconds(100), done)) {
            // The poll may take the embedding program's lock: never under `guard`.
            guard.unlock();
            interrupt->check();
            guard.lock();
        }
    }
    changed.wait(guard, done);
    guard.unlock();
    leaveJobWait();
    guard.lock();
}

}  // namespace lockwaits

}  // namespace krv
