// SwissTableImpl: a single-threaded open-addressing hash table of 64-bit keys.
//
// One control byte per slot (0x00..0x7F full with the key's 7-bit tag, 0x80
// empty, 0xFE deleted, 0xFF the end sentinel after the last slot) and one
// slot holding a key and its value side by side; control bytes are probed
// eight bytes at a time with word arithmetic. Capacities are 2^k - 1 and
// double as position masks; a table grows 3 -> 7 -> 15 -> ... and never
// shrinks. At most the growth limit (6 for 7 slots, else c - c/8) of slots are
// filled from empty before the table is rebuilt: grown when more than half of
// the limit is live, else purged of tombstones in place.
//
//   insert(key, value)  0 added, 2 already present (nothing changes)
//   erase(key)          1 removed, 0 absent
//   find(key)           the slot of the key, or npos
//   iteration           full slots in increasing slot order
//
// The hash is 32-bit MurmurHash2 (seed 0) over the upper then the lower half
// of the key; its low 7 bits are the tag, the rest the probe seed, mixed with
// the control array's address. Lack of memory (or a failing value copy) in a
// rebuild leaves the table as it was; a failing copy in insert leaves the key
// unstored. No locking: writes must not overlap any other use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <utility>

#include "krv/alloc.h"

namespace krv {

// Capacities of the form 2^k - 1, positions masked by the capacity.
struct power2_hash_policy {};

template <class K> struct murmur_hasher;

template <> struct murmur_hasher<long long> {
    size_t operator()(long long key) const noexcept {
        const uint32_t m = 0x5BD1E995u;
        uint32_t h = 0u ^ 8u;
        auto mix = [&](uint32_t b) {
            b *= m;
            b ^= b >> 24;
            b *= m;
            h *= m;
            h ^= b;
        };
        const uint64_t k = static_cast<uint64_t>(key);
        mix(static_cast<uint32_t>(k >> 32));
        mix(static_cast<uint32_t>(k));
        h ^= h >> 13;
        h *= m;
        h ^= h >> 15;
        return static_cast<size_t>(h);
    }
};

namespace swiss {

constexpr signed char CTRL_EMPTY = static_cast<signed char>(0x80);
constexpr signed char CTRL_DELETED = static_cast<signed char>(0xFE);
constexpr signed char CTRL_SENTINEL = static_cast<signed char>(0xFF);
constexpr uint64_t LSBS = 0x0101010101010101ull;
constexpr uint64_t MSBS = 0x8080808080808080ull;

// The control array of a table without storage: the sentinel, then empties.
inline const signed char* emptyGroup() {
    alignas(16) static const signed char empty_group[16] = {
        CTRL_SENTINEL, CTRL_EMPTY, CTRL_EMPTY, CTRL_EMPTY, CTRL_EMPTY, CTRL_EMPTY, CTRL_EMPTY, CTRL_EMPTY,
        CTRL_EMPTY,    CTRL_EMPTY, CTRL_EMPTY, CTRL_EMPTY, CTRL_EMPTY, CTRL_EMPTY, CTRL_EMPTY, CTRL_EMPTY};
    return empty_group;
}

inline uint64_t loadGroup(const signed char* p) {
    uint64_t g;
    std::memcpy(&g, p, 8);
    return g;
}
inline uint64_t matchTag(uint64_t group, uint8_t tag) {
    const uint64_t x = group ^ (LSBS * tag);
    return (x - LSBS) & ~x & MSBS;
}
inline uint64_t matchEmpty(uint64_t group) { return group & (~group << 6) & MSBS; }
inline uint64_t matchEmptyOrDeleted(uint64_t group) { return group & (~group << 7) & MSBS; }
inline size_t lowestByte(uint64_t mask) { return static_cast<size_t>(__builtin_ctzll(mask)) >> 3; }

inline size_t growthLimit(size_t capacity) { return capacity == 7 ? 6 : capacity - capacity / 8; }

// First probe position of a hash in a control array of capacity c.
inline size_t probeStart(const signed char* ctrl, size_t hash, size_t capacity) {
    return ((hash >> 7) ^ (reinterpret_cast<uintptr_t>(ctrl) >> 12)) & capacity;
}

inline void* alignUp64(void* block) {
    return reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(block) + 63) & ~static_cast<uintptr_t>(63));
}

}  // namespace swiss

