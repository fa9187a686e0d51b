// Vector benchmark: bulk DOUBLE appends against a plain memcpy of the same
// bytes, and read-only windows that must not copy. Every figure is a ratio of
// two timings taken in this run (best of several runs each).
//
//   append_double_10M: 0.93 x memcpy   (higher is better; the target is >= 0.8)
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "krv/util.h"
#include "krv/vector.h"

using namespace krv;

namespace {

constexpr int kN = 10000000;
constexpr int kRuns = 9;

// Keeps the compiler from dropping work whose result is otherwise unused.
inline void keep(const void* p) { asm volatile("" : : "r"(p) : "memory"); }

template <class F>
double best(F&& f, int runs = kRuns) {
    double best = 1e100;
    for (int r = 0; r < runs; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    return best;
}

}  // namespace

int main() {
    std::vector<double> src(kN);
    for (int i = 0; i < kN; ++i) src[i] = i * 0.5;
    std::vector<double> dst(kN, 1.0);  // preallocated and touched

    double tMemcpy = best([&] {
        std::memcpy(dst.data(), src.data(), sizeof(double) * kN);
        keep(dst.data());
    });

    // Reserved: the vector keeps its capacity across clear(), like memcpy's buffer.
    VectorSP reserved = Util::createVector(DT_DOUBLE, 0, kN);
    reserved->appendDouble(src.data(), kN);
    double tReserved = best([&] {
        reserved->clear();
        reserved->appendDouble(src.data(), kN);
        keep(reserved->getDataArray());
    });

    // From empty: a new vector per run, one bulk call (allocation and first-touch faults included).
    double tEmpty = best([&] {
        VectorSP v = Util::createVector(DT_DOUBLE, 0, 0);
        v->appendDouble(src.data(), kN);
        keep(v->getDataArray());
    });

    // From empty in chunks of 1024: geometric growth across many appends.
    double tChunks = best([&] {
        VectorSP v = Util::createVector(DT_DOUBLE, 0, 0);
        for (int off = 0; off < kN; off += 1024) v->appendDouble(src.data() + off, std::min(1024, kN - off));
        keep(v->getDataArray());
    });

    std::printf("memcpy_10M_doubles: %.2f ms\n", tMemcpy * 1e3);
    std::printf("append_double_10M: %.2f x memcpy (reserved, %.2f ms)\n", tMemcpy / tReserved, tReserved * 1e3);
    std::printf("append_double_10M_from_empty: %.2f x memcpy (%.2f ms)\n", tMemcpy / tEmpty, tEmpty * 1e3);
    std::printf("append_double_10M_chunks_from_empty: %.2f x memcpy (%.2f ms)\n", tMemcpy / tChunks,
                tChunks * 1e3);

    // Windows: a pointer into storage, whatever the length.
    const double* base = static_cast<const double*>(reserved->getDataArray());
    std::vector<double> buf(kN);
    int failures = 0;
    for (INDEX start : {0, 12345, kN - 10}) {
        if (reserved->getDoubleConst(start, 10, buf.data()) != base + start) ++failures;
    }
    if (reserved->getDoubleConst(0, kN, buf.data()) != base) ++failures;

    constexpr int kCalls = 100000;
    double tSmall = best([&] {
        for (int i = 0; i < kCalls; ++i) keep(reserved->getDoubleConst(0, 10, buf.data()));
    });
    double tLarge = best([&] {
        for (int i = 0; i < kCalls; ++i) keep(reserved->getDoubleConst(0, kN, buf.data()));
    });
    std::printf("double_window_10M_vs_10: %.2f x (1.00 = no copy; %.1f ns per 10M window)\n", tSmall / tLarge,
                tLarge / kCalls * 1e9);
    if (failures) {
        std::printf("FAILED: %d windows did not point into the vector's storage\n", failures);
        return 1;
    }
    return 0;
}
