// Row numbers by key text, for the OLTP store's primary keys: one flat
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

}  // namespace oltp
}  // namespace krv
