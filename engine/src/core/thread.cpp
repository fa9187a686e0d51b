#include "krv/thread.h"

#include <atomic>

namespace krv {

namespace {
// Constant-initialised: usable from any library's static initialisation.
std::atomic<int> lastThreadId{0};
thread_local int threadId = 0;
}  // namespace

int Thread::getID() noexcept {
    int id = threadId;
    if (id == 0) threadId = id = lastThreadId.fetch_add(1, std::memory_order_relaxed) + 1;
    return id;
}

}  // namespace krv
