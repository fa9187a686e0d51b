#include "krv/table_lock.h"

#include <atomic>
#include <vector>

namespace krv {

namespace {

// What the calling thread holds of one lock.
struct Hold {
    const TableLock* lock;
    int reads;        // its reads, counted once among the lock's readers
    int writes;       // its writes (recursive)
    int readsInWrite; // reads it started while it wrote
    int setAside;     // reads it gave up to write, taken back when it stops
};

// The locks the calling thread holds; few at a time, so a vector.
thread_local std::vector<Hold> holds;
thread_local bool helperThread = false;

std::atomic<TableLock::ReleaseHost> releaseHost{nullptr};
std::atomic<TableLock::RetakeHost> retakeHost{nullptr};

// Waits on `changed` under `guard` until `ready` holds, with the host's lock
// let go for the wait when the thread has to wait at all. The host's lock is
// taken back only after `finish` ran under `guard` and `guard` is released:
// a thread never waits for the host's lock while it holds `guard`.
template <class Ready, class Finish>
void waitFor(std::unique_lock<std::mutex>& guard, std::condition_variable& changed, Ready ready, Finish finish) {
    if (ready()) {
        finish();
        guard.unlock();
        return;
    }
    void* host = nullptr;
    TableLock::ReleaseHost release = releaseHost.load(std::memory_order_acquire);
    if (release != nullptr) {
        guard.unlock();
        host = release();
        guard.lock();
    }
    changed.wait(guard, ready);
    finish();
    guard.unlock();
    if (host != nullptr) retakeHost.load(std::memory_order_acquire)(host);
}

// Tries `attempt` a little while before a thread goes to sleep: writers and
// readers of a table hold it for microseconds (an append, a subscriber's
// read of the new rows), far less than a sleep and a wake-up cost. Measured
// (bench_shared_tables.py, 2,000 appends of 1,000 rows to a subscribed
// stream table, against the one-sided lock of before): 1.57 times its time
// without the spin, 0.98 with it.
template <class Attempt>
bool spinFor(Attempt attempt) {
    for (int i = 0; i < 128; ++i) {
        if (attempt()) return true;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    return false;
}

Hold* holdOf(const TableLock* lock) noexcept {
    for (Hold& h : holds)
        if (h.lock == lock) return &h;
    return nullptr;
}

Hold& addHold(const TableLock* lock) {
    holds.push_back(Hold{lock, 0, 0, 0, 0});
    return holds.back();
}

void dropIfEmpty(const TableLock* lock) noexcept {
    for (size_t i = 0; i < holds.size(); ++i) {
        const Hold& h = holds[i];
        if (h.lock != lock) continue;
        if (h.reads == 0 && h.writes == 0 && h.readsInWrite == 0 && h.setAside == 0) {
            holds[i] = holds.back();
            holds.pop_back();
        }
        return;
    }
}

}  // namespace

void TableLock::markHelperThread() noexcept { helperThread = true; }

void TableLock::setHostLockHooks(ReleaseHost release, RetakeHost retake) noexcept {
    retakeHost.store(retake, std::memory_order_release);
    releaseHost.store(release && retake ? release : nullptr, std::memory_order_release);
}

bool TableLock::tryWrite() noexcept {
    int expected = 0;
    return state_.compare_exchange_strong(expected, -1);
}

bool TableLock::tryRead(bool yield) noexcept {
    int s = state_.load();
    while (s >= 0) {
        if (yield && waitingWriters_.load() > 0) return false;
        if (state_.compare_exchange_weak(s, s + 1)) return true;
    }
    return false;
}

void TableLock::wake() {
    // A sleeper counts itself before it tests the state, and the state
    // changed before this test: either it sees the change or it is counted.
    if (sleepers_.load() == 0) return;
    std::lock_guard<std::mutex> guard(mutex_);
    changed_.notify_all();
}

void TableLock::lock() {
    Hold* h = holdOf(this);
    if (h && h->writes > 0) {
        ++h->writes;
        return;
    }
    if (h && h->reads > 0) {
        // This thread reads the table: it gives its reads up while it waits
        // to write, or it would wait for itself (and another thread doing the
        // same would wait for it).
        h->setAside = h->reads;
        h->reads = 0;
        if (state_.fetch_sub(1) == 1) wake();
    }
    if (!tryWrite() && !spinFor([this] { return tryWrite(); })) {
        ++waitingWriters_;
        std::unique_lock<std::mutex> guard(mutex_);
        ++sleepers_;
        waitFor(guard, changed_, [this] { return tryWrite(); }, [this] { --sleepers_; });
        --waitingWriters_;
    }
    h = holdOf(this);
    (h ? *h : addHold(this)).writes = 1;
}

void TableLock::unlock() noexcept {
    Hold* h = holdOf(this);
    if (h == nullptr || h->writes == 0) return;
    if (--h->writes > 0) return;
    // The reads the thread had, and those it started while it wrote, go on:
    // the writer turns into a reader in one step.
    const int reads = h->setAside + h->readsInWrite;
    h->setAside = 0;
    h->readsInWrite = 0;
    if (reads > 0) {
        h->reads = reads;
        state_.store(1);
    } else {
        dropIfEmpty(this);
        state_.store(0);
    }
    wake();
}

void TableLock::lockShared(bool yieldToWriters) {
    if (Hold* h = holdOf(this)) {
        if (h->reads > 0) {
            ++h->reads;
            return;
        }
        if (h->writes > 0) {
            ++h->readsInWrite;
            return;
        }
    }
    // A thread that holds another table's lock, or that works for a reader
    // elsewhere, never waits for waiting writers: they may wait for it.
    const bool yield = yieldToWriters && holds.empty() && !helperThread;
    if (!tryRead(yield) && !spinFor([&] { return tryRead(yield); })) {
        std::unique_lock<std::mutex> guard(mutex_);
        ++sleepers_;
        waitFor(guard, changed_, [&] { return tryRead(yield); }, [this] { --sleepers_; });
    }
    Hold* h = holdOf(this);
    (h ? *h : addHold(this)).reads = 1;
}

void TableLock::unlockShared() noexcept {
    Hold* h = holdOf(this);
    if (h == nullptr) return;
    if (h->readsInWrite > 0) {
        --h->readsInWrite;
        return;
    }
    if (h->reads == 0) return;
    if (--h->reads > 0) return;
    dropIfEmpty(this);
    if (state_.fetch_sub(1) == 1) wake();
}

bool TableLock::heldByThisThread() const noexcept { return holdOf(this) != nullptr; }

bool TableLock::writtenByThisThread() const noexcept {
    const Hold* h = holdOf(this);
    return h != nullptr && h->writes > 0;
}

}  // namespace krv
