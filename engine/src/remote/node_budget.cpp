// The memory of a node as a whole (remote/node_budget.h).
#include "remote/node_budget.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "krv/remote.h"
#include "storage/stored_cache.h"

namespace krv {
namespace remote {

const char* const NODE_MEMORY_FULL =
    "The request was stopped: the node as a whole is at its memory limit; try again later.";

namespace {

constexpr uint64_t MIB = uint64_t(1) << 20;
// Under an address-space limit, the room kept beside the counted memory for
// what the count does not see growing: new connections (a thread's stack
// of 64 MiB, and up to 64 MiB of the allocator's reserve for the thread),
// and the small allocations each thread counts in steps.
constexpr uint64_t ADDRESS_RESERVE = 256 * MIB;

// The soft limit `resource`, or 0 when there is none.
uint64_t softLimit(int resource) {
    rlimit limit{};
    if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
    return static_cast<uint64_t>(limit.rlim_cur);
}

// The process's mapped bytes and private writable bytes (with stacks), as
// the address-space and data limits count them; false when unknown.
bool mappedBytes(uint64_t& mapped, uint64_t& data) {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return false;
    unsigned long long size = 0, resident = 0, shared = 0, text = 0, lib = 0, dataPages = 0;
    const int read = std::fscanf(f, "%llu %llu %llu %llu %llu %llu", &size, &resident, &shared, &text, &lib, &dataPages);
    std::fclose(f);
    if (read != 6) return false;
    const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    mapped = size * page;
    data = dataPages * page;
    return true;
}

// The room under `cap` for counted memory, when `beside` bytes of what the
// limit counts are not counted.
uint64_t roomUnder(uint64_t cap, uint64_t beside) {
    return cap > beside + ADDRESS_RESERVE ? cap - beside - ADDRESS_RESERVE : 0;
}

}  // namespace

NodeMemory::NodeMemory(uint64_t limit) : limit_(limit), account_(limit) {
    // Shared tables, stream tables and engines outlive the requests and
    // sessions that made them: what they hold fills the node as well.
    account_.countHeld();
    // The rows of stored tables kept in memory are a cache: at most a
    // quarter of the node's memory, and given back first when the node
    // is at its limit (storage/stored_cache.h).
    if (limit > 0)
        catalog::storedcache::setLimit(std::min<int64_t>(catalog::storedcache::defaultLimit(),
                                                         static_cast<int64_t>(std::min<uint64_t>(limit / 4, INT64_MAX))));
}

bool NodeMemory::begin() {
    const int others = running_.fetch_add(1, std::memory_order_relaxed);
    // The stored rows' cache gives back what keeps a quarter of the node's
    // memory from being free for the request, before it could be refused.
    if (limit_ > 0) {
        const int64_t room = static_cast<int64_t>(std::min<uint64_t>(limit_ - limit_ / 4, INT64_MAX));
        const int64_t counted = account_.used() + heldMemory();
        if (counted > room)
            catalog::storedcache::shrinkTo(std::max<int64_t>(0, catalog::storedcache::bytes() - (counted - room)));
    }
    const uint64_t addressCap = softLimit(RLIMIT_AS), dataCap = softLimit(RLIMIT_DATA);
    uint64_t mapped = 0, data = 0;
    if ((addressCap == 0 && dataCap == 0) || !mappedBytes(mapped, data)) {
        account_.setLimit(limit_);
        return limit_ > 0;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // What is mapped beside the counted memory. A running request counts a
    // block before it maps it, so while others run the measure may fall
    // short by the blocks they are mapping: it only grows then (new threads'
    // stacks), and is taken as it is when no other request runs.
    const uint64_t counted = static_cast<uint64_t>(std::max<int64_t>(0, account_.used() + heldMemory()));
    const uint64_t besideMapped = mapped > counted ? mapped - counted : 0;
    const uint64_t besideData = data > counted ? data - counted : 0;
    besideMapped_ = others == 0 ? besideMapped : std::max(besideMapped_, besideMapped);
    besideData_ = others == 0 ? besideData : std::max(besideData_, besideData);
    uint64_t room = UINT64_MAX;
    if (addressCap > 0) room = std::min(room, roomUnder(addressCap, besideMapped_));
    if (dataCap > 0) room = std::min(room, roomUnder(dataCap, besideData_));
    if (limit_ > 0) room = std::min(room, limit_);
    // No room at all is a limit of one byte (0 would be none).
    account_.setLimit(std::max<uint64_t>(room, 1));
    return true;
}

uint64_t defaultNodeMemory() {
    // Half of the machine the node has (its control group's limit when
    // lower), in whole MiB: the other half is for what the count does not
    // see (stacks, the allocator's spare pages) and for the rest of the machine.
    return std::max<uint64_t>(defaultRequestMemory() * 32 / MIB, 64) * MIB;
}

}  // namespace remote
}  // namespace krv
