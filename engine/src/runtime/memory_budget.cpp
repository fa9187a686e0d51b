// The memory a run may take (krv/memory_budget.h).
#include "krv/memory_budget.h"

#include <algorithm>

#include "core/block_cache.h"

namespace krv {

namespace {
// Room past the limit, after a refusal, for counts of up to UNWIND_COUNT
// bytes (a thread's small allocations, settled together): the failing run's
// error texts and the like.
constexpr int64_t UNWIND_ROOM = int64_t(4) << 20;
constexpr int64_t UNWIND_COUNT = 2 * COUNT_STEP;
}  // namespace

namespace {
std::atomic<int64_t> heldBytes{0};
std::atomic<int64_t> releasedHeldBytes{0};
}  // namespace

int64_t heldMemory() noexcept { return heldBytes.load(std::memory_order_relaxed); }

int64_t takeReleasedHeldMemory() noexcept { return releasedHeldBytes.exchange(0, std::memory_order_relaxed); }

void changeHeldMemory(int64_t bytes) noexcept {
    if (bytes == 0) return;
    heldBytes.fetch_add(bytes, std::memory_order_relaxed);
    if (bytes < 0) releasedHeldBytes.fetch_add(-bytes, std::memory_order_relaxed);
    if (MemoryBudget* budget = detail::threadMemory.budget) budget->add(-bytes);
}

namespace detail {
thread_local ThreadMemory threadMemory{nullptr, 0};
bool allocatorCounts = false;

bool settleMemory(ThreadMemory& t, int64_t bytes, bool markRefusal) noexcept {
    const int64_t pending = t.pending;
    t.pending = 0;
    if (bytes == 0 || pending <= 0) {
        t.budget->add(pending);
        return true;
    }
    if (t.budget->take(pending, markRefusal)) return true;
    // Refused: the allocations before the last one were made; they count.
    t.budget->add(pending - bytes);
    return false;
}
}  // namespace detail

void MemoryBudget::notePeak(int64_t now) noexcept {
    int64_t peak = peak_.load(std::memory_order_relaxed);
    while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

bool MemoryBudget::take(int64_t bytes, bool markRefusal) noexcept {
    const int64_t now = used_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    const int64_t limit = limit_.load(std::memory_order_relaxed);
    // A small count of a run that was refused: room to unwind, past the
    // limit or past what it held when it was refused.
    const bool small = bytes <= UNWIND_COUNT && refused();
    const int64_t mark = small ? refusedUsed_.load(std::memory_order_relaxed) : 0;
    const int64_t held = countsHeld_.load(std::memory_order_relaxed) ? heldMemory() : 0;
    const bool fits = now + held <= limit || (small && now <= std::max(limit, mark) + UNWIND_ROOM);
    if (fits && (!parent_ || parent_->takeFromChild(bytes, small && now <= mark + UNWIND_ROOM))) {
        notePeak(now);
        return true;
    }
    used_.fetch_sub(bytes, std::memory_order_relaxed);
    if (markRefusal) {
        refusedUsed_.store(now - bytes, std::memory_order_relaxed);
        if (fits) refusedByParent_.store(true, std::memory_order_relaxed);
        refused_.store(true, std::memory_order_relaxed);
    }
    return false;
}

bool MemoryBudget::takeFromChild(int64_t bytes, bool unwinding) noexcept {
    const int64_t now = used_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    const int64_t held = countsHeld_.load(std::memory_order_relaxed) ? heldMemory() : 0;
    if ((unwinding || now + held <= limit_.load(std::memory_order_relaxed)) &&
        (!parent_ || parent_->takeFromChild(bytes, unwinding))) {
        notePeak(now);
        return true;
    }
    used_.fetch_sub(bytes, std::memory_order_relaxed);
    return false;
}

HeldGrowth::HeldGrowth(int64_t bytes) {
    detail::ThreadMemory& t = detail::threadMemory;
    // Inside another grace (a keyed table's append, whose rows go in by a
    // plain append): the outer growth was charged the rows already.
    if (!t.budget || bytes <= 0 || detail::graceDepth > 1) return;
    // The rows added must fit the run's budget (and the node's) beside what it holds.
    detail::settleMemory(t, 0);
    if (!t.budget->take(bytes)) throw MemoryBudgetExceeded();
    t.budget->add(-bytes);
}

const char* MemoryBudgetExceeded::what() const noexcept { return "The run needed more memory than its budget allows."; }

MemoryBudgetScope::MemoryBudgetScope(MemoryBudget* budget) : saved_(detail::threadMemory) {
    // The blocks the thread keeps were counted by the budget before (or by
    // none): they go back before another budget counts the thread.
    if (budget != saved_.budget) blockcache::clear();
    if (saved_.budget) detail::settleMemory(detail::threadMemory, 0);
    detail::threadMemory = detail::ThreadMemory{budget, 0};
}

MemoryBudgetScope::~MemoryBudgetScope() {
    if (detail::threadMemory.budget) {
        // What the run kept for reuse on this thread goes back with it.
        if (detail::threadMemory.budget != saved_.budget) blockcache::clear();
        detail::settleMemory(detail::threadMemory, 0);
    }
    detail::threadMemory = detail::ThreadMemory{saved_.budget, 0};
}

}  // namespace krv
