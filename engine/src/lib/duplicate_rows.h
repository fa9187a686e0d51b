// Rows as 64-bit words for finding duplicates (isDuplicated): a column of
// numbers or symbols gives each row one word, equal values equal words, and
// open-addressing tables find the rows seen before, a word (WordSet) or a
// pair of words (PairCodes, the row's code so far and its next column's
// word) at a time.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/hash_mix.h"
#include "krv/type_traits.h"
#include "krv/vector.h"

namespace krv {
namespace lib {
namespace rowkeys {

// A set of 64-bit words: open addressing, linear probing, grown (doubled)
// past half full, so its size follows the distinct words, not the input.
class WordSet {
public:
    // Room for `expected` words before it grows.
    explicit WordSet(size_t expected = 0) {
        size_t cap = 1024;
        while (cap < expected * 2) cap *= 2;
        rebuild(cap);
    }
    // Adds w; true when it was new.
    bool insert(uint64_t w) {
        size_t i = mix64(w) & mask_;
        while (used_[i]) {
            if (slots_[i] == w) return false;
            i = (i + 1) & mask_;
        }
        used_[i] = 1;
        slots_[i] = w;
        if (++count_ * 2 > slots_.size()) rebuild(slots_.size() * 2);
        return true;
    }

private:
    void rebuild(size_t cap) {
        std::vector<uint64_t> oldSlots;
        std::vector<unsigned char> oldUsed;
        oldSlots.swap(slots_);
        oldUsed.swap(used_);
        slots_.assign(cap, 0);
        used_.assign(cap, 0);
        mask_ = cap - 1;
        for (size_t k = 0; k < oldSlots.size(); ++k) {
            if (!oldUsed[k]) continue;
            size_t i = mix64(oldSlots[k]) & mask_;
            while (used_[i]) i = (i + 1) & mask_;
            used_[i] = 1;
            slots_[i] = oldSlots[k];
        }
    }
    size_t mask_ = 0;
    size_t count_ = 0;
    std::vector<uint64_t> slots_;
    std::vector<unsigned char> used_;
};

// Dense codes of pairs of words, in the order they first come: open
// addressing, linear probing, grown (doubled) past half full, so its size
// follows the distinct pairs, not the rows.
class PairCodes {
public:
    PairCodes() { rebuild(1024); }
    // The code of (a, b): a new one where the pair is new.
    INDEX code(uint64_t a, uint64_t b) {
        size_t i = slotOf(a, b);
        while (slots_[i].code >= 0) {
            if (slots_[i].a == a && slots_[i].b == b) return slots_[i].code;
            i = (i + 1) & mask_;
        }
        slots_[i] = Slot{a, b, next_};
        if (static_cast<size_t>(next_ + 1) * 2 > slots_.size()) rebuild(slots_.size() * 2);
        return next_++;
    }

private:
    struct Slot {
        uint64_t a, b;
        INDEX code;
    };
    size_t slotOf(uint64_t a, uint64_t b) const { return mix64(a * 0x9E3779B97F4A7C15ULL ^ mix64(b)) & mask_; }
    void rebuild(size_t cap) {
        std::vector<Slot> old;
        old.swap(slots_);
        slots_.assign(cap, Slot{0, 0, -1});
        mask_ = cap - 1;
        for (const Slot& s : old) {
            if (s.code < 0) continue;
            size_t i = slotOf(s.a, s.b);
            while (slots_[i].code >= 0) i = (i + 1) & mask_;
            slots_[i] = s;
        }
    }
    std::vector<Slot> slots_;
    size_t mask_ = 0;
    INDEX next_ = 0;
};

// Dense codes of the rows of columns of words (columnWords), equal rows
// equal codes: each column's words coded densely (symbol ids are already
// small), the codes combined as digits of one number while the product of
// the columns' distinct counts fits 63 bits, recoded densely where it would
// not. keys[i] is row i's code; the codes lie below the value returned.
inline uint64_t rowCodes(const std::vector<std::vector<uint64_t>>& columns, const std::vector<bool>& small,
                         std::vector<uint64_t>& keys) {
    const size_t n = columns.empty() ? 0 : columns[0].size();
    keys.assign(n, 0);
    uint64_t span = 1;  // the keys lie in [0, span)
    std::vector<uint64_t> codes(n);
    for (size_t c = 0; c < columns.size(); ++c) {
        const std::vector<uint64_t>& w = columns[c];
        uint64_t distinct = 0;
        if (small[c]) {
            for (size_t i = 0; i < n; ++i) {
                codes[i] = w[i];
                distinct = w[i] + 1 > distinct ? w[i] + 1 : distinct;
            }
        } else {
            PairCodes dense;
            for (size_t i = 0; i < n; ++i) codes[i] = static_cast<uint64_t>(dense.code(0, w[i]));
            for (size_t i = 0; i < n; ++i) distinct = codes[i] + 1 > distinct ? codes[i] + 1 : distinct;
        }
        if (distinct == 0) distinct = 1;
        if (span > (uint64_t{1} << 62) / distinct) {
            // The digits would overflow: the keys so far coded densely first.
            PairCodes dense;
            for (size_t i = 0; i < n; ++i) keys[i] = static_cast<uint64_t>(dense.code(0, keys[i]));
            span = 0;
            for (size_t i = 0; i < n; ++i) span = keys[i] + 1 > span ? keys[i] + 1 : span;
            if (span == 0) span = 1;
            if (span > (uint64_t{1} << 62) / distinct) {
                // Still too many: pairs of codes, coded densely.
                PairCodes pairs;
                for (size_t i = 0; i < n; ++i) keys[i] = static_cast<uint64_t>(pairs.code(keys[i], codes[i]));
                span = 0;
                for (size_t i = 0; i < n; ++i) span = keys[i] + 1 > span ? keys[i] + 1 : span;
                continue;
            }
        }
        for (size_t i = 0; i < n; ++i) keys[i] = keys[i] * distinct + codes[i];
        span *= distinct;
    }
    return span;
}

// One word a row of a column whose values are equal exactly when their
// words are: integral and temporal values (by their integers), BOOL,
// floating values (-0 as 0, every NaN as the null) and symbols (by their
// ids into the column's own symbol base). False for any other column.
inline bool columnWords(const Vector& v, std::vector<uint64_t>& words) {
    const DATA_TYPE type = v.getType();
    const DATA_CATEGORY c = typeCategory(type);
    const INDEX n = v.size();
    if (v.isMatrix() || isArrayType(type)) return false;
    if (type == DT_SYMBOL) {
        const auto* ids = static_cast<const int*>(v.getDataArray());
        if (!ids) return false;
        words.resize(static_cast<size_t>(n));
        for (INDEX i = 0; i < n; ++i) words[i] = static_cast<uint32_t>(ids[i]);
        return true;
    }
    constexpr INDEX BLOCK = 1024;
    if (c == INTEGRAL || c == LOGICAL || c == TEMPORAL) {
        words.resize(static_cast<size_t>(n));
        long long buf[BLOCK];
        for (INDEX s = 0; s < n; s += BLOCK) {
            const int len = static_cast<int>(n - s < BLOCK ? n - s : BLOCK);
            const long long* p = v.getLongConst(s, len, buf);
            std::memcpy(&words[s], p, sizeof(long long) * len);
        }
        return true;
    }
    if (c == FLOATING) {
        words.resize(static_cast<size_t>(n));
        double buf[BLOCK];
        for (INDEX s = 0; s < n; s += BLOCK) {
            const int len = static_cast<int>(n - s < BLOCK ? n - s : BLOCK);
            const double* p = v.getDoubleConst(s, len, buf);
            for (int k = 0; k < len; ++k) {
                double d = p[k];
                if (d == 0) d = 0;
                if (d != d) d = NULL_DOUBLE;
                std::memcpy(&words[s + k], &d, 8);
            }
        }
        return true;
    }
    return false;
}

}  // namespace rowkeys
}  // namespace lib
}  // namespace krv
