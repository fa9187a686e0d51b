#include "krv/table_lock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <string>
#include <vector>

#include "krv/interrupt.h"
#include "krv/table_lock_writes.h"

namespace krv {

namespace {

// What the calling thread holds of one lock.
// A turn of a TurnQueue is held as a write of it (`lock` is then the queue).
struct Hold {
    const void* lock;
    int reads;        // its reads, counted once among the lock's readers
    int writes;       // its writes (recursive)
    int readsInWrite; // reads it started while it wrote
    int setAside;     // reads it gave up to write, taken back when it stops
    bool lent = false;  // taken through the loan of the statement it works for
    bool turn = false;  // a turn of a TurnQueue or a GraphMutex: never lent
    bool unchanged = false;  // its write changes nothing (tableWriteUnchanged)
};

// A thread as the graph of waits sees it. Its holds change only on the
// thread itself, and never while it is entered in the graph: the graph reads
// the holds of the threads entered in it under its mutex.
struct ThreadState {
    std::vector<Hold> holds;  // few at a time, so a vector
    bool helper = false;
    const lockwaits::JobChain* jobs = nullptr;  // the jobs it works for
    // What it lends, innermost last (see lockwaits::Lend): a loan's holds
    // keep out every thread but those that work for its job.
    struct Loan {
        const void* job;
        std::vector<Hold> holds;
    };
    std::vector<Loan> loans;

