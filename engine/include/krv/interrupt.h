// Interrupting a running script. A run that may be stopped from outside (a
// node's request past its time limit or given up by its client, a remote call
// the user interrupted) is given an Interrupt for its thread; raise() from any
// thread makes the interpreter end the run at its next check: each step of a
// loop, each call of a script function, and a sleep, which wakes at once.
// Work inside one built-in (a sort, a join) finishes before the check.
#pragma once

#include <atomic>
#include <chrono>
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
    // Raises the interrupt when `poll` (if set) says so; true when raised.
    // Long waits (a remote call waiting for its node) ask it every few tenths
    // of a second: the embedding program sets `poll` to look for a request of
    // its own to stop (a Ctrl-C of the user).
    bool check();
    // Waits until `until` or until raised; true when raised.
    bool waitUntil(std::chrono::steady_clock::time_point until);
    [[noreturn]] void fail() const { throw InterruptedException(reason()); }

    std::function<bool()> poll;

private:
    std::atomic<bool> raised_{false};
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::string reason_;
};

namespace detail {
extern thread_local Interrupt* threadInterrupt;
}

// The interrupt of the run on the calling thread; null while none is set.
inline Interrupt* currentInterrupt() { return detail::threadInterrupt; }

// Throws InterruptedException when the run on the calling thread was interrupted.
inline void checkInterrupt() {
    Interrupt* interrupt = detail::threadInterrupt;
    if (__builtin_expect(interrupt != nullptr, 0) && interrupt->raised()) interrupt->fail();
}

// Sleeps for `duration`, ending early with InterruptedException when the run
// on the calling thread is interrupted.
void interruptibleSleep(std::chrono::nanoseconds duration);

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

}  // namespace krv
