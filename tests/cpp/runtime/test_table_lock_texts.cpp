// The words of a refused wait: a cycle through the parallel work of one
// statement and another statement names the other statement, whichever of
// them is refused; one within a statement and its own work names the work;
// and a statement refused while it holds an engine or a session's call, not
// a table, is told what it holds. Each thread's wait is known by its run's
// poll, which only a waiting thread calls; never by time.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "krv/interrupt.h"
#include "krv/table_lock.h"

using krv::TableLock;

// Named: the tests of this folder share a translation unit in a batch build.
namespace lock_texts {

class Event {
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

const std::string OTHER_STATEMENT =
    "Deadlock: the statement waited for a shared table held by another statement that waits in turn for a table this "
    "one holds; it was stopped before it changed the table, and the other goes on.";

// Statement X writes t1 and waits for a thread of its own (as callOnThread
// runs one), which reads t2; statement Y writes t2 and reads t1. The one
// whose wait closes the cycle is refused, and its text names the other
// statement, not work of its own.
TEST(TableLockTexts, ACycleThroughAHelperThreadAndAnotherStatementNamesTheOtherStatement) {
    for (bool helperCloses : {false, true}) {
        SCOPED_TRACE(helperCloses);
        TableLock t1, t2;
        Event xHolds, yHolds, helperWaits, yWaits;
        std::atomic<std::thread::id> helperId{};
        krv::Interrupt xRun, yRun;
        xRun.poll = [&] {
            if (std::this_thread::get_id() == helperId.load()) helperWaits.set();
            return false;
        };
        yRun.poll = [&] {
            yWaits.set();
            return false;
        };
        std::string helperError, yError;
        std::thread x([&] {
            krv::InterruptScope scope(&xRun);
            t1.lock();
            xHolds.set();
            yHolds.wait();
            int job = 0;
            const krv::lockwaits::JobChain chain = krv::lockwaits::chainFor(&job);
            std::mutex mutex;
            std::condition_variable ended;
            bool done = false;
            {
                krv::lockwaits::Lend lend(&job);
                std::thread helper([&] {
                    {
                        krv::InterruptScope inherited(&xRun);
                        krv::lockwaits::WorkScope work(&chain);
                        helperId.store(std::this_thread::get_id());
                        if (helperCloses) yWaits.wait();
                        try {
                            t2.lockShared();
                            t2.unlockShared();
                        } catch (const krv::TableDeadlockException& e) {
                            helperError = e.what();
                        }
                    }
                    std::lock_guard<std::mutex> g(mutex);
                    done = true;
                    ended.notify_all();
                });
                {
                    std::unique_lock<std::mutex> g(mutex);
                    krv::lockwaits::waitForJob(&job, g, ended, [&] { return done; });
                }
                helper.join();
            }
            t1.unlock();
        });
        std::thread y([&] {
            krv::InterruptScope scope(&yRun);
            t2.lock();
            yHolds.set();
            xHolds.wait();
            if (!helperCloses) helperWaits.wait();
            try {
                t1.lockShared();
                t1.unlockShared();
            } catch (const krv::TableDeadlockException& e) {
                yError = e.what();
            }
            t2.unlock();
        });
        x.join();
        y.join();
        // One refused: the one that closed the cycle, told of the other statement.
        EXPECT_EQ(helperCloses ? helperError : yError, OTHER_STATEMENT);
        EXPECT_EQ(helperCloses ? yError : helperError, "");
    }
}

// Within one statement: its helper waits for an engine the statement holds
// (an engine's mutex is never lent to its work).
TEST(TableLockTexts, ACycleWithinAStatementAndItsOwnWorkNamesTheWork) {
    krv::GraphMutex engine;
    krv::Interrupt run;
    std::string error;
    std::thread x([&] {
        krv::InterruptScope scope(&run);
        engine.lock();
        int job = 0;
        const krv::lockwaits::JobChain chain = krv::lockwaits::chainFor(&job);
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
        {
            krv::lockwaits::Lend lend(&job);
            std::thread helper([&] {
                {
                    krv::InterruptScope inherited(&run);
                    krv::lockwaits::WorkScope work(&chain);
                    try {
                        engine.lock();
                        engine.unlock();
                    } catch (const krv::TableDeadlockException& e) {
                        error = e.what();
                    }
                }
                std::lock_guard<std::mutex> g(mutex);
                done = true;
                ended.notify_all();
            });
            {
                std::unique_lock<std::mutex> g(mutex);
                krv::lockwaits::waitForJob(&job, g, ended, [&] { return done; });
            }
            helper.join();
        }
        engine.unlock();
    });
    x.join();
    EXPECT_EQ(error,
              "Deadlock: parallel work waited for a stream engine that the statement which started it holds; the work "
              "was stopped as it waited, and the statement had written nothing.");
}

// X holds an engine's mutex (or runs a call of a session) and waits for a
// table that Y writes; Y waits for what X holds. X closes the cycle and is
// refused, told what it holds.
TEST(TableLockTexts, ARefusedStatementHoldingAnEngineOrACallIsToldWhatItHolds) {
    struct Case {
        const char* what;  // as the engines and sessions name their mutexes
        const char* told;
    };
    const Case cases[] = {
        {"a stream engine", "a stream engine this one holds"},
        {"a matching engine", "a matching engine this one holds"},
        {"a call of its session", "the session whose call this one runs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        krv::GraphMutex held(c.what);
        TableLock table;
        Event xHolds, yHolds, yWaits;
        krv::Interrupt xRun, yRun;
        yRun.poll = [&] {
            yWaits.set();
            return false;
        };
        std::string xError, yError;
        std::thread x([&] {
            krv::InterruptScope scope(&xRun);
            held.lock();
            xHolds.set();
            yHolds.wait();
            yWaits.wait();
            try {
                table.lock();
                table.unlock();
            } catch (const krv::TableDeadlockException& e) {
                xError = e.what();
            }
            held.unlock();
        });
        std::thread y([&] {
            krv::InterruptScope scope(&yRun);
            table.lock();
            yHolds.set();
            xHolds.wait();
            try {
                held.lock();
                held.unlock();
            } catch (const krv::TableDeadlockException& e) {
                yError = e.what();
            }
            table.unlock();
        });
        x.join();
        y.join();
        EXPECT_EQ(xError, std::string("Deadlock: the statement waited for a shared table held by another statement "
                                      "that waits in turn for ") +
                              c.told + "; it was stopped before it changed the table, and the other goes on.");
        EXPECT_EQ(yError, "");
    }
}

}  // namespace lock_texts
