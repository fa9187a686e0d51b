// The allocation hooks of a program that serves a node (tervane-node, and the
// tests that run a node in their own process): what a request's threads
// allocate counts against the request's memory budget
// (krv/memory_budget.h). The C allocator's functions (malloc, free,
// calloc, realloc and the aligned ones) are replaced by ones that count and
// then call glibc's own, so that what other libraries allocate (a linear
// algebra library's matrices and workspaces, a parser's buffers) counts as
// well; a refused allocation returns null as a full allocator would (the
// library then fails as it does when memory runs out, and the request ends
// with its budget's text), and operator new throws MemoryBudgetExceeded.
// Under a sanitizer, whose allocator must stay, only operator new and
// delete count (with the engine's own blocks). Without a budget on the
// thread they cost a thread-local read. Linked into the program itself,
// never into the engine library, so that the processes that load the
// library (Python) keep the standard allocator.
#include <errno.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "krv/memory_budget.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KRV_COUNT_C_ALLOCATOR 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KRV_COUNT_C_ALLOCATOR 0
#endif
#endif
#ifndef KRV_COUNT_C_ALLOCATOR
#define KRV_COUNT_C_ALLOCATOR 1
#endif

#if KRV_COUNT_C_ALLOCATOR
// glibc's allocator under its own names.
extern "C" {
void* __libc_malloc(std::size_t size);
void __libc_free(void* p);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void* __libc_valloc(std::size_t size);
void* __libc_pvalloc(std::size_t size);
}
#define KRV_SYSTEM_MALLOC __libc_malloc
#define KRV_SYSTEM_FREE __libc_free
#define KRV_SYSTEM_ALIGNED(alignment, size) __libc_memalign(alignment, size)
#else
#define KRV_SYSTEM_MALLOC std::malloc
#define KRV_SYSTEM_FREE std::free
#define KRV_SYSTEM_ALIGNED(alignment, size) std::aligned_alloc(alignment, size)
#endif

namespace {

// What an allocation takes of the machine: its usable bytes and the
// allocator's word in front of them.
std::size_t footprint(void* p) { return ::malloc_usable_size(p) + sizeof(std::size_t); }

// False when the budget refuses p (freed then).
bool counts(void* p) noexcept {
    if (krv::currentMemoryBudget() && !krv::countAllocation(footprint(p))) {
        KRV_SYSTEM_FREE(p);
        return false;
    }
    return true;
}

void* counted(void* p) {
    if (!counts(p)) throw krv::MemoryBudgetExceeded();
    return p;
}

// The system refused `size` bytes. When the run's budget would have refused
// them too (a machine whose allocator refuses what is far past its memory,
// a process under an address-space limit), the refusal is the budget's, so
// the run ends with its budget's text rather than as out of memory; the
// budget remembers it, and counts nothing.
bool budgetRefuses(std::size_t size) noexcept {
    if (!krv::currentMemoryBudget()) return false;
    if (!krv::countAllocation(size)) return true;
    krv::countRelease(size);
    return false;
}

void* allocate(std::size_t size) {
    for (;;) {
        if (void* p = KRV_SYSTEM_MALLOC(size ? size : 1)) return counted(p);
        if (budgetRefuses(size)) throw krv::MemoryBudgetExceeded();
        std::new_handler handler = std::get_new_handler();
        if (!handler) throw std::bad_alloc();
        handler();
    }
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) {
    const std::size_t align = static_cast<std::size_t>(alignment);
    // aligned_alloc wants a size that is a multiple of the alignment.
    const std::size_t rounded = (size + align - 1) & ~(align - 1);
    for (;;) {
        if (void* p = KRV_SYSTEM_ALIGNED(align, rounded ? rounded : align)) return counted(p);
        if (budgetRefuses(rounded)) throw krv::MemoryBudgetExceeded();
        std::new_handler handler = std::get_new_handler();
        if (!handler) throw std::bad_alloc();
        handler();
    }
}

void release(void* p) noexcept {
    if (!p) return;
    if (krv::currentMemoryBudget()) krv::countRelease(footprint(p));
    KRV_SYSTEM_FREE(p);
}

#if KRV_COUNT_C_ALLOCATOR
// p from glibc's allocator for `size` bytes, or null; null as well when the
// budget refuses it. A null from glibc is the budget's refusal when the
// budget would have refused the size too (see budgetRefuses).
void* countedOrNull(void* p, std::size_t size) noexcept {
    if (!p) {
        (void)budgetRefuses(size);
        return nullptr;
    }
    if (!counts(p)) {
        errno = ENOMEM;
        return nullptr;
    }
    return p;
}

// The engine's own blocks come from the C allocator: counted here, not by the engine.
[[maybe_unused]] const bool allocatorCounts = (krv::detail::allocatorCounts = true);
#endif

}  // namespace

#if KRV_COUNT_C_ALLOCATOR
extern "C" {

void* malloc(std::size_t size) noexcept { return countedOrNull(__libc_malloc(size), size); }

void free(void* p) noexcept { release(p); }

void* calloc(std::size_t count, std::size_t size) noexcept {
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(count, size, &bytes)) bytes = 0;  // refused by glibc; no budget's matter
    return countedOrNull(__libc_calloc(count, size), bytes);
}

void* realloc(void* p, std::size_t size) noexcept {
    if (!krv::currentMemoryBudget()) return __libc_realloc(p, size);
    if (!p) return malloc(size);
    if (size == 0) {
        free(p);
        return nullptr;
    }
    const std::size_t usable = ::malloc_usable_size(p);
    if (size > usable) {
        // Grown as a new allocation, counted before the old one goes: a
        // refusal leaves p as it was.
        void* q = malloc(size);
        if (!q) return nullptr;
        std::memcpy(q, p, usable);
        free(p);
        return q;
    }
    const std::size_t before = footprint(p);
    void* q = __libc_realloc(p, size);
    if (!q) return nullptr;
    const std::size_t after = footprint(q);
    // A shrink stays in its block or moves to a smaller one.
    if (after < before) krv::countRelease(before - after);
    else if (after > before) (void)krv::countAllocation(after - before);
    return q;
}

void* memalign(std::size_t alignment, std::size_t size) noexcept {
    return countedOrNull(__libc_memalign(alignment, size), size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    return countedOrNull(__libc_memalign(alignment, size), size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* p = countedOrNull(__libc_memalign(alignment, size), size);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}

void* valloc(std::size_t size) noexcept { return countedOrNull(__libc_valloc(size), size); }

void* pvalloc(std::size_t size) noexcept { return countedOrNull(__libc_pvalloc(size), size); }

}  // extern "C"
#endif

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    try {
        return allocateAligned(size, alignment);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    try {
        return allocateAligned(size, alignment);
    } catch (...) {
        return nullptr;
    }
}

void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
