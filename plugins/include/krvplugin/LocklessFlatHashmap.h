// LocklessFlatHashmap: a hash map read without locks, written rarely.
//
// Two copies of the content, each a SwissTableImpl (Left-Right technique):
// readers register in one of two read indicators, read the copy named by
// leftRight and leave; a writer (serialised by writerMutex) changes the copy
// readers do not use, switches leftRight, waits until the readers that may
// still be on the other copy have left (switching the indicators in between)
// and repeats the change there. Readers never wait; a writer spins with the
// CPU's pause hint and yields its thread after every 1,000 rounds.
//
//   insert(key, value)     adds to both copies (a present key keeps its value)
//   erase(key) -> bool     removes from both; true when the key was present
//   find(key, out) -> bool copies the value out when present
//   getEntries(out)        appends a copy of every pair (does not clear `out`)
//
// A failing copy in the first table leaves the map unchanged; in the second,
// the write is undone so neither copy holds the key. A thread inside a read
// section must not write to the same map.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "krv/alloc.h"
#include "krv/mutex.h"
#include "krv/thread.h"
#include "krvplugin/SwissTable.h"

namespace krv {

namespace lockless {

constexpr int READER_SLOTS = 32;

// The calling thread's reader slot, fetched once per thread for all maps.
inline int readerSlot() {
    thread_local const int slot = Thread::getID() & (READER_SLOTS - 1);
    return slot;
}

// 32 reader counters, each on a 64-byte line of its own.
class ReadIndicator {
public:
    static constexpr size_t BLOCK_SIZE = READER_SLOTS * 64 + 63;

    ReadIndicator() {
        block_ = myAlloc(BLOCK_SIZE);
        std::memset(block_, 0, BLOCK_SIZE);
        char* first = static_cast<char*>(swiss::alignUp64(block_));
        for (int k = 0; k < READER_SLOTS; ++k) new (first + 64 * k) std::atomic<long long>(0);
        counters_ = first;
    }
    ReadIndicator(const ReadIndicator&) = delete;
    ReadIndicator& operator=(const ReadIndicator&) = delete;
    ~ReadIndicator() { myFree(block_); }

    std::atomic<long long>& counter(int k) const {
        return *reinterpret_cast<std::atomic<long long>*>(counters_ + 64 * k);
    }
    long long sum() const {
        long long total = 0;
        for (int k = 0; k < READER_SLOTS; ++k) total += counter(k).load(std::memory_order_seq_cst);
        return total;
    }

private:
    char* counters_ = nullptr;
    void* block_ = nullptr;
};

inline void cpuPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace lockless

template <class K, class V, class Policy = power2_hash_policy, class Hasher = murmur_hasher<K>,
          class KeyEqual = std::equal_to<K>>
class LocklessFlatHashmap {
public:
    using Table = SwissTableImpl<K, V, Hasher, KeyEqual>;

    LocklessFlatHashmap() {
        tables_[0].reset(new Table());
        tables_[0]->resize(3);
        tables_[1].reset(new Table());
        tables_[1]->resize(3);
    }
    LocklessFlatHashmap(const LocklessFlatHashmap&) = delete;
    LocklessFlatHashmap& operator=(const LocklessFlatHashmap&) = delete;
    ~LocklessFlatHashmap() {
        tables_[1].reset();
        tables_[0].reset();
    }

    void insert(const K& key, const V& value) {
        LockGuard<Mutex> guard(&writerMutex_);
        const int r = leftRight_.load();
        const int v = versionIndex_.load();
        tables_[1 - r]->insert(key, value);
        publish(r, v);
        try {
            tables_[r]->insert(key, value);
        } catch (...) {
            const int r2 = leftRight_.load();
            const int v2 = versionIndex_.load();
            tables_[1 - r2]->erase(key);
            publish(r2, v2);
            tables_[r2]->erase(key);
            throw;
        }
    }

    bool erase(const K& key) {
        LockGuard<Mutex> guard(&writerMutex_);
        const int r = leftRight_.load();
        const int v = versionIndex_.load();
        const bool removed = tables_[1 - r]->erase(key) != 0;
        publish(r, v);
        tables_[r]->erase(key);
        return removed;
    }

    bool find(const K& key, V& out) const {
        ReadSection section(*this);
        const Table& table = *tables_[section.copy()];
        const size_t slot = table.find(key);
        if (slot == Table::npos) return false;
        out = table.valueAt(slot);
        return true;
    }

    void getEntries(std::vector<std::pair<K, V>>& out) const {
        ReadSection section(*this);
        const Table& table = *tables_[section.copy()];
        for (auto it = table.begin(); it != table.end(); ++it) out.emplace_back(it.key(), it.value());
    }

    // The two indices and the readers registered in both indicators, for inspection.
    int getLeftRight() const { return leftRight_.load(); }
    int getVersionIndex() const { return versionIndex_.load(); }
    long long activeReaders() const { return readIndicatorSum(0) + readIndicatorSum(1); }
    // Readers inside a read section that registered in indicator 0 or 1.
    long long readIndicatorSum(int indicator) const { return readIndicators_[indicator].sum(); }

private:
    // Registers the calling thread for the duration of a read.
    class ReadSection {
    public:
        explicit ReadSection(const LocklessFlatHashmap& map)
            : counter_(map.readIndicators_[map.versionIndex_.load()].counter(lockless::readerSlot())) {
            counter_.fetch_add(1);
            copy_ = map.leftRight_.load();
        }
        ~ReadSection() { counter_.fetch_sub(1); }
        int copy() const { return copy_; }

    private:
        std::atomic<long long>& counter_;
        int copy_ = 0;
    };

    // Steps 3 to 6 of a write: readers move to copy 1 - r, and the writer
    // waits until none can still be on copy r.
    void publish(int r, int v) {
        leftRight_.store(1 - r);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        waitEmpty(readIndicators_[1 - v]);
        versionIndex_.store(1 - v);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        waitEmpty(readIndicators_[v]);
    }

    static void waitEmpty(const lockless::ReadIndicator& indicator) {
        for (unsigned rounds = 1; indicator.sum() != 0; ++rounds) {
            lockless::cpuPause();
            if (rounds % 1000 == 0) std::this_thread::yield();
        }
    }

    Mutex writerMutex_;
    std::unique_ptr<Table> tables_[2];
    std::atomic<int> versionIndex_{0};
    std::atomic<int> leftRight_{0};
    lockless::ReadIndicator readIndicators_[2];
};

}  // namespace krv
