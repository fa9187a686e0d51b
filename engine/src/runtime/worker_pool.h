// The engine's pool of query workers: whole-column work split into morsels
// that the pool's threads and the calling thread take in turn.
//
// Size: the start-up argument `-workerNum N`, else the environment variable
// TERVANE_WORKER_NUM, else the machine's cores. A size of 1 starts no
// thread and every query runs as a single thread would run it. Threads are
// started at the first parallel call and live until the process ends.
//
// Waiting never blocks on a free worker: the caller takes morsels itself
// until none is left, then waits only for the morsels other threads are
// running. A morsel runs engine kernels only (no lock of the caller's, no
// call into Python), so a query called from a stream handler, a worker
// thread or several Python threads at once always finishes; a morsel that
// asks for parallel work again is served the same way.
//
// A worker takes the interrupt of the run it works for (krv/interrupt.h).
// The loops whose names end in Checked look at it before each morsel (on
// one thread too) and end with the interrupt's error: for kernels that read
// their input and fill outputs of their own. The others never stop half
// way: writes into a caller's vector or table use them.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>

#include "krv/interrupt.h"
#include "krv/types.h"
#include "krv/worker_pool.h"  // workerCount, parallelFor

namespace krv {
namespace pool {

// Sets the size (n >= 1; larger sizes are capped at 256); threads already
// started stay, a smaller size uses fewer of them.
void setWorkerCount(int n);
// Reads a size given as text; throws RuntimeException for anything but a
// whole number from 1 to 256, its message starting with `source` (what gave
// the text).
int parseWorkerCount(const std::string& text, const std::string& source = "The worker count");

// Elements below which whole-column work stays on the calling thread: the
// cost of waking workers is more than the work. Measured with
// `bench_query --sizes` on a build with KRV_PARALLEL_MIN=4096 (8 cores
// shared with other work, load average 13-17), 8 workers against 1:
// at 2^17 elements `a + b * 2` 0.74x, sum 0.77x, where 0.69x, group by
// 0.72x; at 2^18 1.21x, 0.84x, 0.94x, 1.01x; at 2^19 1.76x, 1.84x, 1.18x,
// 1.56x. Sorts, some thirty times the work per element, pay from 2^16
// (vecimpl::RADIX_PARALLEL_MIN). KRV_PARALLEL_MIN overrides it in a build
// made to measure it again, and in the sanitizer builds (CMakeLists.txt),
// whose tests then cross it, and check the parallel paths, on a tenth of
// the rows.
#ifdef KRV_PARALLEL_MIN
constexpr INDEX PARALLEL_MIN = KRV_PARALLEL_MIN;
#else
constexpr INDEX PARALLEL_MIN = 1 << 18;
#endif
// Elements per morsel of whole-column work (a multiple of every block size
// the kernels use, so morsels start at block boundaries); KRV_MORSEL
// overrides it with PARALLEL_MIN.
#ifdef KRV_MORSEL
constexpr INDEX MORSEL = KRV_MORSEL;
#else
constexpr INDEX MORSEL = 1 << 16;
#endif
static_assert(MORSEL % 4096 == 0 && (MORSEL & (MORSEL - 1)) == 0 && PARALLEL_MIN >= MORSEL,
              "a morsel is a power of two holding whole blocks, and work worth splitting holds one");

// True when n elements of whole-column work are worth splitting.
inline bool parallel(INDEX n) { return n >= PARALLEL_MIN && workerCount() > 1; }

// The parts [partStart(n, p, i), partStart(n, p, i + 1)) of n elements in p
// contiguous parts, each starting at a multiple of `align`.
inline INDEX partStart(INDEX n, INDEX parts, INDEX i, INDEX align = 1024) {
    if (i >= parts) return n;
    long long s = static_cast<long long>(n) * i / parts;
    s -= s % align;
    return static_cast<INDEX>(s);
}

// How many parts to split n elements into for per-part state that is merged
// afterwards (a hash table, accumulators by group), `state` entries a part:
// a fixed number for a given pool size, so results that depend on the
// split are the same from run to run. Eight parts per worker (claimed in
// turn, so a worker that other work on the machine holds up delays few
// rows), down to two per worker while the parts' state would pass 2^22
// entries.
inline INDEX partsFor(INDEX n, long long state = 0) {
    const INDEX least = static_cast<INDEX>(workerCount()) * 2;
    INDEX p = least * 4;
    while (p > least && state * p > (1LL << 22)) p /= 2;
    INDEX most = std::max<INDEX>(1, n / (PARALLEL_MIN / 2));
    return p < most ? p : most;
}

// Calls body(start, end) for the morsels of n elements ([start, end),
// MORSEL long, the last shorter), in parallel when worth it.
template <class F>
void forMorsels(INDEX n, F&& body) {
    if (!parallel(n)) {
        if (n > 0) body(INDEX(0), n);
        return;
    }
    const INDEX tasks = (n + MORSEL - 1) / MORSEL;
    parallelFor(tasks, [&](INDEX t) {
        const INDEX start = t * MORSEL;
        body(start, std::min<INDEX>(n, start + MORSEL));
    });
}

// forMorsels, checking the interrupt before each morsel (see the top). Work
// worth splitting goes in morsels on one worker too, work that is not in
// one call.
template <class F>
void forMorselsChecked(INDEX n, F&& body) {
    if (n < PARALLEL_MIN) {
        checkInterrupt();
        if (n > 0) body(INDEX(0), n);
        return;
    }
    const INDEX tasks = (n + MORSEL - 1) / MORSEL;
    parallelFor(tasks, [&](INDEX t) {
        checkInterrupt();
        const INDEX start = t * MORSEL;
        body(start, std::min<INDEX>(n, start + MORSEL));
    });
}

// How many lanes forLanes() runs for n elements: one per worker, at most
// one per morsel (1 when the work stays on the calling thread).
inline INDEX lanesFor(INDEX n) {
    if (!parallel(n)) return 1;
    return std::min<INDEX>(workerCount(), (n + MORSEL - 1) / MORSEL);
}

// Calls body(lane, start, end) for the morsels of n elements, `lanes` (from
// lanesFor(n)) tasks each taking morsels in turn, so state indexed by lane
// (a reader, a buffer) is used by one thread at a time. Which lane takes
// which morsel varies from run to run: results must not depend on it.
template <class F>
void forLanes(INDEX n, INDEX lanes, F&& body) {
    if (lanes <= 1) {
        if (n > 0) body(INDEX(0), INDEX(0), n);
        return;
    }
    std::atomic<INDEX> next{0};
    parallelFor(lanes, [&](INDEX lane) {
        while (true) {
            const INDEX start = next.fetch_add(MORSEL, std::memory_order_relaxed);
            if (start >= n || start < 0) break;
            body(lane, start, std::min<INDEX>(n, start + MORSEL));
        }
    });
}

// forLanes, checking the interrupt before each morsel (see the top); one
// lane takes the morsels of work worth splitting in turn, as one of
// several would.
template <class F>
void forLanesChecked(INDEX n, INDEX lanes, F&& body) {
    if (lanes <= 1) {
        if (n < PARALLEL_MIN) {
            checkInterrupt();
            if (n > 0) body(INDEX(0), INDEX(0), n);
            return;
        }
        const BlockChecks checks;
        for (INDEX from = 0, to = 0; from < n; from = to) {
            to = checks.blockEnd(from, n, MORSEL);
            body(INDEX(0), from, to);
        }
        return;
    }
    forLanes(n, lanes, [&](INDEX lane, INDEX s, INDEX e) {
        checkInterrupt();
        body(lane, s, e);
    });
}

}  // namespace pool
}  // namespace krv
