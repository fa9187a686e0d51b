// The lock of a table that threads share: readers together, a writer alone,
// a thread that reads and then writes, and the host's lock let go while a
// thread waits. Threads wait for one another by events, never by time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "krv/interrupt.h"
#include "krv/mutex.h"
#include "krv/table_lock.h"
#include "krv/table_lock_writes.h"

using krv::TableLock;

namespace {

TEST(TableLock, ReadersShareAWriterIsAloneAndBothNest) {
    TableLock lock;
    lock.lockShared();
    lock.lockShared();  // nested on the thread
    // Another thread reads at the same time.
    std::async(std::launch::async, [&] {
        lock.lockShared();
        EXPECT_TRUE(lock.heldByThisThread());
        lock.unlockShared();
    }).get();
    // A writer waits until both of this thread's reads are over.
    std::atomic<bool> wrote{false};
    std::thread writer([&] {
        lock.lock();
        wrote = true;
        lock.lock();  // nested
        lock.lockShared();  // a writer may read what it writes
        lock.unlockShared();
        lock.unlock();
        lock.unlock();
    });
    lock.unlockShared();
    EXPECT_FALSE(wrote.load());
    lock.unlockShared();
    writer.join();
    EXPECT_TRUE(wrote.load());
    EXPECT_FALSE(lock.heldByThisThread());
}

TEST(TableLock, AReaderThatWritesGivesItsReadUpAndTakesItBack) {
    TableLock lock;
    // Two threads read, then both write: neither waits for the other's read.
    std::promise<void> bothRead;
    std::shared_future<void> ready = bothRead.get_future().share();
    std::atomic<int> reading{0};
    auto readThenWrite = [&] {
        lock.lockShared();
        if (++reading == 2) bothRead.set_value();
        ready.wait();
        lock.lock();
        EXPECT_TRUE(lock.writtenByThisThread());
        lock.unlock();
        // The read goes on after the write.
        EXPECT_TRUE(lock.heldByThisThread());
        EXPECT_FALSE(lock.writtenByThisThread());
        lock.unlockShared();
    };
    std::thread a(readThenWrite), b(readThenWrite);
    a.join();
    b.join();
    EXPECT_FALSE(lock.heldByThisThread());
}

// The host's lock (Python's GIL) stands for a mutex here: a thread that
// holds it and waits for the table lets it go, so a writer that needs it
// while holding the table finishes.
std::mutex host;
thread_local bool holdsHost = false;

TEST(TableLock, AWaitLetsTheHostsLockGo) {
    TableLock::setHostLockHooks(
        []() -> void* {
            if (!holdsHost) return nullptr;
            holdsHost = false;
            host.unlock();
            return &host;
        },
        [](void*) {
            host.lock();
            holdsHost = true;
        });
    TableLock lock;
    std::promise<void> writing;
    std::thread writer([&] {
        lock.lock();
        writing.set_value();
        // Needs the host's lock while it holds the table's.
        std::lock_guard<std::mutex> guard(host);
        lock.unlock();
    });
    writing.get_future().wait();
    host.lock();
    holdsHost = true;
    lock.lockShared();  // waits for the writer, which needs the host's lock
    EXPECT_TRUE(holdsHost);
    lock.unlockShared();
    holdsHost = false;
    host.unlock();
    writer.join();
    TableLock::setHostLockHooks(nullptr, nullptr);
}

// Two threads that each hold one lock and then wait for the other's: the
// wait that closes the cycle fails with the deadlock error, holding what it
// held before; the other then gets its lock. The same when the two hold
// reads and wait to write (each read given up while it waits and taken back
// when the wait fails), and in every combination of the two.
TEST(TableLock, AWaitThatClosesACycleFailsAndTheOtherGoesOn) {
    struct Case {
        bool firstWrites;  // how each thread holds its own lock
        bool wantsWrite;   // how each then asks for the other's
        bool sameLock;     // both read one lock and then write it
    };
    const Case cases[] = {{true, false, false}, {true, true, false}, {false, true, false}, {false, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.firstWrites) + std::to_string(c.wantsWrite) + std::to_string(c.sameLock));
        TableLock a, b;
        std::promise<void> bothHold;
        std::shared_future<void> ready = bothHold.get_future().share();
        std::atomic<int> holding{0}, failed{0}, got{0};
        auto run = [&](TableLock& own, TableLock& other) {
            if (c.firstWrites) own.lock();
            else own.lockShared();
            if (++holding == 2) bothHold.set_value();
            ready.wait();
            try {
                if (c.wantsWrite) {
                    other.lock();
                    other.unlock();
                } else {
                    other.lockShared();
                    other.unlockShared();
                }
                ++got;
            } catch (const krv::TableDeadlockException& e) {
                EXPECT_EQ(std::string(e.what()).rfind("Deadlock:", 0), 0u) << e.what();
                ++failed;
            }
            // What it held before, it holds still.
            EXPECT_TRUE(own.heldByThisThread());
            EXPECT_EQ(own.writtenByThisThread(), c.firstWrites);
            if (c.firstWrites) own.unlock();
            else own.unlockShared();
            EXPECT_FALSE(own.heldByThisThread());
        };
        std::thread x([&] { run(a, c.sameLock ? a : b); });
        std::thread y([&] { run(c.sameLock ? a : b, a); });
        x.join();
        y.join();
        if (c.sameLock) {
            // A read given up to write is no cycle: both write in turn.
            EXPECT_EQ(got.load(), 2);
        } else {
            EXPECT_EQ(failed.load(), 1);
            EXPECT_EQ(got.load(), 1);
        }
    }
}