    // Its wait, while it is entered in the graph (under graphMutex()).
    bool entered = false;
    const void* wants = nullptr;       // the lock (or turn queue) it waits for, or
    const char* wantsWhat = nullptr;   // ... in words ("a shared table", "a stream engine")
    const void* job = nullptr;         // the job whose workers it waits for
    bool wantsWrite = false;
    bool mayFail = false;              // a wait that may end with an error
    Interrupt* run = nullptr;          // the run it works for (whether that wrote)
    std::atomic<bool> victim{false};   // told to give its wait up: it closes a cycle
    std::atomic<bool> viaWork{false};  // ... one within its own statement and the work it started
    std::atomic<const char*> heldWhat{nullptr};  // ... what it holds that the cycle waits for
};

thread_local ThreadState self;

std::atomic<TableLock::ReleaseHost> releaseHost{nullptr};
std::atomic<TableLock::RetakeHost> retakeHost{nullptr};

// ---- the graph of waits ---------------------------------------------------------------

std::mutex& graphMutex() {
    static std::mutex* m = new std::mutex();  // never destroyed: threads may wait at exit
    return *m;
}

std::vector<ThreadState*>& waiting() {
    static std::vector<ThreadState*>* w = new std::vector<ThreadState*>();
    return *w;
}

const Hold* holdIn(const std::vector<Hold>& holds, const void* lock) {
    for (const Hold& h : holds)
        if (h.lock == lock) return &h;
    return nullptr;
}

bool worksFor(const ThreadState& t, const void* job) {
    return t.jobs != nullptr && std::find(t.jobs->begin(), t.jobs->end(), job) != t.jobs->end();
}

// Whether `from`, entered in the graph, waits for `to`: `to` holds the lock
// `from` waits for in a way that keeps it out, or works for the job `from`
// waits for. What `to` lends to the work `from` does for it keeps nobody
// out of that work.
bool waitsFor(const ThreadState& from, const ThreadState& to) {
    // A thread told to give its wait up is leaving the graph.
    if (&from == &to || to.victim.load(std::memory_order_relaxed)) return false;
    if (from.wants != nullptr) {
        auto keepsOut = [&](const Hold* h) {
            return h != nullptr && (h->writes > 0 || (from.wantsWrite && h->reads > 0));
        };
        if (keepsOut(holdIn(to.holds, from.wants))) return true;
        for (const ThreadState::Loan& loan : to.loans)
            if (!worksFor(from, loan.job) && keepsOut(holdIn(loan.holds, from.wants))) return true;
        return false;
    }
    if (from.job != nullptr) return worksFor(to, from.job);
    return false;
}

// A path of waits from `at` back to `start` (depth first over the threads
// entered in the graph), into `path`; true when there is one.
bool cycleFrom(ThreadState* start, ThreadState* at, std::vector<ThreadState*>& path, std::vector<ThreadState*>& seen) {
    for (ThreadState* next : waiting()) {
        if (!waitsFor(*at, *next)) continue;
        if (next == start) return true;
        if (std::find(seen.begin(), seen.end(), next) != seen.end()) continue;
        seen.push_back(next);
        path.push_back(next);
        if (cycleFrom(start, next, path, seen)) return true;
        path.pop_back();
    }
    return false;
}

bool closesCycle(ThreadState& me);

// Enters the calling thread in the graph; when its wait closes a cycle,
// marks the thread whose wait is given up (itself when it may, else another
// wait for a lock in the cycle that may end with an error). True when that
// is the calling thread.
bool enter(ThreadState& me) {
    std::lock_guard<std::mutex> g(graphMutex());
    me.entered = true;
    me.victim.store(false, std::memory_order_relaxed);
    me.viaWork.store(false, std::memory_order_relaxed);
    me.heldWhat.store(nullptr, std::memory_order_relaxed);
    waiting().push_back(&me);
    return closesCycle(me);
}

// Looks again for a cycle through the calling thread, entered in the graph.
bool check(ThreadState& me) {
    std::lock_guard<std::mutex> g(graphMutex());
    return me.victim.load(std::memory_order_relaxed) || closesCycle(me);
}

// Whether the run `t` works for has written a table (see TableLock::unlock).
bool runWrote(const ThreadState& t) { return t.run != nullptr && t.run->wrote(); }

// Whether the cycle `path` runs within one statement: through the work it
// started (a wait for its workers), every other thread working for a job
// the cycle waits for, one root among them, and one run for them all where
// their runs are known. A cycle through another statement is not.
bool withinOneStatement(const std::vector<ThreadState*>& path) {
    std::vector<const void*> jobs;
    for (const ThreadState* t : path)
        if (t->job != nullptr) jobs.push_back(t->job);
    if (jobs.empty()) return false;
    auto worksForOne = [&](const ThreadState& t) {
        for (const void* job : jobs)
            if (worksFor(t, job)) return true;
        return false;
    };
    int roots = 0;
    const Interrupt* run = nullptr;
    for (const ThreadState* t : path) {
        const bool worker = worksForOne(*t);
        if (!worker && t->job == nullptr) return false;  // a thread of another statement
        if (!worker) ++roots;
        if (t->run != nullptr) {
            if (run != nullptr && run != t->run) return false;
            run = t->run;
        }
    }
    return roots == 1;
}

// What `victim` holds that the cycle `path` waits for, in words: the lock
// the wait before it in the cycle wants (past waits for parallel work, which
// wait for what the work waits for).
const char* heldBy(const std::vector<ThreadState*>& path, const ThreadState* victim) {
    const size_t n = path.size();
    size_t at = static_cast<size_t>(std::find(path.begin(), path.end(), victim) - path.begin());
    for (size_t step = 0; step < n; ++step) {
        at = (at + n - 1) % n;
        if (path[at]->wants != nullptr && path[at]->wantsWhat != nullptr) return path[at]->wantsWhat;
    }
    return nullptr;
}

// Under graphMutex(): whether a cycle runs through `me`, marking the wait
// that gives up (see enter); true when that is `me`'s. The wait given up is
// one for a lock that may fail, the first along the cycle from `me` whose
// run has written no table, else the first whose run has. A thread already
// told to give up is taken for gone, so that one cycle costs one wait.
bool closesCycle(ThreadState& me) {
    std::vector<ThreadState*> path{&me}, seen{&me};
    if (!cycleFrom(&me, &me, path, seen)) return false;
    const bool viaWork = withinOneStatement(path);
    ThreadState* victim = nullptr;
    ThreadState* wrote = nullptr;
    for (ThreadState* t : path) {
        if (t->wants == nullptr || !t->mayFail) continue;
        if (!runWrote(*t)) {
            victim = t;
            break;
        }
        if (wrote == nullptr) wrote = t;
    }
    if (victim == nullptr) victim = wrote;
    if (victim == nullptr) return false;  // none may fail: the wait goes on
    victim->viaWork.store(viaWork, std::memory_order_relaxed);
    victim->heldWhat.store(heldBy(path, victim), std::memory_order_relaxed);
    victim->victim.store(true, std::memory_order_release);
    return victim == &me;
}

void leave(ThreadState& me) noexcept {
    std::lock_guard<std::mutex> g(graphMutex());
    auto& w = waiting();
    w.erase(std::remove(w.begin(), w.end(), &me), w.end());
    me.entered = false;
    me.wants = nullptr;
    me.wantsWhat = nullptr;
    me.job = nullptr;
    me.run = nullptr;
}

const char* const TABLE_WANTED = "a shared table";
const char* const TURN_WANTED = "an engine's turn to write its output";

// What a statement holds, in the words of a refused wait's error, when
// another waits for it as for `what` (a table, a turn, what a GraphMutex
// guards: an engine, a call of a session).
std::string heldText(const char* what) {
    if (what == nullptr || what == TABLE_WANTED) return "a table this one holds";
    if (what == TURN_WANTED) return std::string(TURN_WANTED) + " that this one holds";
    const std::string w(what);
    if (w == "a call of its session") return "the session whose call this one runs";
    return w + " this one holds";
}

// The error of the calling thread's wait given up for `what` (a shared
// table, or what a GraphMutex guards); it names what the statement holds
// that the other waits for, and says whether the statement (or the threads
// that work for it) had written before. Work refused within its own
// statement may have been a read, of a table or of what an engine or a
// synchronized dictionary guards: its text claims no change it was about to make.
[[noreturn]] void failDeadlocked(const char* what = TABLE_WANTED) {
    const bool viaWork = self.viaWork.load(std::memory_order_relaxed);
    const std::string held = heldText(self.heldWhat.load(std::memory_order_relaxed));
    const Interrupt* run = waitInterrupt();
    const bool wrote = run != nullptr && run->wrote();
    const std::string w(what);
    if (viaWork) {
        throw TableDeadlockException(
            wrote ? "Deadlock: parallel work waited for " + w + " that the statement which started it holds; the "
                    "work was stopped, and the statement's earlier writes were applied."
                  : "Deadlock: parallel work waited for " + w + " that the statement which started it holds; the "
                    "work was stopped as it waited, and the statement had written nothing.");
    }
    throw TableDeadlockException(
        wrote ? "Deadlock: the statement waited for " + w + " held by another statement that waits in turn for " +
                    held + "; it was stopped, and the other goes on; its earlier writes were applied."
              : "Deadlock: the statement waited for " + w + " held by another statement that waits in turn for " +
                    held + "; it was stopped before it changed the table, and the other goes on.");
}

// Tells the run on the calling thread that it wrote a table. Its flag is
// read before it is set: the threads that work for one run write it once,
// not at every write.
void noteRunWrite() noexcept {
    Interrupt* run = waitInterrupt();
    if (run != nullptr && !run->wrote()) run->noteWrite();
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

Hold* holdOf(const void* lock) noexcept {
    for (Hold& h : self.holds)
        if (h.lock == lock) return &h;
    return nullptr;
}

Hold& addHold(const void* lock) {
    self.holds.push_back(Hold{lock, 0, 0, 0, 0, false, false, false});
    return self.holds.back();
}

void dropIfEmpty(const void* lock) noexcept {
    auto& holds = self.holds;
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

// How often a waiting thread looks at its interrupt and at whether its wait
// was given up (a wait is woken at once when the lock changes).
constexpr auto CHECK_EVERY = std::chrono::milliseconds(20);
// Every how many of those it looks for a cycle through its wait again, and
// asks the embedding program whether the user stopped the run (a Ctrl-C):
// well within a second.
constexpr int RECHECK_EVERY = 5;

enum class Ended { Acquired, Deadlock, Interrupted };

// The slow path of a wait for `key` (a table's lock or a turn queue) that
// `attempt` tries under `mutex`, woken through `changed`, entered in the
// graph of waits. `sleepers` (if set) counts the thread while it may sleep.
template <class Attempt>
Ended waitInGraph(const void* key, const char* what, bool write, bool mayFail, std::mutex& mutex,
                  std::condition_variable& changed, std::atomic<int>* sleepers, Attempt attempt) {
    ThreadState& me = self;
    me.wants = key;
    me.wantsWhat = what;
    me.job = nullptr;
    me.wantsWrite = write;
    me.mayFail = mayFail;
    me.run = waitInterrupt();
    if (enter(me)) {
        leave(me);
        return Ended::Deadlock;
    }
    Interrupt* interrupt = mayFail ? waitInterrupt() : nullptr;
    // The host's lock is let go for the wait and taken back only after the
    // thread left the lock's mutex and the graph: a thread never waits for
    // the host's lock while it holds either.
    void* host = nullptr;
    if (TableLock::ReleaseHost release = releaseHost.load(std::memory_order_acquire)) host = release();
    Ended end = Ended::Acquired;
    int ticks = 0;
    {
        std::unique_lock<std::mutex> guard(mutex);
        if (sleepers) ++*sleepers;
        while (!attempt()) {
            if (mayFail) {
                if (me.victim.load(std::memory_order_acquire)) {
                    end = Ended::Deadlock;
                    break;
                }
                if (interrupt != nullptr && interrupt->raised()) {
                    end = Ended::Interrupted;
                    break;
                }
            }
            changed.wait_for(guard, CHECK_EVERY);
            // A cycle this wait is in may outlast the one found as it began:
            // a thread that waits for its parallel workers waits for each of
            // them, and the one wait given up breaks only one of the cycles.
            if (mayFail && ++ticks % RECHECK_EVERY == 0) {
                guard.unlock();
                // The poll may take the host's lock: never under `mutex`.
                const bool stopped = interrupt != nullptr && interrupt->check();
                const bool closes = !stopped && check(me);
                guard.lock();
                if (stopped || closes) {
                    end = stopped ? Ended::Interrupted : Ended::Deadlock;
                    break;
                }
            }
        }
        if (sleepers) --*sleepers;
    }
    leave(me);
    if (host != nullptr) retakeHost.load(std::memory_order_acquire)(host);
    return end;
}

}  // namespace

void TableLock::markHelperThread() noexcept { self.helper = true; }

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

template <class Attempt>
TableLock::WaitEnd TableLock::waitFor(Attempt attempt, bool write, bool mayFail) {
    switch (waitInGraph(this, TABLE_WANTED, write, mayFail, mutex_, changed_, &sleepers_, attempt)) {
        case Ended::Acquired: return WaitEnd::Acquired;
        case Ended::Deadlock: return WaitEnd::Deadlock;
        case Ended::Interrupted: break;
    }
    return WaitEnd::Interrupted;
}

bool TableLock::tryLent(bool write) noexcept {
    if (loans_.empty() || lentWriter_) return false;
    const std::pair<const void*, bool>* loan = nullptr;
    for (const auto& l : loans_)
        if (worksFor(self, l.first)) loan = &l;
    if (loan == nullptr) return false;
    if (!write) {
        ++lentReads_;
        return true;
    }
    if (lentReads_ > 0) return false;
    // The statement reads: the worker writes once no other thread reads.
    int one = 1;
    if (!loan->second && !state_.compare_exchange_strong(one, -1)) return false;
    lentWriter_ = true;
    return true;
}

void TableLock::releaseLent(bool write, int readsAfter) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (write) {
            lentWriter_ = false;
            // Under a loan of a write the state stays the lender's.
            if (state_.load() == -1 && std::none_of(loans_.begin(), loans_.end(), [](const auto& l) { return l.second; }))
                state_.store(1);
            if (readsAfter > 0) ++lentReads_;
        } else {
            --lentReads_;
        }
    }
    changed_.notify_all();
    wake();
}

void TableLock::lend(const void* job, bool write) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        loans_.emplace_back(job, write);
    }
    changed_.notify_all();
}

