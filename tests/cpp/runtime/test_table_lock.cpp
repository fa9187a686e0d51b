// The lock of a table that threads share: readers together, a writer alone,
// a thread that reads and then writes, and the host's lock let go while a
// thread waits. Threads wait for one another by events, never by time.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "krv/table_lock.h"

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

}  // namespace