// A wait for a lock ends when the run's interrupt is raised, with its
// reason, and the thread holds what it held before.
TEST(TableLock, AWaitEndsAtTheInterrupt) {
    TableLock lock, mine;
    lock.lock();
    std::promise<void> waiting;
    krv::Interrupt interrupt;
    std::string error;
    std::thread waiter([&] {
        krv::InterruptScope scope(&interrupt);
        mine.lockShared();
        waiting.set_value();
        try {
            lock.lockShared();
        } catch (const krv::InterruptedException& e) {
            error = e.what();
        }
        EXPECT_TRUE(mine.heldByThisThread());
        EXPECT_FALSE(lock.heldByThisThread());
        mine.unlockShared();
    });
    waiting.get_future().wait();
    interrupt.raise("stopped by the test");
    waiter.join();
    EXPECT_EQ(error, "stopped by the test");
    lock.unlock();
    // The lock is whole: another thread reads and writes it.
    std::async(std::launch::async, [&] {
        lock.lock();
        lock.unlock();
    }).get();
}

// A wait asks the embedding program whether the user stopped the run (the
// interrupt's poll, a Ctrl-C in Python) while it waits, and ends then.
TEST(TableLock, AWaitEndsWhenThePollSaysStop) {
    TableLock lock;
    lock.lock();
    std::atomic<bool> stop{false};
    std::atomic<int> polls{0};
    krv::Interrupt interrupt;
    interrupt.poll = [&] {
        ++polls;
        return stop.load();
    };
    auto waiter = std::async(std::launch::async, [&] {
        krv::InterruptScope scope(&interrupt);
        try {
            lock.lock();
            lock.unlock();
            return std::string("acquired");
        } catch (const krv::InterruptedException& e) {
            return std::string(e.what());
        }
    });
    while (polls.load() == 0) std::this_thread::yield();
    stop = true;
    EXPECT_EQ(waiter.get(), "The run was interrupted.");
    lock.unlock();
}

