// The rows of stored tables kept in memory (storage/stored_cache.h).
#include "storage/stored_cache.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "krv/memory_budget.h"

namespace krv {
namespace catalog {
namespace storedcache {

namespace {

struct Entry {
    std::string key;
    TableSP rows;
    int64_t bytes;
};

struct Cache {
    std::mutex mutex;
    std::list<Entry> lru;  // most recently used first
    std::unordered_map<std::string, std::list<Entry>::iterator> index;
    std::atomic<int64_t> bytes{0};
    std::atomic<int64_t> limit{defaultLimit()};
};

Cache& cache() {
    static auto* c = new Cache();
    return *c;
}

// Set while the calling thread works on the cache: a shrink asked for then
// leaves the cache alone.
thread_local bool working = false;

class Working {
public:
    Working() { working = true; }
    ~Working() { working = false; }
};

int64_t estimate(const TableSP& rows) {
    int64_t bytes = 0;
    for (INDEX c = 0; c < rows->columns(); ++c) bytes += columnBytesEstimate(*rows->getColumn(c));
    return bytes;
}

// Takes the entry out, with the cache's lock held; its rows go to `out`,
// released once the lock is let go.
void takeOut(Cache& c, std::list<Entry>::iterator it, std::vector<TableSP>& out) {
    c.bytes.fetch_sub(it->bytes, std::memory_order_relaxed);
    changeHeldMemory(-it->bytes);
    out.push_back(std::move(it->rows));
    c.index.erase(it->key);
    c.lru.erase(it);
}

// With the lock held: entries go, least recently used first, until at most `bytes` stay.
void shrinkLocked(Cache& c, int64_t bytes, std::vector<TableSP>& out) {
    while (!c.lru.empty() && c.bytes.load(std::memory_order_relaxed) > bytes) takeOut(c, std::prev(c.lru.end()), out);
}

}  // namespace

int64_t defaultLimit() {
    // An eighth of the machine, at most 1 GiB: the rows of recent reads
    // and writes stay at hand without holding the process's memory.
    const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
    const int64_t machine = pages > 0 && page > 0 ? int64_t(pages) * page : int64_t(8) << 30;
    return std::min<int64_t>(machine / 8, int64_t(1) << 30);
}

TableSP find(const std::string& key) {
    Cache& c = cache();
    Working w;
    std::lock_guard<std::mutex> guard(c.mutex);
    auto it = c.index.find(key);
    if (it == c.index.end()) return nullptr;
    c.lru.splice(c.lru.begin(), c.lru, it->second);
    return it->second->rows;
}

void put(const std::string& key, const TableSP& rows) {
    if (!rows) return;
    const int64_t bytes = estimate(rows);
    Cache& c = cache();
    std::vector<TableSP> out;
    {
        Working w;
        std::lock_guard<std::mutex> guard(c.mutex);
        auto it = c.index.find(key);
        if (it != c.index.end()) takeOut(c, it->second, out);
        const int64_t limit = c.limit.load(std::memory_order_relaxed);
        if (bytes > limit) return;
        shrinkLocked(c, limit - bytes, out);
        c.lru.push_front(Entry{key, rows, bytes});
        c.index[key] = c.lru.begin();
        c.bytes.fetch_add(bytes, std::memory_order_relaxed);
        // From now on the rows are the cache's, counted as held.
        changeHeldMemory(bytes);
    }
}

void erase(const std::string& key) {
    Cache& c = cache();
    std::vector<TableSP> out;
    Working w;
    std::lock_guard<std::mutex> guard(c.mutex);
    auto it = c.index.find(key);
    if (it != c.index.end()) takeOut(c, it->second, out);
}

void eraseUnder(const std::string& prefix) {
    Cache& c = cache();
    std::vector<TableSP> out;
    Working w;
    std::lock_guard<std::mutex> guard(c.mutex);
    for (auto it = c.lru.begin(); it != c.lru.end();) {
        auto next = std::next(it);
        if (it->key.compare(0, prefix.size(), prefix) == 0) takeOut(c, it, out);
        it = next;
    }
}

void clear() {
    Cache& c = cache();
    {
        std::vector<TableSP> out;
        Working w;
        std::lock_guard<std::mutex> guard(c.mutex);
        shrinkLocked(c, 0, out);
    }
    ::malloc_trim(0);
}

void shrinkTo(int64_t bytes) noexcept {
    if (working) return;
    Cache& c = cache();
    if (c.bytes.load(std::memory_order_relaxed) <= bytes) return;
    std::vector<TableSP> out;
    try {
        Working w;
        std::unique_lock<std::mutex> guard(c.mutex, std::try_to_lock);
        if (!guard.owns_lock()) return;
        out.reserve(c.lru.size());
        shrinkLocked(c, bytes, out);
    } catch (...) {
        // No room for the list of what goes: what went so far goes.
    }
}

int64_t bytes() { return cache().bytes.load(std::memory_order_relaxed); }
int64_t limit() { return cache().limit.load(std::memory_order_relaxed); }

void setLimit(int64_t bytes) {
    Cache& c = cache();
    c.limit.store(std::max<int64_t>(bytes, 0), std::memory_order_relaxed);
    std::vector<TableSP> out;
    Working w;
    std::lock_guard<std::mutex> guard(c.mutex);
    shrinkLocked(c, c.limit.load(std::memory_order_relaxed), out);
}

}  // namespace storedcache
}  // namespace catalog
}  // namespace krv
