// The heap-allocation counter of the benchmarks: a replacement operator
// new/delete that counts every allocation of the program in g_allocations.
//
// It defines the program's operator new/delete, so it is included by exactly
// one source file per executable (each bench/*.cpp is its own executable).
// Including it from a second file of the same executable is a
// multiple-definition error at link time, never a silent miscount.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

inline std::atomic<long long> g_allocations{0};

void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