// A statement that waits for its worker asks the poll too: only its own
// thread may see the stop (Python shows a Ctrl-C to its main thread only),
// and the worker's wait for a held table ends at the statement's interrupt.
TEST(TableLock, AWorkersWaitEndsWhenTheStatementsPollSaysStop) {
    TableLock lock;
    lock.lock();
    std::atomic<bool> stop{false};
    std::atomic<int> statementPolls{0};
    std::thread::id statementThread;
    krv::Interrupt interrupt;
    interrupt.poll = [&] {
        if (std::this_thread::get_id() != statementThread) return false;
        ++statementPolls;
        return stop.load();
    };
    auto statement = std::async(std::launch::async, [&] {
        statementThread = std::this_thread::get_id();
        krv::InterruptScope scope(&interrupt);
        const int job = 0;  // its address names the job
        const krv::lockwaits::JobChain chain = krv::lockwaits::chainFor(&job);
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
        std::string result;
        std::thread worker([&] {
            {
                krv::InterruptScope acting(&interrupt);
                krv::lockwaits::WorkScope work(&chain);
                try {
                    lock.lockShared();
                    lock.unlockShared();
                    result = "acquired";
                } catch (const krv::InterruptedException& e) {
                    result = e.what();
                }
            }
            std::lock_guard<std::mutex> guard(mutex);
            done = true;
            ended.notify_all();
        });
        {
            std::unique_lock<std::mutex> guard(mutex);
            krv::lockwaits::waitForJob(&job, guard, ended, [&] { return done; });
        }
        worker.join();
        return result;
    });
    // A hang guard only: before, the statement never asked, and the worker
    // waited until the table was let go.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (statementPolls.load() == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    const bool asked = statementPolls.load() > 0;
    stop = true;
    if (!asked) lock.unlock();
    const std::string result = statement.get();
    if (asked) lock.unlock();
    EXPECT_TRUE(asked);
    EXPECT_EQ(result, "The run was interrupted.");
}

// The thread in turn waits for a lock whose holder waits for a later turn:
// one of the two waits is refused, the other goes on, and the turns after
// go on too (a turn given up is passed over).
TEST(TurnQueue, ACycleThroughATurnIsRefusedAndTheTurnsGoOn) {
    krv::TurnQueue turns;
    TableLock table;
    const long long first = turns.take(), second = turns.take(), third = turns.take();
    std::promise<void> holding;
    std::atomic<int> refused{0}, done{0};
    std::thread holder([&] {
        table.lock();
        holding.set_value();
        try {
            turns.begin(second);
            turns.end();
            ++done;
        } catch (const krv::TableDeadlockException&) {
            ++refused;
        }
        table.unlock();
    });
    holding.get_future().wait();
    turns.begin(first);
    try {
        table.lockShared();
        table.unlockShared();
        ++done;
    } catch (const krv::TableDeadlockException&) {
        ++refused;
    }
    turns.end();
    holder.join();
    EXPECT_EQ(refused.load(), 1);
    EXPECT_EQ(done.load(), 1);
    turns.begin(third);
    turns.end();
}

