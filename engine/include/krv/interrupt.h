// Interrupting a running script. A run that may be stopped from outside (a
// node's request past its time limit or given up by its client, a remote call
// the user interrupted) is given an Interrupt for its thread; raise() from any
// thread makes the interpreter end the run at its next check: each statement
// of the script, each step of a loop, each call of a script function or a
// built-in, and a sleep, which wakes at once. Long built-ins (sorts and
// order statistics, moving and cumulative functions, grouping, joins, set
// operations, conversions to text and text functions, model fits, products
// and factorizations of matrices, binning, loads, text writers and stored
// writes, generators of large vectors) check between blocks of their
// work (BlockChecks), on the query workers too: the pool's workers take the
// interrupt of the run whose work they do, as do threads a built-in starts.
//
// A check throws, so it stands only where the work has changed nothing the
// caller holds (it fills a vector of its own, or only reads): where an
// allocation could fail as well.
#pragma once

#include <atomic>
#include <chrono>
#include <type_traits>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "krv/exceptions.h"

namespace krv {

// The error that ends an interrupted run; what() is the interrupt's reason.
class InterruptedException : public RuntimeException {
public:
    explicit InterruptedException(std::string message) : RuntimeException(std::move(message)) {}
};

class Interrupt {
public:
    Interrupt() = default;
    Interrupt(const Interrupt&) = delete;
    Interrupt& operator=(const Interrupt&) = delete;

    // Asks the run to stop. The first reason given stays; raising again
    // changes nothing. Wakes a sleep of the run.
    void raise(const std::string& reason);
    bool raised() const { return raised_.load(std::memory_order_acquire); }
    std::string reason() const;
    // Makes the interrupt ready for the next run.
    void clear();
    // A write of the run into a table or a stream engine was applied (see
    // WholeWrite); cleared with the interrupt.
    void noteWrite() { wrote_.store(true, std::memory_order_release); }
    bool wrote() const { return wrote_.load(std::memory_order_acquire); }
    // Raises the interrupt when `poll` (if set) says so; true when raised.
    // Long waits (a remote call waiting for its node) ask it every few tenths
    // of a second: the embedding program sets `poll` to look for a request of
    // its own to stop (a Ctrl-C of the user).
    bool check();
    // Waits until `until` or until raised; true when raised.
    bool waitUntil(std::chrono::steady_clock::time_point until);
    // Throws InterruptedException with the reason (out of line: the checks
    // inlined into the interpreter's recursion add no frame space for it).
    [[noreturn]] void fail() const;

    std::function<bool()> poll;

private:
    std::atomic<bool> raised_{false};
    std::atomic<bool> wrote_{false};
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::string reason_;
};

namespace detail {
extern thread_local Interrupt* threadInterrupt;
// The run's interrupt while a WholeWrite has the kernels' checks off.
extern thread_local Interrupt* writeInterrupt;
}

// The interrupt of the run on the calling thread; null while none is set.
inline Interrupt* currentInterrupt() { return detail::threadInterrupt; }

// The interrupt a wait for a lock obeys: the run's, also inside a WholeWrite,
// whose write has changed nothing while it still waits for its table.
inline Interrupt* waitInterrupt() {
    return detail::threadInterrupt != nullptr ? detail::threadInterrupt : detail::writeInterrupt;
}

// Throws InterruptedException when the run on the calling thread was interrupted.
inline void checkInterrupt() {
    Interrupt* interrupt = detail::threadInterrupt;
    if (__builtin_expect(interrupt != nullptr, 0) && interrupt->raised()) interrupt->fail();
}

// Elements a long kernel works through between two checks: a block of the
// cheapest work (a fill, a running sum) takes some tens of microseconds,
// against a check's few nanoseconds; of the costliest (a window's order
// statistics, a sort's comparisons), some milliseconds.
constexpr long long INTERRUPT_BLOCK = 1 << 16;

// The checks of a long kernel. The run's interrupt is read once, as the
// kernel starts; a check is then a load of its flag. A read of the thread's
// interrupt is a call (a thread-local of a shared library), across which a
// kernel's floating-point state is kept in memory: msum and cumsum of
// doubles took twice their time. A loop of blocks:
//
//     const BlockChecks checks;
//     for (INDEX from = 0, to = 0; from < n; from = to) {
//         to = checks.blockEnd(from, n);
//         for (INDEX i = from; i < to; ++i) ...
//     }
class BlockChecks {
public:
    BlockChecks() : interrupt_(currentInterrupt()) {}
    // Throws InterruptedException when the run was interrupted.
    void check() const {
        if (__builtin_expect(interrupt_ != nullptr, 0) && interrupt_->raised()) interrupt_->fail();
    }
    // The end of the block that starts at `start`: at most `block` elements
    // on, at most `end`; checked first, so a block runs only while the run
    // was not interrupted.
    template <class I>
    I blockEnd(I start, I end, I block = static_cast<I>(INTERRUPT_BLOCK)) const {
        check();
        return end - start > block ? start + block : end;
    }