// The first empty or deleted slot on the probe sequence of `hash`, and the
// probe length (0 in the first group read, 8 in the second, ...).
inline std::pair<size_t, size_t> find_first_non_full(const signed char* ctrl, size_t hash, size_t capacity) {
    size_t offset = swiss::probeStart(ctrl, hash, capacity);
    size_t index = 0;
    while (true) {
        uint64_t mask = swiss::matchEmptyOrDeleted(swiss::loadGroup(ctrl + offset));
        if (mask) return {(offset + swiss::lowestByte(mask)) & capacity, index};
        index += 8;
        offset = (offset + index) & capacity;
    }
}

template <class K, class V, class Hasher = murmur_hasher<K>, class KeyEqual = std::equal_to<K>>
class SwissTableImpl {
    // A key and the storage of its value side by side, so a lookup that hits
    // and an insert touch one slot line besides the control bytes.
    struct Slot {
        K key;
        alignas(V) unsigned char storage[sizeof(V)];
        V& value() { return *reinterpret_cast<V*>(storage); }
        const V& value() const { return *reinterpret_cast<const V*>(storage); }
    };

public:
    static constexpr size_t npos = static_cast<size_t>(-1);

    SwissTableImpl() : ctrl_(const_cast<signed char*>(swiss::emptyGroup())) {}
    SwissTableImpl(const SwissTableImpl&) = delete;
    SwissTableImpl& operator=(const SwissTableImpl&) = delete;
    ~SwissTableImpl() {
        if (capacity_ == 0) return;
        for (size_t i = 0; i < capacity_; ++i) {
            if (isFull(ctrl_[i])) {
                setCtrl(i, swiss::CTRL_EMPTY);
                slots_[i].value().~V();
            }
        }
        size_ = 0;
        freeBlocks(ctrlBlock_, slotBlock_);
    }

    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    int growthLeft() const { return growthLeft_; }
    signed char ctrlByte(size_t index) const { return ctrl_[index]; }
    const signed char* controlBytes() const { return ctrl_; }

    // The slot holding `key`, or npos.
    size_t find(const K& key) const {
        size_t firstFree;
        return findWithHash<false>(key, hasher_(key), firstFree);
    }
    const K& keyAt(size_t slot) const { return slots_[slot].key; }
    const V& valueAt(size_t slot) const { return slots_[slot].value(); }

    int insert(const K& key, const V& value) {
        const size_t hash = hasher_(key);
        // The lookup's probe passes the first empty or deleted slot of the
        // sequence before it stops at a group with an empty byte.
        size_t target;
        if (findWithHash<true>(key, hash, target) != npos) return 2;
        if (growthLeft_ == 0 && ctrl_[target] != swiss::CTRL_DELETED) {
            if (capacity_ == 0) resize(1);
            else if (size_ > swiss::growthLimit(capacity_) / 2) resize(2 * capacity_ + 1);
            else drop_deletes_without_resize();
            target = find_first_non_full(ctrl_, hash, capacity_).first;
        }
        slots_[target].key = key;
        new (slots_[target].storage) V(value);
        ++size_;
        if (ctrl_[target] == swiss::CTRL_EMPTY) --growthLeft_;
        setCtrl(target, tagOf(hash));
        return 0;
    }

    int erase(const K& key) {
        const size_t i = find(key);
        if (i == npos) return 0;
        slots_[i].value().~V();
        --size_;
        const uint64_t after = swiss::matchEmpty(swiss::loadGroup(ctrl_ + i));
        const uint64_t before = swiss::matchEmpty(swiss::loadGroup(ctrl_ + ((i - 8) & capacity_)));
        if (after && before &&
            static_cast<size_t>(__builtin_ctzll(after)) / 8 + static_cast<size_t>(__builtin_clzll(before)) / 8 < 8) {
            setCtrl(i, swiss::CTRL_EMPTY);
            ++growthLeft_;
        } else {
            setCtrl(i, swiss::CTRL_DELETED);
        }
        return 1;
    }

