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

void TableLock::lock() {
    if (Hold* h = holdOf(this); h && h->writes > 0) {
        ++h->writes;
        return;
    }
    std::unique_lock<std::mutex> guard(mutex_);
    if (Hold* h = holdOf(this); h && h->reads > 0) {
        // This thread reads the table: it gives its reads up while it waits
        // to write, or it would wait for itself (and another thread doing the
        // same would wait for it).
        h->setAside = h->reads;
        h->reads = 0;
        if (--readers_ == 0) changed_.notify_all();
    }
    ++waitingWriters_;
    waitFor(guard, changed_, [this] { return !writing_ && readers_ == 0; },
            [this] {
                --waitingWriters_;
                writing_ = true;
            });
    Hold* h = holdOf(this);
    (h ? *h : addHold(this)).writes = 1;
}

void TableLock::unlock() noexcept {
    Hold* h = holdOf(this);
    if (h == nullptr || h->writes == 0) return;
    if (--h->writes > 0) return;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        writing_ = false;
        // The reads the thread had, and those it started while it wrote, go on.
        const int reads = h->setAside + h->readsInWrite;
        h->setAside = 0;
        h->readsInWrite = 0;
        if (reads > 0) {
            h->reads = reads;
            ++readers_;
        }
        changed_.notify_all();
    }
    dropIfEmpty(this);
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
    {
        std::unique_lock<std::mutex> guard(mutex_);
        waitFor(guard, changed_, [&] { return !writing_ && !(yield && waitingWriters_ > 0); }, [this] { ++readers_; });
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
    std::lock_guard<std::mutex> guard(mutex_);
    if (--readers_ == 0) changed_.notify_all();
}

bool TableLock::heldByThisThread() const noexcept { return holdOf(this) != nullptr; }

bool TableLock::writtenByThisThread() const noexcept {
    const Hold* h = holdOf(this);
    return h != nullptr && h->writes > 0;
}

}  // namespace krv
