// Sizing the input of a test that judges where a stop landed against the
// whole call. Such a verdict needs a whole call long enough that a
// millisecond of scheduling (the watcher's poll, a wake-up delayed on a
// loaded core) is a small part of it, in the build that runs it: the same
// input costs tens of times more unoptimized under AddressSanitizer than
// optimized, and a thousand times more in Eigen's kernels. So the input is
// not sized by a divisor per build but grown at run time: from a small
// size, the whole call is made and measured, and the size grows until the
// whole call costs enough, or the size reaches its cap (the largest input
// the test may make). A whole call still short of the floor at the cap is a
// sizing fault of the test, reported as such on every run.
//
// The measure is the CPU time of the process in its own code, on every
// thread: a call that runs on the query workers or on threads of its own
// counts all of it, and the stopped run is measured on the same clock, so
// the verdict compares like with like. A parallel call spends its CPU on
// several cores at once, so a millisecond of scheduling moves several
// milliseconds of it: in the slow builds the size also grows until the
// whole call lasts a target in time too.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "support/cpu_time.h"

namespace krvtest {

// The least CPU time of a whole call that a stop verdict may judge.
constexpr double STOP_FLOOR_SECONDS = 0.2;
// Growth aims at four times the floor of CPU: a call checks for a stop once
// a block of its work is done, and the larger the whole call, the smaller
// the share of it a block is.
constexpr double STOP_TARGET_SECONDS = 4 * STOP_FLOOR_SECONDS;
// In the unoptimized and sanitized builds a block costs tens of times more,
// and a parallel call's workers spend a block in a few tenths of a second
// under ThreadSanitizer (at 0.4 s long the group-by stop landed past half of
// the call in one run of five there; at 1.6 s, at 14-27%): there the whole
// call must also last eight times the floor in time, the larger target for
// parallel calls (on a loaded machine it does at once). An optimized call's
// blocks take milliseconds, a small share of the CPU target on every core,
// so there the CPU target alone sizes it: a time target would only double
// the memory of calls that run on one core.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(__OPTIMIZE__)
constexpr double STOP_TARGET_WALL_SECONDS = 8 * STOP_FLOOR_SECONDS;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr double STOP_TARGET_WALL_SECONDS = 8 * STOP_FLOOR_SECONDS;
#else
constexpr double STOP_TARGET_WALL_SECONDS = 0;
#endif
#else
constexpr double STOP_TARGET_WALL_SECONDS = 0;
#endif

// What a whole call on one size cost.
struct WholeCall {
    long long n = 0;     // the size it ran on
    double cpu = 0;      // CPU seconds (processCpuSeconds)
    double wall = 0;     // seconds
    int sizes = 0;       // how many sizes were tried
    bool enough() const { return cpu >= STOP_FLOOR_SECONDS; }
    // The failure text of a call short of the floor at its cap.
    std::string shortfall(const std::string& name) const {
        std::ostringstream text;
        text << name << ": the whole call costs only " << cpu << " s of CPU at its largest size " << n
             << ", under the floor of " << STOP_FLOOR_SECONDS
             << " s a stop verdict needs: the test's input is too small for this build (raise its cap)";
        return text.str();
    }
};

// Measures `call()` (a whole call on the inputs made last) once.
template <class Call>
WholeCall measureWholeCall(long long n, Call&& call) {
    WholeCall w;
    w.n = n;
    const auto wallStart = std::chrono::steady_clock::now();
    const double cpuStart = processCpuSeconds();
    call();
    w.cpu = processCpuSeconds() - cpuStart;
    w.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    return w;
}

// Grows the size from `start` until the whole call costs STOP_TARGET_SECONDS
// of CPU and lasts STOP_TARGET_WALL_SECONDS, or the size reaches `cap` (the
// largest input the test may make, set by the memory it takes).
// `make(n)` makes the inputs of size n; `call()` runs the whole call on the
// inputs made last; `reset()` puts back what a whole call wrote (for calls
// that write). Far below the target the size grows fourfold. Nearer, it
// grows by what the last two sizes say the target needs: their costs give
// how fast the cost grows with the size (a power between one and four), and
// the size grows by that power's root of a fifth more than the missing
// share, between 1.25 and 2 times; so the size chosen passes what the target
// needs by a fifth or so, not by up to twice. The inputs of the size
// returned are the ones made last. Check `enough()` and fail with
// `shortfall(name)` when not.
template <class Make, class Call, class Reset>
WholeCall growWholeCall(long long start, long long cap, Make&& make, Call&& call, Reset&& reset) {
    long long n = std::max(1LL, std::min(start, cap));
    int sizes = 0;
    WholeCall last;
    for (;;) {
        make(n);
        WholeCall w = measureWholeCall(n, call);
        reset();
        w.sizes = ++sizes;
        if ((w.cpu >= STOP_TARGET_SECONDS && w.wall >= STOP_TARGET_WALL_SECONDS) || n >= cap) return w;
        double factor = 4;
        if (w.cpu >= STOP_TARGET_SECONDS / 64) {
            const double missing = std::max(STOP_TARGET_SECONDS / std::max(w.cpu, 1e-9),
                                            STOP_TARGET_WALL_SECONDS / std::max(w.wall, 1e-9));
            double power = 1;
            if (last.n > 0 && last.cpu > 0 && w.cpu > last.cpu)
                power = std::log(w.cpu / last.cpu) / std::log(static_cast<double>(n) / static_cast<double>(last.n));
            power = std::min(4.0, std::max(1.0, power));
            factor = std::min(2.0, std::max(1.25, std::pow(1.2 * missing, 1 / power)));
        }
        last = w;
        const double next = static_cast<double>(n) * factor;
        n = next >= static_cast<double>(cap) ? cap : std::max(n + 1, static_cast<long long>(next));
    }
}

template <class Make, class Call>
WholeCall growWholeCall(long long start, long long cap, Make&& make, Call&& call) {
    return growWholeCall(start, cap, make, call, [] {});
}

// Reports the margin a sized call keeps: its size, its cap and what its
// whole call cost, so a kernel or a machine that gets faster shows in the
// list before its test falls under the floor. Printed as a line of the
// test's output, and appended, when KRV_STOP_MARGINS names a file, to that
// file as a tab-separated line "name size cap cpu wall sizes" (make test and
// the sanitizer runs gather it into a table with scripts/stop_margins.sh). A
// report only: it fails nothing.
inline void reportMargin(const std::string& name, long long cap, const WholeCall& w) {
    std::cout << "[ margin   ] " << name << ": size " << w.n << " of its cap " << cap << " ("
              << 100.0 * static_cast<double>(w.n) / static_cast<double>(cap) << "%), whole call " << w.cpu
              << " s of CPU, " << w.wall << " s long" << std::endl;
    const char* file = std::getenv("KRV_STOP_MARGINS");
    if (!file || !*file) return;
    // One write of one short line to a file opened for appending: lines of
    // tests that run at once do not interleave.
    std::ostringstream line;
    line << name << '\t' << w.n << '\t' << cap << '\t' << w.cpu << '\t' << w.wall << '\t' << w.sizes << '\n';
    if (std::FILE* out = std::fopen(file, "a")) {
        const std::string text = line.str();
        std::fwrite(text.data(), 1, text.size(), out);
        std::fclose(out);
    }
}

}  // namespace krvtest