    // Rebuilds the table at `newCapacity` (2^k - 1, at least the size).
    void resize(size_t newCapacity) {
        signed char* oldCtrl = ctrl_;
        Slot* oldSlots = slots_;
        void *oldCtrlBlock = ctrlBlock_, *oldSlotBlock = slotBlock_;
        const size_t oldCapacity = capacity_;
        const int oldGrowthLeft = growthLeft_;

        Arrays fresh = allocateArrays(newCapacity);
        std::memset(fresh.ctrl, static_cast<unsigned char>(swiss::CTRL_EMPTY), newCapacity + 8);
        fresh.ctrl[newCapacity] = swiss::CTRL_SENTINEL;
        capacity_ = newCapacity;
        ctrl_ = fresh.ctrl;
        slots_ = fresh.slots;
        if (oldCapacity != 0) {
            for (size_t i = 0; i < oldCapacity; ++i) {
                if (!isFull(oldCtrl[i])) continue;
                const size_t hash = hasher_(oldSlots[i].key);
                const size_t t = find_first_non_full(ctrl_, hash, capacity_).first;
                slots_[t].key = oldSlots[i].key;
                try {
                    new (slots_[t].storage) V(oldSlots[i].value());
                } catch (...) {
                    destroyFull(ctrl_, slots_, capacity_);
                    freeBlocks(fresh.ctrlBlock, fresh.slotBlock);
                    ctrl_ = oldCtrl;
                    slots_ = oldSlots;
                    capacity_ = oldCapacity;
                    growthLeft_ = oldGrowthLeft;
                    throw;
                }
                setCtrl(t, tagOf(hash));
            }
            destroyFull(oldCtrl, oldSlots, oldCapacity);
            freeBlocks(oldCtrlBlock, oldSlotBlock);
        }
        ctrlBlock_ = fresh.ctrlBlock;
        slotBlock_ = fresh.slotBlock;
        growthLeft_ = static_cast<int>(swiss::growthLimit(capacity_) - size_);
        endPosition_ = static_cast<int>(capacity_);
    }

    // Rehashes in place so that no tombstone remains; the capacity is kept.
    void drop_deletes_without_resize() {
        const size_t c = capacity_;
        Arrays backup = allocateArrays(c);
        std::memcpy(backup.ctrl, ctrl_, c + 8);
        size_t copied = 0;
        try {
            for (; copied < c; ++copied) {
                if (!isFull(ctrl_[copied])) continue;
                backup.slots[copied].key = slots_[copied].key;
                new (backup.slots[copied].storage) V(slots_[copied].value());
            }
        } catch (...) {
            for (size_t i = 0; i < copied; ++i)
                if (isFull(backup.ctrl[i])) backup.slots[i].value().~V();
            freeBlocks(backup.ctrlBlock, backup.slotBlock);
            throw;
        }

        for (size_t i = 0; i < c + 1; i += 8) {
            uint64_t word = swiss::loadGroup(ctrl_ + i);
            const uint64_t x = word & swiss::MSBS;
            word = (~x + (x >> 7)) & ~swiss::LSBS;
            std::memcpy(ctrl_ + i, &word, 8);
        }
        std::memcpy(ctrl_ + c + 1, ctrl_, 7);
        ctrl_[c] = swiss::CTRL_SENTINEL;

        for (size_t i = 0; i < c; ++i) {
            if (ctrl_[i] != swiss::CTRL_DELETED) continue;
            const size_t hash = hasher_(slots_[i].key);
            const size_t p0 = swiss::probeStart(ctrl_, hash, c);
            const size_t t = find_first_non_full(ctrl_, hash, c).first;
            if (((t - p0) & c) / 8 == ((i - p0) & c) / 8) {
                setCtrl(i, tagOf(hash));
                continue;
            }
            if (ctrl_[t] == swiss::CTRL_EMPTY) {
                slots_[t].key = slots_[i].key;
                try {
                    new (slots_[t].storage) V(slots_[i].value());
                } catch (...) {
                    // Back to the state before the call: the working slots go,
                    // the control bytes and slots of the backup return.
                    for (size_t j = 0; j < c; ++j)
                        if (isFull(ctrl_[j]) || ctrl_[j] == swiss::CTRL_DELETED) slots_[j].value().~V();
                    myFree(slotBlock_);
                    std::memcpy(ctrl_, backup.ctrl, c + 8);
                    myFree(backup.ctrlBlock);
                    slots_ = backup.slots;
                    slotBlock_ = backup.slotBlock;
                    throw;
                }
                setCtrl(t, tagOf(hash));
                slots_[i].value().~V();
                setCtrl(i, swiss::CTRL_EMPTY);
            } else {
                std::swap(slots_[i].key, slots_[t].key);
                std::swap(slots_[i].value(), slots_[t].value());
                setCtrl(t, tagOf(hash));
                --i;
            }
        }

        destroyFull(backup.ctrl, backup.slots, c);
        freeBlocks(backup.ctrlBlock, backup.slotBlock);
        growthLeft_ = static_cast<int>(swiss::growthLimit(c) - size_);
    }

