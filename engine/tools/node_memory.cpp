// The allocation hooks of a program that serves a node (tervane-node, and the
// tests that run a node in their own process): operator new and delete
// count what a request's threads allocate against the request's memory
// budget (krv/memory_budget.h). Without a budget on the thread they cost a
// thread-local read. Linked into the program itself, never into the engine
// library, so that the processes that load the library (Python) keep the
// standard allocator.
#include <malloc.h>

#include <cstdlib>
#include <new>

#include "krv/memory_budget.h"

namespace {

// What an allocation takes of the machine: its usable bytes and the
// allocator's word in front of them.
std::size_t footprint(void* p) { return ::malloc_usable_size(p) + sizeof(std::size_t); }

void* counted(void* p) {
    if (krv::currentMemoryBudget() && !krv::countAllocation(footprint(p))) {
        std::free(p);
        throw krv::MemoryBudgetExceeded();
    }
    return p;
}

void* allocate(std::size_t size) {
    for (;;) {
        if (void* p = std::malloc(size ? size : 1)) return counted(p);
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
        if (void* p = std::aligned_alloc(align, rounded ? rounded : align)) return counted(p);
        std::new_handler handler = std::get_new_handler();
        if (!handler) throw std::bad_alloc();
        handler();
    }
}

void release(void* p) noexcept {
    if (!p) return;
    if (krv::currentMemoryBudget()) krv::countRelease(footprint(p));
    std::free(p);
}

}  // namespace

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
