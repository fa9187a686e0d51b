// The memory a run may take. A node gives each request a budget: what the
// request's threads allocate counts against it, what they free counts back,
// and an allocation that would take it past its limit fails with
// MemoryBudgetExceeded (a std::bad_alloc), so the run fails as one whose
// memory ran out, while the process and its other runs go on.
//
// The count is made by allocation hooks of the program that serves the
// node (operator new and delete of tervane-node, which call
// countAllocation and countRelease) and by the engine's own blocks of
// vector data; a program without the hooks counts those blocks only.
// A thread counts into its budget in steps of up to COUNT_STEP bytes, so a
// run may pass its limit by that much per thread before it is refused.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

namespace krv {

class MemoryBudget {
public:
    explicit MemoryBudget(uint64_t limit) : limit_(static_cast<int64_t>(limit)) {}
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    uint64_t limit() const { return static_cast<uint64_t>(limit_); }
    // Bytes counted in and not out yet (negative when the run freed more
    // than it took: memory it found allocated).
    int64_t used() const { return used_.load(std::memory_order_relaxed); }
    // True once an allocation was refused.
    bool refused() const { return refused_.load(std::memory_order_relaxed); }

    // Counts `bytes` in; false, counting nothing, when that would take the
    // budget past its limit. After a refusal, small allocations have some
    // room past the limit: the failing run needs a little memory to unwind
    // (the texts of its errors).
    bool take(int64_t bytes) noexcept;
    // Counts `bytes` in (out when negative) whatever the limit.
    void add(int64_t bytes) noexcept { used_.fetch_add(bytes, std::memory_order_relaxed); }

private:
    const int64_t limit_;
    std::atomic<int64_t> used_{0};
    std::atomic<bool> refused_{false};
};

// Thrown by an allocation that its budget refused.
class MemoryBudgetExceeded : public std::bad_alloc {
public:
    const char* what() const noexcept override;
};

namespace detail {
// The budget of the calling thread's run and what the thread counted in
// (or out) of it since it last settled with the budget.
struct ThreadMemory {
    MemoryBudget* budget;
    int64_t pending;
};
extern thread_local ThreadMemory threadMemory;
// Settles the pending count with the budget; false when the last
// allocation, of `bytes` (0: none, the count is settled as it is), is
// refused (it is then not counted).
bool settleMemory(ThreadMemory& t, int64_t bytes) noexcept;
}  // namespace detail

// A thread settles with its budget once it counted this much in or out.
constexpr int64_t COUNT_STEP = int64_t(64) << 10;

inline MemoryBudget* currentMemoryBudget() { return detail::threadMemory.budget; }

// Counts an allocation of `bytes` on the calling thread: false when its
// budget refuses it (nothing is then counted; the caller frees the memory
// and fails).
inline bool countAllocation(size_t bytes) noexcept {
    detail::ThreadMemory& t = detail::threadMemory;
    if (__builtin_expect(t.budget == nullptr, 1)) return true;
    t.pending += static_cast<int64_t>(bytes);
    if (t.pending < COUNT_STEP) return true;
    return detail::settleMemory(t, static_cast<int64_t>(bytes));
}

inline void countRelease(size_t bytes) noexcept {
    detail::ThreadMemory& t = detail::threadMemory;
    if (__builtin_expect(t.budget == nullptr, 1)) return;
    t.pending -= static_cast<int64_t>(bytes);
    if (t.pending > -COUNT_STEP) return;
    detail::settleMemory(t, 0);
}

// Sets the calling thread's budget for its lifetime (null: none), then
// settles what the thread counted and restores the one before.
class MemoryBudgetScope {
public:
    explicit MemoryBudgetScope(MemoryBudget* budget);
    ~MemoryBudgetScope();
    MemoryBudgetScope(const MemoryBudgetScope&) = delete;
    MemoryBudgetScope& operator=(const MemoryBudgetScope&) = delete;

private:
    detail::ThreadMemory saved_;
};

}  // namespace krv
