#include "core/block_cache.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "krv/exceptions.h"
#include "krv/memory_budget.h"

namespace krv {
namespace blockcache {
namespace {

constexpr int MAX_BLOCKS = 32;
constexpr std::size_t MAX_BYTES = std::size_t(1) << 30;

// Set once this thread's cache is gone (blocks freed after it, by the
// destructors of statics, go straight back to the allocator).
thread_local bool gone = false;

// While a memory budget is on the thread, the blocks of its cache count in
// it (krv/memory_budget.h gives them back as a budget comes or goes): a
// block stays counted as it goes into the cache and out again, and counts
// out when the cache frees it.
struct Cache {
    void* blocks[MAX_BLOCKS] = {};
    std::size_t sizes[MAX_BLOCKS] = {};
    int count = 0;  // blocks[0..count), oldest first
    std::size_t bytes = 0;

    void drop(int i) {
        std::free(blocks[i]);
        releaseBlock(sizes[i]);
        bytes -= sizes[i];
        for (int k = i + 1; k < count; ++k) {
            blocks[k - 1] = blocks[k];
            sizes[k - 1] = sizes[k];
        }
        --count;
    }
    ~Cache() {
        while (count > 0) drop(count - 1);
        gone = true;
    }
};

Cache& cache() {
    thread_local Cache c;
    return c;
}

}  // namespace

void* take(std::size_t bytes) {
    if (gone) return nullptr;
    Cache& c = cache();
    for (int i = c.count - 1; i >= 0; --i) {
        if (c.sizes[i] != bytes) continue;
        void* p = c.blocks[i];
        c.blocks[i] = nullptr;
        c.bytes -= c.sizes[i];
        for (int k = i + 1; k < c.count; ++k) {
            c.blocks[k - 1] = c.blocks[k];
            c.sizes[k - 1] = c.sizes[k];
        }
        --c.count;
        return p;
    }
    return nullptr;
}

void release(void* p, std::size_t bytes) noexcept {
    if (!p) return;
    if (gone || bytes > MAX_BYTES) {
        releaseBlock(bytes);
        std::free(p);
        return;
    }
    Cache& c = cache();
    while (c.count > 0 && (c.count == MAX_BLOCKS || c.bytes + bytes > MAX_BYTES)) c.drop(0);
    c.blocks[c.count] = p;
    c.sizes[c.count] = bytes;
    ++c.count;
    c.bytes += bytes;
}

namespace {

// A new block of `kept` bytes for `bytes` asked for (see allocate()).
void* obtain(std::size_t bytes, std::size_t kept) {
    void* p;
    if (bytes >= LARGE) {
        p = std::aligned_alloc(LARGE_ALIGN, kept);
        if (!p) {
            // The cached blocks may be what is missing.
            clear();
            p = std::aligned_alloc(LARGE_ALIGN, kept);
        }
        // Huge pages for the whole 2 MiB pieces of what was asked, not for
        // the rounding past it: a huge page there would be resident as soon
        // as the last bytes asked for are written (up to 2 MiB more per
        // block: 8.6 of a 10M-row frame's 302 MiB in bench_text_frame). A
        // hint; failure is harmless.
        if (p) adviseHugePages(p, bytes);
    } else {
        p = std::malloc(bytes > 0 ? bytes : 1);
        if (!p) {
            clear();
            p = std::malloc(bytes > 0 ? bytes : 1);
        }
    }
    if (!p) throw MemoryException();
    return p;
}

}  // namespace

void adviseHugePages(void* p, std::size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
    const auto start = (reinterpret_cast<std::uintptr_t>(p) + LARGE_ALIGN - 1) & ~(LARGE_ALIGN - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(LARGE_ALIGN - 1);
    if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

void* allocate(std::size_t bytes, std::size_t& kept) {
    kept = bytes >= LARGE ? (bytes + LARGE_ALIGN - 1) & ~(LARGE_ALIGN - 1) : bytes;
    // A cached block counts already.
    if (bytes >= MID) {
        if (void* p = take(kept)) return p;
    }
    // In use, for the run's memory budget, until it is freed; the blocks the
    // cache keeps give way before the budget refuses it.
    if (!tryCountBlock(kept)) {
        clear();
        if (!countBlock(kept)) throw MemoryBudgetExceeded();
    }
    try {
        return obtain(bytes, kept);
    } catch (...) {
        releaseBlock(kept);
        throw;
    }
}

void deallocate(void* p, std::size_t kept) noexcept {
    if (!p) return;
    if (kept >= MID) {
        release(p, kept);
        return;
    }
    releaseBlock(kept);
    std::free(p);
}

void clear() noexcept {
    if (gone) return;
    Cache& c = cache();
    while (c.count > 0) c.drop(c.count - 1);
}

}  // namespace blockcache
}  // namespace krv
