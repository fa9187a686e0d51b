// The memory a run may take. A node gives each request a budget: what the
// request's threads allocate counts against it, what they free counts back,
// and an allocation that would take it past its limit fails with
// MemoryBudgetExceeded (a std::bad_alloc), so the run fails as one whose
// memory ran out, while the process and its other runs go on.
//
// A budget may count into a parent as well (a node's account of all its
// requests and sessions): an allocation must then fit both, and the run
// learns which of them refused it.
//
// The count is made by allocation hooks of the program that serves the
// node (malloc, free and the others of the C allocator, operator new and
// delete, in tervane-node, which call countAllocation and countRelease):
// what other libraries allocate (matrices of a linear algebra library, a
// parser's buffers) counts as the engine's own allocations do. A program
// without the hooks (or built with a sanitizer, whose allocator stays)
// counts the engine's own blocks of vector data and operator new's
// allocations where it has that hook.
// A thread counts into its budget in steps of up to COUNT_STEP bytes, so a
// run may pass its limit by that much per thread before it is refused.
// The blocks a thread keeps for reuse (core/block_cache.h) count as in use
// while a budget is on the thread, and go back when the budget leaves it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>

namespace krv {

class MemoryBudget {
public:
    // A limit of 0 is none. What counts here counts in `parent` as well.
    explicit MemoryBudget(uint64_t limit, MemoryBudget* parent = nullptr)
        : limit_(limit == 0 || limit > uint64_t(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(limit)),
          parent_(parent) {}
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    // 0: none.
    uint64_t limit() const {
        const int64_t limit = limit_.load(std::memory_order_relaxed);
        return limit == INT64_MAX ? 0 : static_cast<uint64_t>(limit);
    }
    // Changes the limit (0: none); what is counted already stays.
    void setLimit(uint64_t limit) noexcept {
        limit_.store(limit == 0 || limit > uint64_t(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(limit),
                     std::memory_order_relaxed);
    }
    // Bytes counted in and not out yet (negative when the run freed more
    // than it took: memory it found allocated).
    int64_t used() const { return used_.load(std::memory_order_relaxed); }
    // The most bytes counted in at once.
    int64_t peak() const { return peak_.load(std::memory_order_relaxed); }
    // True once an allocation was refused, here or by the parent.
    bool refused() const { return refused_.load(std::memory_order_relaxed); }
    // True once the parent refused an allocation that fit this budget.
    bool refusedByParent() const { return refusedByParent_.load(std::memory_order_relaxed); }

    // Counts `bytes` in, here and in the parent; false, counting nothing,
    // when that would take either past its limit (`markRefusal`: the budget
    // then remembers the refusal). After a refusal, small allocations have
    // some room past the limit: the failing run needs a little memory to
    // unwind (the texts of its errors).
    bool take(int64_t bytes, bool markRefusal = true) noexcept;
    // Counts `bytes` in (out when negative) whatever the limit, here and in
    // the parent.
    void add(int64_t bytes) noexcept {
        used_.fetch_add(bytes, std::memory_order_relaxed);
        if (parent_) parent_->add(bytes);
    }
    // From now on what the process holds for its users (heldMemory()) fills
    // this budget as well: a take must fit beside it (a node's account).
    void countHeld() noexcept { countsHeld_.store(true, std::memory_order_relaxed); }

private:
    // The parent's part of take(): `unwinding` when the child takes room
    // past a limit to unwind, which the parent grants whatever its count.
    bool takeFromChild(int64_t bytes, bool unwinding) noexcept;
    void notePeak(int64_t now) noexcept;

    std::atomic<int64_t> limit_;
    MemoryBudget* const parent_;
    std::atomic<int64_t> used_{0};
    std::atomic<int64_t> peak_{0};
    std::atomic<int64_t> refusedUsed_{0};  // the count when an allocation was last refused
    std::atomic<bool> refused_{false};
    std::atomic<bool> refusedByParent_{false};
    std::atomic<bool> countsHeld_{false};
};

// Memory the process holds for its users beyond the runs that made it:
// shared and stream tables (with the rows they keep for their subscribers)
// and the state of stream engines, each while it lives. Each holder keeps an
// estimate of its bytes, cheap to keep (from its row counts and column
// widths), and reports each change of it here; the total fills a node's
// account beside its requests and sessions (MemoryBudget::countHeld).
int64_t heldMemory() noexcept;
// A holder's estimate changed by `bytes`. The run on the calling thread
// (when a budget counts it) hands that much over: it counted the memory in
// as it allocated it, and from now on the memory is the holder's, counted
// as held until the holder lets it go, not as the run's nor its session's.
// A holder that lets memory go gives it back the same way, so that the run
// that frees it counts out only what it counted in.
void changeHeldMemory(int64_t bytes) noexcept;
// The held memory its holders let go since the last call (the estimates'
// falls, in bytes), taken: a caller that finds it large gives the freed
// pages back to the system (malloc_trim) once the holders are gone.
int64_t takeReleasedHeldMemory() noexcept;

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
// How many MemoryBudgetGrace scopes are open on the calling thread.
extern thread_local int graceDepth;
// True when an allocation on the calling thread may not be refused: inside
// a grace scope, or while an exception unwinds the stack (the destructors
// it runs may not throw, and what they allocate is what unwinding takes).
inline bool mustGrant() noexcept { return graceDepth > 0 || std::uncaught_exceptions() > 0; }
// Settles the pending count with the budget; false when the last
// allocation, of `bytes` (0: none, the count is settled as it is), is
// refused (it is then not counted; `markRefusal`: the budget remembers it).
bool settleMemory(ThreadMemory& t, int64_t bytes, bool markRefusal = true) noexcept;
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
    if (detail::mustGrant()) return detail::settleMemory(t, 0);
    return detail::settleMemory(t, static_cast<int64_t>(bytes));
}

// As countAllocation, but a refusal is not remembered by the budget: the
// caller makes room (gives back memory it keeps for reuse) and asks again
// with countAllocation.
inline bool tryCountAllocation(size_t bytes) noexcept {
    detail::ThreadMemory& t = detail::threadMemory;
    if (__builtin_expect(t.budget == nullptr, 1)) return true;
    t.pending += static_cast<int64_t>(bytes);
    if (t.pending < COUNT_STEP) return true;
    if (detail::mustGrant()) return detail::settleMemory(t, 0);
    return detail::settleMemory(t, static_cast<int64_t>(bytes), false);
}

inline void countRelease(size_t bytes) noexcept {
    detail::ThreadMemory& t = detail::threadMemory;
    if (__builtin_expect(t.budget == nullptr, 1)) return;
    t.pending -= static_cast<int64_t>(bytes);
    if (t.pending > -COUNT_STEP) return;
    detail::settleMemory(t, 0);
}

// While it lives, what the calling thread allocates is counted against its
// budget but never refused: for work that may not fail, such as freeing a
// tree through a library that allocates as it frees (a destructor may not
// throw). Unwinding an exception is granted the same way.
class MemoryBudgetGrace {
public:
    MemoryBudgetGrace() noexcept { ++detail::graceDepth; }
    ~MemoryBudgetGrace() { --detail::graceDepth; }
    MemoryBudgetGrace(const MemoryBudgetGrace&) = delete;
    MemoryBudgetGrace& operator=(const MemoryBudgetGrace&) = delete;
};

// While it lives, the calling thread grows the storage of a holder of
// memory (a shared or stream table's columns) by `bytes` of new rows: the
// run is charged those bytes (MemoryBudgetExceeded when its budget refuses
// them), and what growing the storage takes beyond them for a moment (a
// column moved into a larger block, or copied because a reader holds it,
// the old block freed right after) is counted but not refused. A growth is
// then charged what it adds, amortised, not a copy of the whole table.
class HeldGrowth {
public:
    explicit HeldGrowth(int64_t bytes);
    HeldGrowth(const HeldGrowth&) = delete;
    HeldGrowth& operator=(const HeldGrowth&) = delete;

private:
    MemoryBudgetGrace grace_;
};

namespace detail {
// Set, before main, by a program whose C allocator counts every
// allocation (engine/tools/node_memory.cpp).
extern bool allocatorCounts;
}  // namespace detail

// The counts of the engine's own blocks (vector data, the block cache's
// blocks, stream buffers), which it takes from the C allocator: as
// countAllocation, tryCountAllocation and countRelease, or nothing where
// the allocator counts them itself.
inline bool countBlock(size_t bytes) noexcept { return detail::allocatorCounts || countAllocation(bytes); }
inline bool tryCountBlock(size_t bytes) noexcept { return detail::allocatorCounts || tryCountAllocation(bytes); }
inline void releaseBlock(size_t bytes) noexcept {
    if (!detail::allocatorCounts) countRelease(bytes);
}

// Sets the calling thread's budget for its lifetime (null: none), then
// settles what the thread counted and restores the one before. The blocks
// the thread keeps for reuse are given back as a budget comes or goes, so
// that a budget counts those it kept itself, and none outlives its run.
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
