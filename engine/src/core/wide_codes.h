// Dense codes of 128-bit keys (grouping and joining on DECIMAL128 keys and
// on decimal keys of mixed width or scale, by their exact unscaled values).
#pragma once

#include <cstdint>
#include <vector>

#include "core/hash_mix.h"
#include "krv/types.h"

namespace krv {

// 128-bit keys to dense codes, as LongCodes does for 64-bit keys: open
// addressing with linear probing, grown at half load. insert() numbers new
// keys in first-seen order; find() gives -1 for a key never inserted.
class WideCodes {
public:
    WideCodes() { rehash(64); }
    INDEX count() const { return count_; }

    INDEX insert(int128 key) {
        size_t h = hashOf(key) & mask_;
        while (true) {
            Slot& s = slots_[h];
            if (s.code < 0) {
                s.key = key;
                s.code = count_++;
                const INDEX code = s.code;
                if (static_cast<size_t>(count_) * 2 > slots_.size()) rehash(slots_.size() * 2);
                return code;
            }
            if (s.key == key) return s.code;
            h = (h + 1) & mask_;
        }
    }
    INDEX find(int128 key) const {
        size_t h = hashOf(key) & mask_;
        while (true) {
            const Slot& s = slots_[h];
            if (s.code < 0) return -1;
            if (s.key == key) return s.code;
            h = (h + 1) & mask_;
        }
    }

private:
    struct Slot {
        int128 key;
        INDEX code;
    };
    static size_t hashOf(int128 key) {
        const auto u = static_cast<unsigned __int128>(key);
        return static_cast<size_t>(mix64(static_cast<uint64_t>(u) ^ mix64(static_cast<uint64_t>(u >> 64))));
    }
    void rehash(size_t size) {
        std::vector<Slot> old;
        old.swap(slots_);
        slots_.assign(size, Slot{0, -1});
        mask_ = size - 1;
        for (const Slot& s : old) {
            if (s.code < 0) continue;
            size_t h = hashOf(s.key) & mask_;
            while (slots_[h].code >= 0) h = (h + 1) & mask_;
            slots_[h] = s;
        }
    }
    std::vector<Slot> slots_;
    size_t mask_ = 0;
    INDEX count_ = 0;
};

}  // namespace krv
