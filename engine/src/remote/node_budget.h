// The memory of a node as a whole: one account that the budget of every
// request counts into (krv/memory_budget.h), holding what the running
// requests take and what each open session kept from its requests (its
// variables, until it closes), beside what the process holds for its users
// (shared and stream tables, stream engines' state: heldMemory()) for as
// long as they live. An allocation that would take the account
// past its limit stops its request, with NODE_MEMORY_FULL, before the
// process runs out. Under an address-space limit of the process (RLIMIT_AS,
// RLIMIT_DATA), the account's limit narrows to what the process may still
// map beside the memory it does not count (thread stacks, the allocator's
// reserves, the program), less a reserve for new connections.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "krv/memory_budget.h"

namespace krv {
namespace remote {

// The answer to a request stopped because the node as a whole had no more
// memory to give it.
extern const char* const NODE_MEMORY_FULL;

class NodeMemory {
public:
    // `limit`: bytes (0: none but the process's address-space limits).
    explicit NodeMemory(uint64_t limit);

    MemoryBudget& account() { return account_; }
    // A request starts: the account's limit narrows to the room the
    // process's address-space limits leave (cheap without them). False when
    // the node counts nothing: it has no limit, nor the process one.
    bool begin();
    // The request that began ended.
    void end() { running_.fetch_sub(1, std::memory_order_relaxed); }
    // A session closed: what it kept from its requests is no longer counted.
    void sessionEnded(int64_t kept) { account_.add(-kept); }

private:
    const uint64_t limit_;
    MemoryBudget account_;
    std::atomic<int> running_{0};
    std::mutex mutex_;
    // What the address-space limits count of the process beside the
    // counted memory, as last measured (see begin()).
    uint64_t besideMapped_ = 0, besideData_ = 0;
};

}  // namespace remote
}  // namespace krv
