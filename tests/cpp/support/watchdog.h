// A thread that watches a test for as long as it lives: every `tick` it calls
// `onTick`, which ends the program (with what it knows) when the test hangs.
// The destructor stops the watch at once, without waiting for a tick.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace krvtest {

class Watchdog {
public:
    Watchdog(std::chrono::milliseconds tick, std::function<void()> onTick)
        : onTick_(std::move(onTick)), thread_([this, tick] {
              std::unique_lock<std::mutex> lock(mutex_);
              while (!cv_.wait_for(lock, tick, [this] { return done_; })) onTick_();
          }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cv_.notify_one();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::function<void()> onTick_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;  // declared last: starts once the members above exist
};

}  // namespace krvtest
