// Timing helpers shared by the benchmarks.
#pragma once

#include <algorithm>
#include <chrono>

// The shortest of `runs` timings of f(), in seconds.
template <class F>
double bestSeconds(int runs, F f) {
    using Clock = std::chrono::steady_clock;
    double best = 1e100;
    for (int r = 0; r < runs; ++r) {
        auto t0 = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return best;
}
