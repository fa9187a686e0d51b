// The memory a run may take (krv/memory_budget.h).
#include "krv/memory_budget.h"

namespace krv {

namespace {
// Room past the limit, after a refusal, for counts of up to UNWIND_COUNT
// bytes (a thread's small allocations, settled together): the failing run's
// error texts and the like.
constexpr int64_t UNWIND_ROOM = int64_t(4) << 20;
constexpr int64_t UNWIND_COUNT = 2 * COUNT_STEP;
}  // namespace

namespace detail {
thread_local ThreadMemory threadMemory{nullptr, 0};

bool settleMemory(ThreadMemory& t, int64_t bytes) noexcept {
    const int64_t pending = t.pending;
    t.pending = 0;
    if (bytes == 0 || pending <= 0) {
        t.budget->add(pending);
        return true;
    }
    if (t.budget->take(pending)) return true;
    // Refused: the allocations before the last one were made; they count.
    t.budget->add(pending - bytes);
    return false;
}
}  // namespace detail

bool MemoryBudget::take(int64_t bytes) noexcept {
    const int64_t now = used_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    if (now <= limit_) return true;
    if (refused() && bytes <= UNWIND_COUNT && now <= limit_ + UNWIND_ROOM) return true;
    used_.fetch_sub(bytes, std::memory_order_relaxed);
    refused_.store(true, std::memory_order_relaxed);
    return false;
}

const char* MemoryBudgetExceeded::what() const noexcept { return "The run needed more memory than its budget allows."; }

MemoryBudgetScope::MemoryBudgetScope(MemoryBudget* budget) : saved_(detail::threadMemory) {
    if (saved_.budget) detail::settleMemory(detail::threadMemory, 0);
    detail::threadMemory = detail::ThreadMemory{budget, 0};
}

MemoryBudgetScope::~MemoryBudgetScope() {
    if (detail::threadMemory.budget) detail::settleMemory(detail::threadMemory, 0);
    detail::threadMemory = detail::ThreadMemory{saved_.budget, 0};
}

}  // namespace krv
