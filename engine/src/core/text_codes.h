// Dense codes of texts (grouping, joining and counting on text keys).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/hash_mix.h"
#include "krv/interrupt.h"
#include "krv/types.h"

namespace krv {

// Texts to dense codes: open addressing over the texts' hashes. insert()
// numbers new texts in first-seen order and keeps a view of each (the
// caller keeps the texts alive, or passes stable = false to have it
// copied); find() gives -1 for a text never inserted. A doubling of a large
// table moves its slots in blocks between checks of the run's interrupt.
class TextCodes {
public:
    TextCodes() { rehash(64); }
    INDEX count() const { return static_cast<INDEX>(keys_.size()); }

    INDEX insert(std::string_view text, bool stable) { return insertHashed(text, hashOf(text), stable); }
    // The codes of texts[0, len) in codes[0, len), as insert() (or find())
    // gives them one text after the other. The texts are hashed first and
    // each text's slot is fetched from memory a few texts before it is
    // probed: on a table far larger than the caches the probes' misses
    // overlap instead of following one another (on 200k distinct texts among
    // 1M, most of the time went to waiting for slots).
    // A table that fits the caches is probed without asking ahead.
    void insertAll(const std::string_view* texts, int len, bool stable, INDEX* codes) {
        hashAll(texts, len);
        int i = 0;
        if (slots_.size() > CACHED_SLOTS) {
            for (; i + AHEAD < len; ++i) {
                __builtin_prefetch(&slots_[hashes_[static_cast<size_t>(i + AHEAD)] & mask_]);
                codes[i] = insertHashed(texts[i], hashes_[static_cast<size_t>(i)], stable);
            }
        }
        for (; i < len; ++i) codes[i] = insertHashed(texts[i], hashes_[static_cast<size_t>(i)], stable);
    }
    void findAll(const std::string_view* texts, int len, INDEX* codes) {
        hashAll(texts, len);
        for (int i = 0; i < len; ++i) {
            if (i + AHEAD < len) __builtin_prefetch(&slots_[hashes_[static_cast<size_t>(i + AHEAD)] & mask_]);
            codes[i] = findHashed(texts[i], hashes_[static_cast<size_t>(i)]);
        }
    }
    INDEX find(std::string_view text) const { return findHashed(text, hashOf(text)); }

private:
    // How many texts ahead of the probe their slots are fetched.
    static constexpr int AHEAD = 16;
    // Slots that fit the second-level cache (24 bytes each).
    static constexpr size_t CACHED_SLOTS = 8192;
    void hashAll(const std::string_view* texts, int len) {
        if (hashes_.size() < static_cast<size_t>(len)) hashes_.resize(static_cast<size_t>(len));
        for (int i = 0; i < len; ++i) hashes_[static_cast<size_t>(i)] = hashOf(texts[i]);
    }
    // The probe inline; a new text's slot filled out of line, the rarer case
    // where most texts repeat.
    INDEX insertHashed(std::string_view text, uint64_t h, bool stable) {
        size_t i = h & mask_;
        while (true) {
            const Slot& s = slots_[i];
            if (s.code < 0) return add(i, text, h, stable);
            if (s.hash == h && same(s, text)) return s.code;
            i = (i + 1) & mask_;
        }
    }
    __attribute__((noinline)) INDEX add(size_t i, std::string_view text, uint64_t h, bool stable) {
        if (!stable) {
            owned_.emplace_back(text);
            text = owned_.back();
        }
        Slot& s = slots_[i];
        s.hash = h;
        s.length = static_cast<uint32_t>(std::min<size_t>(text.size(), UINT32_MAX));
        s.head = headOf(text);
        s.code = static_cast<INDEX>(keys_.size());
        keys_.push_back(text);
        const INDEX code = s.code;
        if (keys_.size() * 2 > slots_.size()) rehash(slots_.size() * 2);
        return code;
    }
    INDEX findHashed(std::string_view text, uint64_t h) const {
        size_t i = h & mask_;
        while (true) {
            const Slot& s = slots_[i];
            if (s.code < 0) return -1;
            if (s.hash == h && same(s, text)) return s.code;
            i = (i + 1) & mask_;
        }
    }

    // A text of up to 8 bytes is compared by the slot's copy of its bytes
    // (head) and its length alone, without reading the text itself: on
    // 200k distinct short texts among 1M, the codes took a third less time.
    struct Slot {
        uint64_t hash;
        uint64_t head;    // the text's first 8 bytes, zero-padded
        uint32_t length;  // the text's length (clamped)
        INDEX code;
    };
    // The bytes are read in at most two loads and put together in a
    // register: a copy of a variable length into a word read back at once
    // stalls on the store (it cost a third of the codes of 1M short texts).
    static uint64_t headOf(std::string_view text) {
        const size_t n = text.size();
        const char* p = text.data();
        if (n >= 8) return load<uint64_t>(p);
        if (n >= 4) return load<uint32_t>(p) | (static_cast<uint64_t>(load<uint32_t>(p + n - 4)) << ((n - 4) * 8));
        // An empty text may have no storage at all: nothing is read then.
        uint64_t head = 0;
        for (size_t k = 0; k < n; ++k) head |= static_cast<uint64_t>(static_cast<unsigned char>(p[k])) << (k * 8);
        return head;
    }
    template <class U>
    static U load(const char* p) {
        U u;
        std::memcpy(&u, p, sizeof u);
        return u;
    }
    bool same(const Slot& s, std::string_view text) const {
        if (s.length != std::min<size_t>(text.size(), UINT32_MAX)) return false;
        if (text.size() <= sizeof(uint64_t)) return s.head == headOf(text);
        return keys_[s.code] == text;
    }
    // A text of up to 16 bytes by its first and last 8 (or its head) and
    // its length, mixed in registers; longer ones by the library's hash.
    static uint64_t hashOf(std::string_view text) {
        const size_t n = text.size();
        if (n > 16) return mix64(std::hash<std::string_view>()(text));
        const uint64_t first = headOf(text);
        const uint64_t last = n > 8 ? load<uint64_t>(text.data() + n - 8) : 0;
        return mix64(first ^ mix64(last ^ (static_cast<uint64_t>(n) * 0x9E3779B97F4A7C15ULL)));
    }
    void rehash(size_t size) {
        std::vector<Slot> old;
        old.swap(slots_);
        slots_.assign(size, Slot{0, 0, 0, -1});
        mask_ = size - 1;
        const BlockChecks checks;
        for (size_t from = 0, to = 0; from < old.size(); from = to) {
            to = checks.blockEnd(from, old.size(), static_cast<size_t>(INTERRUPT_BLOCK) * 4);
            for (size_t k = from; k < to; ++k) {
                const Slot& s = old[k];
                if (s.code < 0) continue;
                size_t i = s.hash & mask_;
                while (slots_[i].code >= 0) i = (i + 1) & mask_;
                slots_[i] = s;
            }
        }
    }
    std::vector<Slot> slots_;
    size_t mask_ = 0;
    std::vector<std::string_view> keys_;
    std::deque<std::string> owned_;
    std::vector<uint64_t> hashes_;  // insertAll's and findAll's hashes of a block of texts
};

}  // namespace krv