// An engine's mutex held across a wait for a table, and taken by the
// table's holder: one of the two waits is refused, the other goes on, and
// the mutex is whole after (recursive for its holder, free for others). Its
// wait also ends at the run's interrupt.
TEST(GraphMutex, ACycleThroughAnEnginesMutexIsRefusedAndAWaitEndsAtTheInterrupt) {
    for (bool tableWaitsWrite : {false, true}) {
        SCOPED_TRACE(tableWaitsWrite);
        krv::GraphMutex engine;
        TableLock table;
        std::promise<void> holding, engineHeld;
        std::atomic<int> refused{0}, done{0};
        std::thread holder([&] {
            table.lock();
            holding.set_value();
            engineHeld.get_future().wait();
            try {
                engine.lock();
                engine.unlock();
                ++done;
            } catch (const krv::TableDeadlockException& e) {
                EXPECT_NE(std::string(e.what()).find("waited for a stream engine held by"), std::string::npos)
                    << e.what();
                ++refused;
            }
            table.unlock();
        });
        holding.get_future().wait();
        engine.lock();
        engine.lock();  // recursive
        engineHeld.set_value();
        try {
            if (tableWaitsWrite) {
                table.lock();
                table.unlock();
            } else {
                table.lockShared();
                table.unlockShared();
            }
            ++done;
        } catch (const krv::TableDeadlockException& e) {
            EXPECT_NE(std::string(e.what()).find("waited for a shared table held by"), std::string::npos) << e.what();
            ++refused;
        }
        EXPECT_TRUE(engine.heldByThisThread());
        engine.unlock();
        EXPECT_TRUE(engine.heldByThisThread());
        engine.unlock();
        EXPECT_FALSE(engine.heldByThisThread());
        holder.join();
        EXPECT_EQ(refused.load(), 1);
        EXPECT_EQ(done.load(), 1);
    }

    krv::GraphMutex engine;
    engine.lock();
    krv::Interrupt interrupt;
    std::promise<void> started;
    std::string error;
    std::thread waiter([&] {
        krv::InterruptScope scope(&interrupt);
        started.set_value();
        try {
            engine.lock();
            engine.unlock();
        } catch (const krv::InterruptedException& e) {
            error = e.what();
        }
        EXPECT_FALSE(engine.heldByThisThread());
    });
    started.get_future().wait();
    interrupt.raise("stopped by the test");
    waiter.join();
    EXPECT_EQ(error, "stopped by the test");
    engine.unlock();
    std::async(std::launch::async, [&] {
        EXPECT_TRUE(engine.tryLock());
        engine.unlock();
    }).get();
}

// A thread that holds a table lends it to the threads that work for its
// job while it waits for them: they read and write it one at a time, and
// it holds the table as before once they are done.
TEST(TableLock, AHolderLendsItsLockToItsWorkers) {
    for (bool writes : {true, false}) {
        SCOPED_TRACE(writes);
        TableLock lock;
        if (writes) lock.lock();
        else lock.lockShared();
        int job = 0;
        const krv::lockwaits::JobChain chain = krv::lockwaits::chainFor(&job);
        std::mutex mutex;
        std::condition_variable ended;
        int left = 2;
        std::atomic<int> inside{0}, most{0};
        {
            krv::lockwaits::Lend lend(&job);
            std::thread workers[2];
            for (auto& w : workers) {
                w = std::thread([&] {
                    {
                        krv::lockwaits::WorkScope work(&chain);
                        for (int i = 0; i < 50; ++i) {
                            lock.lockShared();
                            lock.lock();
                            const int now = ++inside;
                            int seen = most.load();
                            while (now > seen && !most.compare_exchange_weak(seen, now)) {
                            }
                            --inside;
                            lock.unlock();
                            lock.unlockShared();
                        }
                    }
                    std::lock_guard<std::mutex> g(mutex);
                    --left;
                    ended.notify_all();
                });
            }
            std::unique_lock<std::mutex> g(mutex);
            krv::lockwaits::waitForJob(&job, g, ended, [&] { return left == 0; });
            g.unlock();
            for (auto& w : workers) w.join();
        }
        EXPECT_EQ(most.load(), 1);  // writers alone
        EXPECT_TRUE(lock.heldByThisThread());
        EXPECT_EQ(lock.writtenByThisThread(), writes);
        if (writes) lock.unlock();
        else lock.unlockShared();
        // Whole again: another thread writes it.
        std::async(std::launch::async, [&] {
            lock.lock();
            lock.unlock();
        }).get();
    }
}

}  // namespace

