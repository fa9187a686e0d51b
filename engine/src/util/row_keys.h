// The keys of rows (one value per key column), each held once, with the
// position it was added at: the index behind keyed tables and keyed stream
// tables.
//
// Keys live in flat arenas: a fixed-width column takes 8 bytes per key
// (integers and temporals as their value, floating numbers as the bits of
// their value with -0.0 read as 0.0 and every NaN as one NaN, SYMBOL values
// as their position in the index's own symbol base), and the text columns
// of a key (STRING, BLOB and the columns read as text) one record of
// length-prefixed bytes in a byte arena. No key is a heap object of its own.
// An index over a table's own rows may keep no copies at all: it compares a
// key with the row at its position instead (see Rows).
// Slots are 8 bytes (the high half of the key's hash and its position + 1),
// found by linear probing in a power-of-two array at most half full; the
// array doubles as it fills. Nulls equal nulls.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/block_cache.h"
#include "krv/symbol_base.h"
#include "krv/table.h"

namespace krv {

// A growable array of trivially copyable units in working memory (large
// blocks 2 MiB aligned, asking for huge pages: the probes of a large index
// then miss no page-table entry, and the slots asked for ahead are fetched
// rather than dropped). Grows by doubling.
template <class T>
class GrowBuffer {
public:
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    T* data() { return buf_.data(); }
    const T* data() const { return buf_.data(); }
    T& operator[](size_t i) { return buf_[i]; }
    const T& operator[](size_t i) const { return buf_[i]; }
    const T& back() const { return buf_[size_ - 1]; }
    void reserve(size_t n) {
        if (n <= capacity_) return;
        Scratch<T> grown(n);
        if (size_ > 0) std::memcpy(grown.data(), buf_.data(), size_ * sizeof(T));
        buf_ = std::move(grown);
        capacity_ = n;
    }
    void append(const T* p, size_t n) {
        if (size_ + n > capacity_) reserve(std::max(size_ + n, 2 * capacity_));
        if (n > 0) std::memcpy(buf_.data() + size_, p, n * sizeof(T));
        size_ += n;
    }
    void push(T v) { append(&v, 1); }
    // Appends within the capacity (the caller checked there is room).
    void appendInPlace(const T* p, size_t n) {
        T* d = buf_.data() + size_;
        if constexpr (sizeof(T) == 1) {
            if (n > 0) std::memcpy(d, p, n);
        } else {
            for (size_t k = 0; k < n; ++k) d[k] = p[k];
        }
        size_ += n;
    }
    // To n units, new ones `fill`.
    void resize(size_t n, T fill = T()) {
        if (n > capacity_) reserve(std::max(n, 2 * capacity_));
        for (size_t i = size_; i < n; ++i) buf_[i] = fill;
        size_ = n;
    }
    void release() {
        buf_ = Scratch<T>();
        size_ = capacity_ = 0;
    }

private:
    Scratch<T> buf_;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

class RowKeys {
public:
    // The keys of `n` rows read from the key columns, with their hashes. A
    // scratch to fill again for each batch: it keeps its memory.
    struct Batch {
        std::vector<uint64_t> words;     // size x fixed columns
        std::vector<uint64_t> textEnds;  // per key, the end of its record in `text`
        std::string text;
        std::vector<uint64_t> hashes;
    };

    RowKeys() { clear(); }
    // Keys read from columns of these types (the columns of the table).
    explicit RowKeys(const std::vector<DATA_TYPE>& types, bool copies = true) { setTypes(types, copies); }
    // The key column types; drops every key. `copies` false: the index keeps
    // no copy of a key; the key at position p is row p of the columns a Rows
    // scope gives while keys are found or added (an index over the rows of
    // a table whose key values change only by appends).
    void setTypes(const std::vector<DATA_TYPE>& types, bool copies = true);

    // While alive, an index without copies compares keys with the rows of
    // `columns` (the caller keeps them, and holds the table's lock). The
    // positions from `batchFrom` on are keys of the batch being added:
    // position p is the batch's key batchRows[p - batchFrom].
    class Rows {
    public:
        Rows(RowKeys& keys, const std::vector<ConstantSP>& columns,
             INDEX batchFrom = std::numeric_limits<INDEX>::max(), const INDEX* batchRows = nullptr)
            : keys_(keys) {
            keys.rows_ = &columns;
            keys.batchFrom_ = static_cast<size_t>(batchFrom);
            keys.batchRows_ = batchRows;
        }
        ~Rows() {
            keys_.rows_ = nullptr;
            keys_.batchFrom_ = SIZE_MAX;
            keys_.batchRows_ = nullptr;
        }
        Rows(const Rows&) = delete;
        Rows& operator=(const Rows&) = delete;

    private:
        RowKeys& keys_;
    };

