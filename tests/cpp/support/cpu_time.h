// CPU clocks for verdicts that compare measured times. A wait for a core
// adds nothing to them, where it adds to the time on the wall: on two loaded
// cores a call may wait milliseconds at any point.
#pragma once

#include <sys/resource.h>
#include <time.h>

#include <algorithm>

namespace krvtest {

// The least CPU time of one side of a verdict that compares two measured
// times: a millisecond that moves either is then half a percent of it.
constexpr double TIMING_FLOOR_SECONDS = 0.2;

// The CPU time the process has used in its own code (on every thread), in
// seconds. The kernel's time is left out: what it spends on a call's memory
// differs between runs of the same call (the first run of a call faults in
// and clears its pages, where a second run reuses what the first freed).
inline double processCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec) + 1e-6 * static_cast<double>(usage.ru_utime.tv_usec);
}

// The CPU time the calling thread has used, in seconds (its own code and the
// kernel's on its behalf).
inline double threadCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// The CPU seconds of the calling thread that `work()` takes.
template <class Work>
double threadCpuOf(Work&& work) {
    const double start = threadCpuSeconds();
    work();
    return threadCpuSeconds() - start;
}

// How many calls of `work()` in a row cost the calling thread at least
// `floor` CPU seconds (doubled from one, at most `cap`), and what they cost.
// At `cap` the cost may be short of `floor`: the caller checks it
// (`enough()`) and fails saying so.
struct Repeats {
    int count = 0;
    double seconds = 0;
    bool enough(double floor = TIMING_FLOOR_SECONDS) const { return seconds >= floor; }
};
template <class Work>
Repeats repeatsCosting(Work&& work, double floor = TIMING_FLOOR_SECONDS, int cap = 1 << 16) {
    for (int count = 1;; count *= 2) {
        const double seconds = threadCpuOf([&] {
            for (int i = 0; i < count; ++i) work();
        });
        if (seconds >= floor || count >= cap) return Repeats{count, seconds};
    }
}

}  // namespace krvtest
