// A set of 64-bit keys (distinct values of integral and floating columns).
#pragma once

#include <algorithm>
#include <cstddef>

#include "core/block_cache.h"
#include "krv/interrupt.h"

namespace krv {

// Open addressing with linear probing. `empty` marks a free slot: a key the
// caller never inserts (the bits of the column's null, which it counts
// apart). A set that fits the caches is kept at most an eighth full, so a
// key is nearly always found at its first slot; a larger one at most half
// full, in working memory that asks for huge pages, so that the slots a
// caller asks for ahead of their turn (prefetch) are fetched rather than
// dropped for want of a page-table entry. Growing a large set fills its new
// slots and moves its keys in blocks between checks of the run's
// interrupt; a set whose growth was interrupted is only fit to be dropped.
class KeySet {
public:
    explicit KeySet(unsigned long long empty) : empty_(empty) { rehash(10); }
    KeySet(const KeySet&) = delete;
    KeySet& operator=(const KeySet&) = delete;

    size_t size() const { return size_; }
    // Keys that can be inserted before the set grows.
    size_t room() const { return limit_ - size_; }
    // True when the set outgrew the caches: asking for slots ahead pays.
    bool large() const { return bits_ >= SMALL_BITS; }

    // True when `key` was not in the set yet.
    bool insert(unsigned long long key) {
        size_t h = slotOf(key);
        while (slots_[h] != empty_) {
            if (slots_[h] == key) return false;
            h = (h + 1) & mask_;
        }
        slots_[h] = key;
        if (++size_ > limit_) rehash(bits_ + 1);
        return true;
    }
    // True when `key` is in the set.
    bool contains(unsigned long long key) const {
        for (size_t h = slotOf(key); slots_[h] != empty_; h = (h + 1) & mask_)
            if (slots_[h] == key) return true;
        return false;
    }
    // Asks for the slot of `key` ahead of its insert.
    void prefetch(unsigned long long key) const { __builtin_prefetch(&slots_[slotOf(key)]); }
    // Grows the set at once to hold `count` keys.
    void reserve(size_t count) {
        int bits = bits_;
        while (count > limitOf(bits)) ++bits;
        if (bits > bits_) rehash(bits);
    }

private:
    static constexpr int SMALL_BITS = 15;  // 256 KiB of slots
    static size_t limitOf(int bits) { return (size_t(1) << bits) >> (bits < SMALL_BITS ? 3 : 1); }

    // Fibonacci hashing: the product's high bits mix all of the key's bits.
    size_t slotOf(unsigned long long key) const {
        return static_cast<size_t>((key * 0x9E3779B97F4A7C15ULL) >> shift_);
    }
    void rehash(int bits) {
        const BlockChecks checks;
        constexpr size_t BLOCK = static_cast<size_t>(INTERRUPT_BLOCK) * 4;
        Scratch<unsigned long long> old(std::move(slots_));
        const size_t slots = size_t(1) << bits;
        slots_.reset(slots);
        for (size_t from = 0, to = 0; from < slots; from = to) {
            // Fresh memory: the first writes fault its pages in.
            to = slots - from > BLOCK ? from + BLOCK : slots;
            if (from > 0) checks.check();
            std::fill(slots_.data() + from, slots_.data() + to, empty_);
        }
        mask_ = slots - 1;
        shift_ = 64 - bits;
        bits_ = bits;
        limit_ = limitOf(bits);
        constexpr size_t AHEAD = 16;
        const bool ahead = large();
        for (size_t from = 0, to = 0; from < old.size(); from = to) {
            to = checks.blockEnd(from, old.size(), BLOCK);
            for (size_t i = from; i < to; ++i) {
                if (ahead && i + AHEAD < old.size()) prefetch(old[i + AHEAD]);
                const unsigned long long key = old[i];
                if (key == empty_) continue;
                size_t h = slotOf(key);
                while (slots_[h] != empty_) h = (h + 1) & mask_;
                slots_[h] = key;
            }
        }
    }

    unsigned long long empty_;
    Scratch<unsigned long long> slots_;
    size_t mask_ = 0;
    size_t size_ = 0;
    size_t limit_ = 0;
    int shift_ = 0;
    int bits_ = 0;
};

}  // namespace krv