// A statement that has written a table is never the one refused while a
// statement of the cycle that wrote nothing may be: two threads, each its
// own run, one of which writes T2 before it waits; each closes the cycle
// in turn (the other is known to wait: its run's interrupt is polled only
// while it waits). A write lock taken and then said to change nothing, or
// one left by an exception, is no write. When both wrote, the one that
// closes the cycle is refused, and its error says its writes were applied.
class Signal {
public:
    void set() {
        std::lock_guard<std::mutex> g(mutex_);
        set_ = true;
        changed_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> g(mutex_);
        changed_.wait(g, [&] { return set_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool set_ = false;
};

enum class Before { Nothing, Wrote, Unchanged, Threw };

// What a thread did before it waits for the other's table.
void doBefore(Before before, TableLock& scratch) {
    switch (before) {
        case Before::Nothing: return;
        case Before::Wrote:
            scratch.lock();
            scratch.unlock();
            return;
        case Before::Unchanged:
            scratch.lock();
            krv::tableWriteUnchanged(&scratch);
            scratch.unlock();
            return;
        case Before::Threw:
            try {
                krv::LockGuard<TableLock> guard(&scratch);
                throw std::runtime_error("refused");
            } catch (const std::runtime_error&) {
            }
            return;
    }
}

const char* const CLEAN_TEXT =
    "Deadlock: the statement waited for a shared table held by another statement that waits in turn for a table this "
    "one holds; it was stopped before it changed the table, and the other goes on.";
const char* const WROTE_TEXT =
    "Deadlock: the statement waited for a shared table held by another statement that waits in turn for a table this "
    "one holds; it was stopped, and the other goes on; its earlier writes were applied.";

TEST(TableLock, TheStatementRefusedIsOneThatWroteNothingWhenThereIsOne) {
    struct Case {
        Before x, y;    // what each did before it waits
        bool xCloses;   // x waits last (else y)
        bool xRefused;  // the one refused
        const char* text;
    };
    const Case cases[] = {
        {Before::Wrote, Before::Nothing, true, false, CLEAN_TEXT},
        {Before::Wrote, Before::Nothing, false, false, CLEAN_TEXT},
        {Before::Wrote, Before::Unchanged, true, false, CLEAN_TEXT},
        {Before::Wrote, Before::Threw, true, false, CLEAN_TEXT},
        {Before::Nothing, Before::Nothing, true, true, CLEAN_TEXT},
        {Before::Wrote, Before::Wrote, true, true, WROTE_TEXT},
        {Before::Wrote, Before::Wrote, false, false, WROTE_TEXT},
    };
    for (const Case& c : cases) {
        for (int run = 0; run < 20; ++run) {
            SCOPED_TRACE(std::to_string(static_cast<int>(c.x)) + std::to_string(static_cast<int>(c.y)) +
                         std::to_string(c.xCloses) + " run " + std::to_string(run));
            TableLock t1, t3, scratchX, scratchY;
            Signal yHolds, xHolds, xWaits, yWaits;
            krv::Interrupt xRun, yRun;
            xRun.poll = [&] {
                xWaits.set();
                return false;
            };
            yRun.poll = [&] {
                yWaits.set();
                return false;
            };
            std::string xError, yError;
            bool xGot = false, yGot = false;
            // x reads t1 and then writes t3; y writes t3 and then writes t1.
            std::thread x([&] {
                krv::InterruptScope scope(&xRun);
                t1.lockShared();
                doBefore(c.x, scratchX);
                xHolds.set();
                yHolds.wait();
                if (c.xCloses) yWaits.wait();
                try {
                    t3.lock();
                    xGot = true;
                    t3.unlock();
                } catch (const krv::TableDeadlockException& e) {
                    xError = e.what();
                }
                EXPECT_TRUE(t1.heldByThisThread());
                t1.unlockShared();
            });
            std::thread y([&] {
                krv::InterruptScope scope(&yRun);
                t3.lock();
                doBefore(c.y, scratchY);
                yHolds.set();
                xHolds.wait();
                if (!c.xCloses) xWaits.wait();
                try {
                    t1.lock();
                    yGot = true;
                    t1.unlock();
                } catch (const krv::TableDeadlockException& e) {
                    yError = e.what();
                }
                EXPECT_TRUE(t3.writtenByThisThread());
                t3.unlock();
            });
            x.join();
            y.join();
            EXPECT_EQ(xGot, !c.xRefused);
            EXPECT_EQ(yGot, c.xRefused);
            EXPECT_EQ(c.xRefused ? xError : yError, c.text);
            EXPECT_EQ(c.xRefused ? yError : xError, "");
            if (::testing::Test::HasFailure()) return;
        }
    }
}
