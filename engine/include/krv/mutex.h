// A recursive mutex and a scope guard for it.
#pragma once

#include <pthread.h>

namespace krv {

// Recursive: the thread that holds it may lock it again; it is released when
// every lock() has been matched by an unlock().
//
// Constant-initialised and trivially destructible, so a global Mutex works
// during any library's static initialisation and stays usable while other
// statics are being destroyed at exit.
class Mutex {
public:
    constexpr Mutex() noexcept = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // Blocks until this thread holds the mutex. Throws RuntimeException only
    // when the recursion depth overflows.
    void lock();
    // True when this thread now holds the mutex (also when it already did).
    bool tryLock() noexcept;
    // Releases one level of locking. Must be called by the holding thread.
    void unlock() noexcept;

private:
    pthread_mutex_t mutex_ = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
};

// Holds at most one lock of a T (anything with lock() and unlock()) and
// releases it on every exit from the scope.
//
//   LockGuard<Mutex> guard(&a);   // locks a
//   guard.reset(&b);              // unlocks a, locks b
//   guard.unlock();               // releases b early; relock() takes it again
//
// The guard releases only what it locked itself: LockGuard(m, false) targets m
// without locking it, and the destructor then leaves m alone.
template <class T>
class LockGuard {
public:
    explicit LockGuard(T* target, bool acquire = true) : target_(target), locked_(false) {
        if (acquire) relock();
    }
    ~LockGuard() { unlock(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

    // Releases the target now, if this guard holds it.
    void unlock() noexcept {
        if (locked_) {
            locked_ = false;
            target_->unlock();
        }
    }
    // Locks the target, unless the guard already holds it or has no target.
    void relock() {
        if (target_ && !locked_) {
            target_->lock();
            locked_ = true;
        }
    }
    // Releases what the guard holds, then targets `other` (null = nothing)
    // and locks it when `acquire` is true.
    void reset(T* other, bool acquire = true) {
        unlock();
        target_ = other;
        if (acquire) relock();
    }

    // Releases what the guard holds, then takes over `other`, which the
    // calling thread has already locked once (for example by tryLock()):
    // the guard releases that lock on exit.
    void adopt(T* other) noexcept {
        unlock();
        target_ = other;
        locked_ = other != nullptr;
    }

    T* target() const noexcept { return target_; }
    bool isLocked() const noexcept { return locked_; }

private:
    T* target_;
    bool locked_;
};

}  // namespace krv
