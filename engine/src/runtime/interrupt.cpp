// Interrupting a running script (krv/interrupt.h).
#include "krv/interrupt.h"
#include "krv/writes_applied.h"

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include "krv/runs_closed.h"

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

std::string writesAppliedText(std::string stopped) {
    if (!stopped.empty() && stopped.back() == '.') stopped.pop_back();
    return stopped + "; its earlier writes were applied.";
}

namespace {

// The runs of the runtime, and the stops under way.
struct Runs {
    std::mutex mutex;
    std::condition_variable ended;
    std::vector<std::pair<Interrupt*, std::thread::id>> list;
    int stops = 0;
    std::string reason;
    bool closed = false;
    std::string closedText;
};

Runs& runs() {
    static Runs* r = new Runs();  // never destroyed: runs may end at exit
    return *r;
}

}  // namespace

namespace {
// The runs the calling thread is inside: a run inside another (a session's
// call within the call that runs it) is part of that run, stopped with it,
// never refused as a new run would be.
thread_local int runDepth = 0;
}  // namespace

RunScope::RunScope() : interrupt_(detail::threadInterrupt), saved_(detail::threadInterrupt) {
    Runs& r = runs();
    std::lock_guard<std::mutex> guard(r.mutex);
    if (r.closed && runDepth == 0) throw RunsClosedException(r.closedText);
    if (interrupt_ == nullptr) {
        own_ = new Interrupt();
        interrupt_ = own_;
        detail::threadInterrupt = own_;
    }
    r.list.emplace_back(interrupt_, std::this_thread::get_id());
    if (r.stops > 0) interrupt_->raise(r.reason);
    ++runDepth;
}

RunScope::~RunScope() {
    --runDepth;
    Runs& r = runs();
    bool stopping;
    {
        std::lock_guard<std::mutex> guard(r.mutex);
        const auto me = std::make_pair(interrupt_, std::this_thread::get_id());
        auto at = std::find(r.list.rbegin(), r.list.rend(), me);
        if (at != r.list.rend()) r.list.erase(std::next(at).base());
        stopping = r.stops > 0;
    }
    // Only a stop waits for runs to end (RunStop::wait, within its stop).
    if (stopping) r.ended.notify_all();
    detail::threadInterrupt = saved_;
    delete own_;
}

RunStop::RunStop(const std::string& reason) {
    Runs& r = runs();
    std::lock_guard<std::mutex> guard(r.mutex);
    nested_ = r.stops > 0;
    if (!nested_) r.reason = reason;
    ++r.stops;
    for (auto& run : r.list) run.first->raise(r.reason);
}

RunStop::~RunStop() {
    Runs& r = runs();
    std::lock_guard<std::mutex> guard(r.mutex);
    --r.stops;
}

void RunStop::wait() {
    Runs& r = runs();
    const std::thread::id me = std::this_thread::get_id();
    std::unique_lock<std::mutex> guard(r.mutex);
    // A run in the embedding program's code (a handler in Python) has no
    // checks and may wait for the stop's caller: it is waited for a while,
    // then left to end by itself, its interrupt raised (whatever it writes
    // in the engine is refused as it starts).
    r.ended.wait_for(guard, std::chrono::seconds(2), [&] {
        return std::none_of(r.list.begin(), r.list.end(), [&](const auto& run) { return run.second != me; });
    });
}

void closeRuns(const std::string& text) {
    Runs& r = runs();
    std::lock_guard<std::mutex> guard(r.mutex);
    r.closed = true;
    r.closedText = text;
}

void openRuns() {
    Runs& r = runs();
    std::lock_guard<std::mutex> guard(r.mutex);
    r.closed = false;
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