    // ---- iteration over full slots in slot order ----------------------------------
    class const_iterator {
    public:
        const_iterator(const SwissTableImpl* table, size_t slot) : table_(table), slot_(slot) {}
        const K& key() const { return table_->slots_[slot_].key; }
        const V& value() const { return table_->slots_[slot_].value(); }
        size_t slot() const { return slot_; }
        const_iterator& operator++() {
            slot_ = table_->nextFull(slot_ + 1);
            return *this;
        }
        bool operator==(const const_iterator& o) const { return slot_ == o.slot_; }
        bool operator!=(const const_iterator& o) const { return slot_ != o.slot_; }

    private:
        const SwissTableImpl* table_;
        size_t slot_;
    };
    const_iterator begin() const { return const_iterator(this, nextFull(0)); }
    const_iterator end() const { return const_iterator(this, static_cast<size_t>(endPosition_)); }

private:
    struct Arrays {
        void *ctrlBlock = nullptr, *slotBlock = nullptr;
        signed char* ctrl = nullptr;
        Slot* slots = nullptr;
    };

    static bool isFull(signed char b) { return b >= 0; }
    static signed char tagOf(size_t hash) { return static_cast<signed char>(hash & 0x7F); }

    // Writes the byte of slot i and its copy.
    void setCtrl(size_t i, signed char b) {
        ctrl_[i] = b;
        ctrl_[((i - 7) & capacity_) + (capacity_ & 7)] = b;
    }

    size_t nextFull(size_t slot) const {
        while (slot < capacity_ && !isFull(ctrl_[slot])) ++slot;
        return slot < capacity_ ? slot : static_cast<size_t>(endPosition_);
    }

    // The slot of `key` or npos; with WANT_FREE, `firstFree` receives the
    // first empty or deleted slot of the probe sequence (meaningful when absent).
    template <bool WANT_FREE>
    size_t findWithHash(const K& key, size_t hash, size_t& firstFree) const {
        // A table without storage probes the shared empty group, where no tag
        // matches and the first group read has an empty byte.
        firstFree = 0;
        const uint8_t tag = static_cast<uint8_t>(hash & 0x7F);
        size_t offset = swiss::probeStart(ctrl_, hash, capacity_);
        size_t index = 0;
        bool haveFree = false;
        while (true) {
            const uint64_t group = swiss::loadGroup(ctrl_ + offset);
            for (uint64_t hits = swiss::matchTag(group, tag); hits; hits &= hits - 1) {
                const size_t slot = (offset + swiss::lowestByte(hits)) & capacity_;
                if (__builtin_expect(equal_(slots_[slot].key, key), 1)) return slot;
            }
            if (WANT_FREE && !haveFree) {
                const uint64_t free = swiss::matchEmptyOrDeleted(group);
                if (free) {
                    firstFree = (offset + swiss::lowestByte(free)) & capacity_;
                    haveFree = true;
                }
            }
            if (swiss::matchEmpty(group)) return npos;
            index += 8;
            offset = (offset + index) & capacity_;
        }
    }

    static Arrays allocateArrays(size_t capacity) {
        Arrays a;
        try {
            a.ctrlBlock = myAlloc(capacity + 71);
            a.slotBlock = myAlloc((capacity + 8) * sizeof(Slot) + 63);
        } catch (...) {
            freeBlocks(a.ctrlBlock, a.slotBlock);
            throw;
        }
        a.ctrl = static_cast<signed char*>(swiss::alignUp64(a.ctrlBlock));
        a.slots = static_cast<Slot*>(swiss::alignUp64(a.slotBlock));
        return a;
    }
    static void freeBlocks(void* ctrlBlock, void* slotBlock) noexcept {
        myFree(ctrlBlock);
        myFree(slotBlock);
    }
    static void destroyFull(const signed char* ctrl, Slot* slots, size_t capacity) noexcept {
        for (size_t i = 0; i < capacity; ++i)
            if (isFull(ctrl[i])) slots[i].value().~V();
    }

    int endPosition_ = 0;
    void* ctrlBlock_ = nullptr;
    void* slotBlock_ = nullptr;
    signed char* ctrl_;
    Slot* slots_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
    int growthLeft_ = 0;
    Hasher hasher_;
    KeyEqual equal_;
};

}  // namespace krv
