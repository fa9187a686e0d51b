// Row numbers by key, for the OLTP store's primary keys: flat
// open-addressing table, so adding a key whose text fits a string's inline
// storage allocates nothing. Keys are only added (rows are never deleted);
// the map is cleared whole.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "krv/types.h"

namespace krv {
namespace oltp {

class KeyMap {
public:
    // The row of `key`, or -1.
    INDEX find(const std::string& key) const {
        if (slots_.empty()) return -1;
        const uint64_t h = hashOf(key);
        for (size_t i = h & mask_;; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.row < 0) return -1;
            if (s.hash == h && s.key == key) return s.row;
        }
    }
    bool contains(const std::string& key) const { return find(key) >= 0; }
    // Adds key -> row; false, adding nothing, when the key is there.
    bool insert(const std::string& key, INDEX row) {
        if ((size_ + 1) * 4 > slots_.size() * 3) grow();
        const uint64_t h = hashOf(key);
        for (size_t i = h & mask_;; i = (i + 1) & mask_) {
            Slot& s = slots_[i];
            if (s.row < 0) {
                s.hash = h;
                s.key = key;
                s.row = row;
                ++size_;
                return true;
            }
            if (s.hash == h && s.key == key) return false;
        }
    }
    // Room for `n` keys without growing.
    void reserve(size_t n) {
        while (n * 4 > slots_.size() * 3) grow();
    }
    size_t size() const { return size_; }
    void clear() {
        slots_.clear();
        size_ = 0;
        mask_ = 0;
    }
    // Calls fn(key, row) for every key, in no particular order.
    template <class Fn>
    void forEach(Fn&& fn) const {
        for (const Slot& s : slots_)
            if (s.row >= 0) fn(s.key, s.row);
    }

private:
    struct Slot {
        uint64_t hash = 0;
        std::string key;
        INDEX row = -1;
    };

    static uint64_t hashOf(const std::string& key) {
        uint64_t h = std::hash<std::string>()(key);
        return h ^ (h >> 29);  // spread high bits into the slot mask
    }
    void grow() {
        std::vector<Slot> old;
        old.swap(slots_);
        const size_t capacity = old.empty() ? 16 : old.size() * 2;
        slots_.resize(capacity);
        mask_ = capacity - 1;
        for (Slot& s : old) {
            if (s.row < 0) continue;
            for (size_t i = s.hash & mask_;; i = (i + 1) & mask_) {
                if (slots_[i].row < 0) {
                    slots_[i] = std::move(s);
                    break;
                }
            }
        }
    }

    std::vector<Slot> slots_;
    size_t size_ = 0;
    size_t mask_ = 0;
};

// Row numbers by one integral key (a LOGICAL, INTEGRAL or TEMPORAL cell read
// as a long long), in 16-byte slots. Keys go to groups of eight slots spread
// by a mixed hash, and within a group by their low bits, so consecutive keys
// share cache lines while any pattern of keys still spreads.
class IntKeyMap {
public:
    INDEX find(long long key) const {
        if (slots_.empty()) return -1;
        for (size_t i = slotOf(key) & mask_;; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.row < 0) return -1;
            if (s.key == key) return s.row;
        }
    }
    bool insert(long long key, INDEX row) {
        if ((size_ + 1) * 4 > slots_.size() * 3) grow();
        for (size_t i = slotOf(key) & mask_;; i = (i + 1) & mask_) {
            Slot& s = slots_[i];
            if (s.row < 0) {
                s.key = key;
                s.row = row;
                ++size_;
                return true;
            }
            if (s.key == key) return false;
        }
    }
    void reserve(size_t n) {
        while (n * 4 > slots_.size() * 3) grow();
    }
    size_t size() const { return size_; }
    void clear() {
        slots_.clear();
        size_ = 0;
        mask_ = 0;
    }
    template <class Fn>
    void forEach(Fn&& fn) const {
        for (const Slot& s : slots_)
            if (s.row >= 0) fn(s.key, s.row);
    }

private:
    struct Slot {
        long long key = 0;
        INDEX row = -1;
    };

    static uint64_t slotOf(long long key) {
        uint64_t x = static_cast<uint64_t>(key);
        uint64_t g = x >> 3;
        g ^= g >> 33;
        g *= 0xff51afd7ed558ccdULL;
        g ^= g >> 33;
        g *= 0xc4ceb9fe1a85ec53ULL;
        g ^= g >> 33;
        return (g << 3) | (x & 7);
    }
    void grow() {
        std::vector<Slot> old;
        old.swap(slots_);
        const size_t capacity = old.empty() ? 16 : old.size() * 2;
        slots_.resize(capacity);
        mask_ = capacity - 1;
        for (const Slot& s : old) {
            if (s.row < 0) continue;
            for (size_t i = slotOf(s.key) & mask_;; i = (i + 1) & mask_) {
                if (slots_[i].row < 0) {
                    slots_[i] = s;
                    break;
                }
            }
        }
    }

    std::vector<Slot> slots_;
    size_t size_ = 0;
    size_t mask_ = 0;
};

// A key of a row: its value for an integral single-column key, else its text.
struct RowKey {
    long long value = 0;
    std::string text;
};

// The primary key index: by value for one integral column, else by key text.
class PrimaryIndex {
public:
    void setIntegral(bool integral) { integral_ = integral; }
    bool integral() const { return integral_; }
    INDEX find(const RowKey& key) const { return integral_ ? ints_.find(key.value) : texts_.find(key.text); }
    bool contains(const RowKey& key) const { return find(key) >= 0; }
    bool insert(const RowKey& key, INDEX row) {
        return integral_ ? ints_.insert(key.value, row) : texts_.insert(key.text, row);
    }
    void reserve(size_t n) { integral_ ? ints_.reserve(n) : texts_.reserve(n); }
    size_t size() const { return integral_ ? ints_.size() : texts_.size(); }
    void clear() {
        ints_.clear();
        texts_.clear();
    }
    // Adds every key of `other` (of the same kind), its rows moved by `offset`.
    void insertAll(const PrimaryIndex& other, INDEX offset) {
        if (integral_) {
            other.ints_.forEach([&](long long k, INDEX r) { ints_.insert(k, r + offset); });
        } else {
            other.texts_.forEach([&](const std::string& k, INDEX r) { texts_.insert(k, r + offset); });
        }
    }

private:
    bool integral_ = false;
    IntKeyMap ints_;
    KeyMap texts_;
};

}  // namespace oltp
}  // namespace krv
