// Interrupting a running script (krv/interrupt.h).
#include "krv/interrupt.h"

#include <algorithm>
#include <thread>

namespace krv {

namespace detail {
thread_local Interrupt* threadInterrupt = nullptr;
thread_local Interrupt* writeInterrupt = nullptr;
}

void Interrupt::raise(const std::string& reason) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (raised_.load(std::memory_order_relaxed)) return;
        reason_ = reason.empty() ? std::string("The run was interrupted.") : reason;
        raised_.store(true, std::memory_order_release);
    }
    wake_.notify_all();
}

std::string Interrupt::reason() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reason_;
}

void Interrupt::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    raised_.store(false, std::memory_order_release);
    wrote_.store(false, std::memory_order_release);
    reason_.clear();
}

void Interrupt::fail() const { throw InterruptedException(reason()); }

bool Interrupt::check() {
    if (raised()) return true;
    if (poll && poll()) raise("The run was interrupted.");
    return raised();
}

bool Interrupt::waitUntil(std::chrono::steady_clock::time_point until) {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_until(lock, until, [this] { return raised_.load(std::memory_order_relaxed); });
    return raised_.load(std::memory_order_relaxed);
}

void interruptibleSleep(std::chrono::nanoseconds duration) {
    // Nobody waits a century: the clamp keeps the time point from overflowing.
    duration = std::min<std::chrono::nanoseconds>(duration, std::chrono::hours(24 * 365 * 100));
    Interrupt* interrupt = currentInterrupt();
    if (!interrupt) {
        std::this_thread::sleep_for(duration);
        return;
    }
    if (interrupt->waitUntil(std::chrono::steady_clock::now() + duration)) interrupt->fail();
}

}  // namespace krv