    size_t size() const { return count_; }
    bool keepsCopies() const { return copies_; }
    // An index without copies takes copies of its keys from `columns`, whose
    // row p is still the key at position p, and keeps copies from then on
    // (before those rows go). On a failure it is as it was.
    void keepCopies(const std::vector<ConstantSP>& columns);
    // Becomes a copy of `other`, an index that keeps copies of its keys:
    // the same keys at the same positions, in symbol bases of its own.
    void copyFrom(const RowKeys& other);
    // Drops every key (and the symbol bases keys were read against).
    void clear();
    // Room for `n` keys in all.
    void reserve(size_t n);
    // Drops the keys added at positions `n` and after.
    void truncate(size_t n);
    // The bytes the index holds.
    size_t memoryBytes() const;

    // Reads rows [start, start + n) of `columns` (one vector per key column)
    // into `batch`. `adding`: SYMBOL texts the index's base lacks are added
    // to it (for keys about to be added); otherwise such a key is found
    // nowhere. Throws RuntimeException when a column cannot be read so.
    void read(const std::vector<ConstantSP>& columns, INDEX start, INDEX n, bool adding, Batch& batch);

    // A batch to read keys into, kept with the index (its callers hold the
    // table's lock); a large one gives its memory back on the next clear or
    // when released.
    Batch& scratch() { return scratch_; }
    void releaseScratch() { scratch_ = Batch(); }

    // The position of key i, or -1.
    INDEX find(const Batch& batch, INDEX i) const;
    // The position of key i, adding it as the next position when absent
    // (`added` tells which).
    INDEX findOrAdd(const Batch& batch, INDEX i, bool& added);
    // findOrAdd of keys 0 to n - 1 of `batch` in order, each key's slot asked
    // for ahead of its probe; then add(i, position, added) for each.
    template <class Add>
    void findOrAddAll(const Batch& batch, INDEX n, Add&& add) {
        constexpr INDEX AHEAD = 16;
        for (INDEX i = 0; i < std::min(n, AHEAD); ++i) prefetch(batch, i);
        bool added;
        for (INDEX i = 0; i < n; ++i) {
            if (i + AHEAD < n) prefetch(batch, i + AHEAD);
            const INDEX position = findOrAdd(batch, i, added);
            add(i, position, added);
        }
    }
    // Takes the next position with no key that can be found (a row whose
    // key an earlier row holds).
    void addUnreachable();

private:
    enum class Kind : unsigned char { FIXED, FLOAT, SYMBOL, VIEW, TEXT };
    // Asks for the slot of key i ahead of its probe. (Not guarded: the
    // slots are never empty, and GCC 12 drops a prefetch under a test.)
    void prefetch(const Batch& batch, INDEX i) const {
        __builtin_prefetch(&slots_[home(batch.hashes[static_cast<size_t>(i)])]);
    }

    // A key's first slot: the top bits of its hash. The slot keeps the top
    // half, so a slot can be placed again without its key, and a doubled
    // array takes the slots in nearly the order they were.
    size_t home(uint64_t hash) const { return static_cast<size_t>(hash >> shift_); }
    bool equal(const Batch& batch, INDEX i, uint32_t position) const;
    // The slot of key i, or of the empty slot where its probe ended.
    size_t probe(const Batch& batch, INDEX i, bool& found) const;
    void placeSlot(uint64_t slot);
    void rehash(size_t capacity);
    static Scratch<uint64_t> emptySlots(size_t capacity, unsigned& shift);
    // Adds key i's copy (count_ goes one on).
    void copyKey(const Batch& batch, INDEX i);
    void push(const Batch& batch, INDEX i);
    // Key i against a position of an index without copies, and the two keys
    // of one batch.
    bool equalHeld(const Batch& batch, INDEX i, uint32_t position) const;
    bool equalRow(const Batch& batch, INDEX i, INDEX row) const;
    bool sameKeys(const Batch& batch, size_t a, size_t b) const;
    [[noreturn]] static void tooMany();
    void readSymbols(size_t k, const Vector& column, INDEX start, INDEX n, bool adding, std::vector<int>& codes);