void TableLock::endLoan(const void* job) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (size_t i = loans_.size(); i-- > 0;) {
        if (loans_[i].first == job) {
            loans_.erase(loans_.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    }
}

void TableLock::retakeReads(int reads, bool lent) {
    bool viaLoan = false;
    if (lent || (!tryRead(false) && !spinFor([this] { return tryRead(false); }))) {
        // The reads the caller holds must come back: this wait does not fail
        // (a cycle it closes gives up the wait of another thread in it).
        waitFor([&] { return (!lent && tryRead(false)) || (viaLoan = tryLent(false)); }, false, false);
    }
    Hold* h = holdOf(this);
    h->setAside = 0;
    h->reads = reads;
    h->lent = viaLoan;
}

void TableLock::lock() {
    Hold* h = holdOf(this);
    if (h && h->writes > 0) {
        ++h->writes;
        return;
    }
    int setAside = 0;
    bool wasLent = false;
    if (h && h->reads > 0) {
        // This thread reads the table: it gives its reads up while it waits
        // to write, or it would wait for itself (and another thread doing the
        // same would wait for it).
        setAside = h->reads;
        wasLent = h->lent;
        h->setAside = h->reads;
        h->reads = 0;
        if (wasLent) {
            releaseLent(false, 0);
        } else if (state_.fetch_sub(1) == 1) {
            wake();
        }
    }
    bool viaLoan = false;
    if (!tryWrite() && !spinFor([this] { return tryWrite(); })) {
        ++waitingWriters_;
        const WaitEnd end = waitFor([&] { return tryWrite() || (viaLoan = tryLent(true)); }, true, true);
        if (--waitingWriters_ == 0 && end != WaitEnd::Acquired) wake();  // readers that let it go first
        if (end != WaitEnd::Acquired) {
            if (setAside > 0) retakeReads(setAside, wasLent);
            if (end == WaitEnd::Interrupted) waitInterrupt()->fail();
            failDeadlocked();
        }
    }
    h = holdOf(this);
    Hold& held = h ? *h : addHold(this);
    held.writes = 1;
    held.lent = viaLoan;
    held.unchanged = false;
}

void TableLock::unlock() noexcept {
    Hold* h = holdOf(this);
    if (h == nullptr || h->writes == 0) return;
    if (--h->writes > 0) return;
    // A write that ends by an exception applied nothing (a write applies
    // whole or not at all); one that did is the run's, told before another
    // thread can take the lock. (A whole write made in a destructor while
    // another exception unwinds is not told either.)
    if (!h->unchanged && std::uncaught_exceptions() == 0) noteRunWrite();
    h->unchanged = false;
    // The reads the thread had, and those it started while it wrote, go on:
    // the writer turns into a reader in one step.
    const int reads = h->setAside + h->readsInWrite;
    h->setAside = 0;
    h->readsInWrite = 0;
    if (h->lent) {
        // Through the loan: the reads go on through it.
        h->reads = reads;
        if (reads == 0) dropIfEmpty(this);
        releaseLent(true, reads);
        return;
    }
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
    // A thread that holds another table's lock or a turn, or that works for
    // a statement elsewhere, never waits for waiting writers: they may wait
    // for it.
    const bool yield = yieldToWriters && self.holds.empty() && !self.helper && self.jobs == nullptr;
    bool viaLoan = false;
    if (!tryRead(yield) && !spinFor([&] { return tryRead(yield); })) {
        const WaitEnd end = waitFor([&] { return tryRead(yield) || (viaLoan = tryLent(false)); }, false, true);
        if (end == WaitEnd::Interrupted) waitInterrupt()->fail();
        if (end == WaitEnd::Deadlock) failDeadlocked();
    }
    Hold* h = holdOf(this);
    Hold& held = h ? *h : addHold(this);
    held.reads = 1;
    held.lent = viaLoan;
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
    const bool lent = h->lent;
    dropIfEmpty(this);
    if (lent) {
        releaseLent(false, 0);
    } else if (state_.fetch_sub(1) == 1) {
        wake();
    }
}

void tableWriteUnchanged(TableLock* lock) noexcept {
    if (lock == nullptr) return;
    Hold* h = holdOf(lock);
    if (h != nullptr && h->writes == 1) h->unchanged = true;
}

bool TableLock::heldByThisThread() const noexcept { return holdOf(this) != nullptr; }

bool TableLock::writtenByThisThread() const noexcept {
    const Hold* h = holdOf(this);
    return h != nullptr && h->writes > 0;
}

HostLockReleased::HostLockReleased() : host_(nullptr) {
    if (TableLock::ReleaseHost release = releaseHost.load(std::memory_order_acquire)) host_ = release();
}

HostLockReleased::~HostLockReleased() {
    if (host_ != nullptr) retakeHost.load(std::memory_order_acquire)(host_);
}

// ---- turns ------------------------------------------------------------------------------

void TurnQueue::begin(long long turn) {
    bool now;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        now = current_ == turn;
    }
    if (!now) {
        const Ended end =
            waitInGraph(this, TURN_WANTED, true, true, mutex_, changed_, nullptr, [&] { return current_ == turn; });
        if (end != Ended::Acquired) {
            {
                std::lock_guard<std::mutex> guard(mutex_);
                givenUp_.push_back(turn);
                passOver(turn);
            }
            changed_.notify_all();
            if (end == Ended::Interrupted) waitInterrupt()->fail();
            failDeadlocked(TURN_WANTED);
        }
    }
    Hold& held = addHold(this);
    held.writes = 1;
    held.turn = true;
}

