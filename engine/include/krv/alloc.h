// The engine's raw memory allocator (malloc-backed, no alignment beyond malloc's).
#pragma once

#include <cstddef>

namespace krv {

// Both throw MemoryException when the memory cannot be had; a size of 0 gives
// a valid pointer that must still be freed. mySmallAlloc is meant for short,
// small blocks; the memory of both is released by myFree.
void* myAlloc(std::size_t size);
void* mySmallAlloc(std::size_t size);
// Releases memory from myAlloc or mySmallAlloc; null is ignored.
void myFree(void* p) noexcept;

}  // namespace krv
