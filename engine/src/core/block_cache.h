// A small per-thread cache of recently freed large blocks. Evaluating the
// same work again then reuses pages already mapped instead of having the
// kernel map and zero fresh ones for every large vector. Bounded in count
// and bytes; a thread's blocks are freed when it ends.
#pragma once

#include <cstddef>

namespace krv {
namespace blockcache {

// A cached block of `bytes` (as kept), or nullptr.
void* take(std::size_t bytes);
// Frees a block of `bytes` allocated with std::aligned_alloc or malloc,
// keeping it for reuse when the cache has room for it.
void release(void* p, std::size_t bytes) noexcept;
// Frees this thread's cached blocks.
void clear() noexcept;

}  // namespace blockcache
}  // namespace krv