void TurnQueue::end() noexcept {
    if (Hold* h = holdOf(this)) {
        h->writes = 0;
        dropIfEmpty(this);
    }
    {
        std::lock_guard<std::mutex> guard(mutex_);
        ++current_;
        passOver(current_);
    }
    changed_.notify_all();
}

void TurnQueue::passOver(long long turn) {
    // The turns given up that come now go at once.
    while (turn == current_) {
        auto given = std::find(givenUp_.begin(), givenUp_.end(), current_);
        if (given == givenUp_.end()) return;
        givenUp_.erase(given);
        turn = ++current_;
    }
}

// ---- engines' mutexes ---------------------------------------------------------------------

bool GraphMutex::tryTake() noexcept {
    bool expected = false;
    return held_.compare_exchange_strong(expected, true);
}

bool GraphMutex::tryLock() noexcept {
    if (Hold* h = holdOf(this)) {
        ++h->writes;
        return true;
    }
    if (!tryTake()) return false;
    Hold& held = addHold(this);
    held.writes = 1;
    held.turn = true;
    return true;
}

void GraphMutex::acquire(bool mayFail) {
    if (Hold* h = holdOf(this)) {
        ++h->writes;
        return;
    }
    if (!tryTake() && !spinFor([this] { return tryTake(); })) {
        const Ended end =
            waitInGraph(this, what_, true, mayFail, mutex_, changed_, &sleepers_, [this] { return tryTake(); });
        if (end == Ended::Interrupted) waitInterrupt()->fail();
        if (end == Ended::Deadlock) failDeadlocked(what_);
    }
    Hold& held = addHold(this);
    held.writes = 1;
    held.turn = true;
}