    // Calls f(start, len) for the runs of at most `block` elements of
    // [0, n), in order, checking for a stop before each INTERRUPT_BLOCK of
    // them: the loop of a column read a buffer at a time. When f returns
    // bool, false ends the walk and the call returns false.
    template <class I, class F>
    bool eachRun(I n, int block, F&& f) const {
        for (I from = 0, to = 0; from < n; from = to) {
            to = blockEnd(from, n);
            for (I start = from; start < to; start += block) {
                const int len = static_cast<int>(to - start < block ? to - start : block);
                if constexpr (std::is_same<decltype(f(start, len)), bool>::value) {
                    if (!f(start, len)) return false;
                } else {
                    f(start, len);
                }
            }
        }
        return true;
    }

private:
    Interrupt* interrupt_;
};

// Sleeps for `duration`, ending early with InterruptedException when the run
// on the calling thread is interrupted.
void interruptibleSleep(std::chrono::nanoseconds duration);

// Work counted as it is done, the interrupt checked each time a block's
// worth has been: for loops whose steps differ in cost (each visits a
// window's rows, a chain of matches).
class InterruptBudget {
public:
    void spend(long long work) {
        left_ -= work;
        if (__builtin_expect(left_ <= 0, 0)) {
            left_ = INTERRUPT_BLOCK;
            checks_.check();
        }
    }

private:
    BlockChecks checks_;
    long long left_ = INTERRUPT_BLOCK;
};

// Sets the calling thread's interrupt for its lifetime, then restores the one before.
class InterruptScope {
public:
    explicit InterruptScope(Interrupt* interrupt) : saved_(detail::threadInterrupt) {
        detail::threadInterrupt = interrupt;
    }
    ~InterruptScope() { detail::threadInterrupt = saved_; }
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

private:
    Interrupt* saved_;
};

// A run of the runtime: a script a session executes, a call a session
// runs, a subscription's handler call. The runtime's stop (RunStop) raises
// the interrupt of every run and waits for each to end, so nothing of one
// run of the runtime reaches the next. A run on a thread with no interrupt
// gets one of its own for its lifetime.
class RunScope {
public:
    RunScope();
    ~RunScope();
    RunScope(const RunScope&) = delete;
    RunScope& operator=(const RunScope&) = delete;

private:
    Interrupt* own_ = nullptr;
    Interrupt* interrupt_;
    Interrupt* saved_;
};

// Stops the runs: raises the interrupt of every run with `reason`, and of
// each run that starts while it lives. A stopped run ends at its next check;
// whatever it still tries to write is refused as the write starts (see
// WholeWrite). wait() returns once no run is left on another thread (the
// calling thread's own are its caller's), or after two seconds for a run
// busy in the embedding program's code, which has no checks. Stops may nest.
class RunStop {
public:
    explicit RunStop(const std::string& reason);
    ~RunStop();
    void wait();
    // Whether a stop was under way as this one began.
    bool nested() const { return nested_; }
    RunStop(const RunStop&) = delete;
    RunStop& operator=(const RunStop&) = delete;

private:
    bool nested_ = false;
};

// A write into a table or a stream engine, which applies whole or not at
// all: it starts only while the run was not interrupted (else it throws
// InterruptedException and changes nothing), then runs with the checks of
// the kernels it calls off, so that an interrupt cannot end it half way.
// Once applied, applied() tells the run's interrupt: a run stopped after it
// has changed something (a node answers a request that returns after its
// interrupt with its result, not with the stopping text, once it wrote). A
// write that stops by itself and leaves its target as it found it (into a
// partitioned table) may keep the checks (`interruptible`).
class WholeWrite {
public:
    explicit WholeWrite(bool interruptible = false)
        : interrupt_(currentInterrupt()), savedWrite_(detail::writeInterrupt), scope_(interruptible ? interrupt_ : nullptr) {
        if (interrupt_ != nullptr && interrupt_->raised()) interrupt_->fail();
        if (interrupt_ != nullptr) detail::writeInterrupt = interrupt_;
    }
    ~WholeWrite() { detail::writeInterrupt = savedWrite_; }
    void applied() const {
        if (interrupt_ != nullptr) interrupt_->noteWrite();
    }
    WholeWrite(const WholeWrite&) = delete;
    WholeWrite& operator=(const WholeWrite&) = delete;

private:
    Interrupt* interrupt_;
    Interrupt* savedWrite_;
    InterruptScope scope_;
};

}  // namespace krv