    std::vector<Kind> kinds_;
    size_t fixed_ = 0;         // fixed-width columns
    bool texts_ = false;       // whether a key has a text record
    bool copies_ = true;       // whether the arenas hold the keys
    const std::vector<ConstantSP>* rows_ = nullptr;  // without copies: the rows compared with
    size_t batchFrom_ = SIZE_MAX;
    const INDEX* batchRows_ = nullptr;
    std::vector<SymbolBaseSP> bases_;  // per SYMBOL column, the base its positions are in
    size_t count_ = 0;
    GrowBuffer<uint64_t> words_;     // count_ x fixed_
    GrowBuffer<uint64_t> textEnds_;  // count_ ends of the records in text_
    GrowBuffer<char> text_;
    Batch scratch_;
    Scratch<uint64_t> slots_;        // (hash >> 32) << 32 | position + 1; 0: empty
    unsigned shift_ = 60;            // 64 - log2(slots)
};

// Keys given as `keys` (a vector) for a key column of `type` and `scale`,
// as values of that column: a key of another numeric, decimal or temporal
// type is its value there when it has an exact one (1.50 at scale 3 for a
// DECIMAL64(2) key, a TIMESTAMP at midnight for a DATE key), as `in` and
// `where` compare them; a key with none (a digit past the scale, a time of
// day) is set in `absent` (as long as `keys`). Texts are read as they are.
ConstantSP keysInColumnType(const ConstantSP& keys, DATA_TYPE type, int scale, std::vector<char>& absent);

// The probes run once per key of every batch: inline, so that a batch's
// loop is one stretch of code around its prefetched loads. Forced: GCC 12
// left the probe a call through the PLT, and the 4M-key batch fills of
// bench_keyed_growth took about 12% longer.

__attribute__((always_inline)) inline bool RowKeys::equal(const Batch& batch, INDEX i, uint32_t position) const {
    if (!copies_) return equalHeld(batch, i, position);
    const size_t b = static_cast<size_t>(i);
    const size_t p = position;
    if (fixed_ == 1) {
        if (batch.words[b] != words_[p]) return false;
    } else if (fixed_ > 0 && std::memcmp(batch.words.data() + b * fixed_, words_.data() + p * fixed_, fixed_ * 8) != 0) {
        return false;
    }
    if (!texts_) return true;
    const uint64_t bf = b == 0 ? 0 : batch.textEnds[b - 1];
    const uint64_t pf = p == 0 ? 0 : textEnds_[p - 1];
    const uint64_t len = batch.textEnds[b] - bf;
    return len == textEnds_[p] - pf && std::memcmp(batch.text.data() + bf, text_.data() + pf, len) == 0;
}

__attribute__((always_inline)) inline size_t RowKeys::probe(const Batch& batch, INDEX i, bool& found) const {
    const uint64_t h = batch.hashes[static_cast<size_t>(i)];
    const uint64_t tag = h & 0xffffffff00000000ULL;
    const size_t mask = slots_.size() - 1;
    for (size_t at = home(h);; at = (at + 1) & mask) {
        const uint64_t s = slots_[at];
        if (s == 0 || ((s & 0xffffffff00000000ULL) == tag && equal(batch, i, static_cast<uint32_t>(s) - 1))) {
            found = s != 0;
            return at;
        }
    }
}

inline INDEX RowKeys::find(const Batch& batch, INDEX i) const {
    bool found;
    const size_t at = probe(batch, i, found);
    return found ? static_cast<INDEX>(static_cast<uint32_t>(slots_[at]) - 1) : -1;
}

__attribute__((always_inline)) inline void RowKeys::copyKey(const Batch& batch, INDEX i) {
    // Within the arenas' room (mostly), the key is copied here; push() grows them.
    const size_t b = static_cast<size_t>(i);
    const uint64_t from = !texts_ || b == 0 ? 0 : batch.textEnds[b - 1];
    const uint64_t bytes = texts_ ? batch.textEnds[b] - from : 0;
    if (words_.size() + fixed_ > words_.capacity() ||
        (texts_ && (textEnds_.size() == textEnds_.capacity() || text_.size() + bytes > text_.capacity()))) {
        push(batch, i);
        return;
    }
    words_.appendInPlace(batch.words.data() + b * fixed_, fixed_);
    if (texts_) {
        text_.appendInPlace(batch.text.data() + from, bytes);
        const uint64_t end = text_.size();
        textEnds_.appendInPlace(&end, 1);
    }
    ++count_;
}

__attribute__((always_inline)) inline INDEX RowKeys::findOrAdd(const Batch& batch, INDEX i, bool& added) {
    // Room first, so the probe's last slot is where an absent key goes.
    if (2 * (count_ + 1) > slots_.size()) reserve(std::max<size_t>(count_ + 1, 2 * count_));
    bool found;
    const size_t at = probe(batch, i, found);
    added = !found;
    if (found) return static_cast<INDEX>(static_cast<uint32_t>(slots_[at]) - 1);
    if (count_ >= static_cast<size_t>(std::numeric_limits<INDEX>::max())) tooMany();
    if (copies_) copyKey(batch, i);
    else ++count_;
    slots_[at] = (batch.hashes[static_cast<size_t>(i)] & 0xffffffff00000000ULL) | static_cast<uint64_t>(count_);
    return static_cast<INDEX>(count_ - 1);
}

}  // namespace krv
