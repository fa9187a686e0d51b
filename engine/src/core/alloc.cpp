/*
 * Wraps malloc and free so that a failed allocation throws MemoryException rather than returning
 * null.
 */
#include "krv/alloc.h"

#include <cstdint>
#include <cstdlib>
#include <string>

#include "krv/exceptions.h"

namespace krv {

namespace {
// Zero bytes are asked for as one, since malloc(0) may return null and would then look like a
// failure.
void* allocate(std::size_t size) {
    // No allocation can exceed PTRDIFF_MAX; refuse before asking malloc.
    void* p = size <= static_cast<std::size_t>(PTRDIFF_MAX) ? std::malloc(size ? size : 1) : nullptr;
    if (!p) throw MemoryException("Out of memory: failed to allocate " + std::to_string(size) + " bytes.");
    return p;
}
}  // namespace

void* myAlloc(std::size_t size) { return allocate(size); }

void* mySmallAlloc(std::size_t size) { return allocate(size); }

void myFree(void* p) noexcept { std::free(p); }

}  // namespace krv