void GraphMutex::unlock() noexcept {
    Hold* h = holdOf(this);
    if (h == nullptr || h->writes == 0) return;
    if (--h->writes > 0) return;
    dropIfEmpty(this);
    held_.store(false);
    // A sleeper counts itself before it tests held_ (see TableLock::wake).
    if (sleepers_.load() == 0) return;
    std::lock_guard<std::mutex> guard(mutex_);
    changed_.notify_all();
}

bool GraphMutex::heldByThisThread() const noexcept { return holdOf(this) != nullptr; }

// ---- parallel work ----------------------------------------------------------------------

namespace lockwaits {

JobChain chainFor(const void* job) {
    JobChain chain;
    if (self.jobs != nullptr) chain = *self.jobs;
    chain.push_back(job);
    return chain;
}

WorkScope::WorkScope(const JobChain* chain) : saved_(self.jobs) { self.jobs = chain; }

WorkScope::~WorkScope() { self.jobs = saved_; }

void enterJobWait(const void* job) {
    ThreadState& me = self;
    me.wants = nullptr;
    me.job = job;
    me.wantsWrite = false;
    me.mayFail = false;
    me.run = waitInterrupt();
    enter(me);
}

void leaveJobWait() noexcept { leave(self); }

Lend::Lend(const void* job) {
    ThreadState& me = self;
    // The thread's own holds of tables move to the loan (not those it took
    // through a loan itself, nor turns): its bodies of the job reach the
    // tables through the loan, as the other workers do.
    me.loans.push_back(ThreadState::Loan{job, {}});
    std::vector<Hold>& lent = me.loans.back().holds;
    for (size_t i = 0; i < me.holds.size();) {
        Hold& h = me.holds[i];
        if (h.lent || h.turn || (h.reads == 0 && h.writes == 0)) {
            ++i;
            continue;
        }
        static_cast<TableLock*>(const_cast<void*>(h.lock))->lend(job, h.writes > 0);
        lent.push_back(h);
        me.holds[i] = me.holds.back();
        me.holds.pop_back();
    }
}

Lend::~Lend() {
    ThreadState& me = self;
    ThreadState::Loan& loan = me.loans.back();
    for (const Hold& h : loan.holds) {
        static_cast<TableLock*>(const_cast<void*>(h.lock))->endLoan(loan.job);
        me.holds.push_back(h);
    }
    me.loans.pop_back();
}

}  // namespace lockwaits

}  // namespace krv
