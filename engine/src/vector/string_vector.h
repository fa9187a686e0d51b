// StringVector: STRING and BLOB vectors.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "krv/text_bytes.h"
#include "krv/text_vectors.h"
#include "vector/fast_vector_base.h"

namespace krv {
namespace vecimpl {

// STRING and BLOB: exact bytes per element (BLOB keeps NUL bytes); "" is null.
//
// The texts live in one byte arena as records of a length, the bytes and a
// NUL (so zero-terminated readers can point straight at them); the length
// takes one byte below 255, else a 255 and 32 bits. Each element is the
// offset of its record, 0 for the null (no record), held in 32 bits while
// the arena fits them and in 64 bits from its first growth past that on: a
// short text costs its bytes and 6 more. A change writes a new record and
// repoints the element; the arena is compacted when its dead records
// outweigh the live ones. Nothing is allocated per element.
//
// Readers of std::string objects (the KalvString** window) get them from a
// per-vector cache filled on demand (under a lock, so concurrent readers are
// safe): its objects stay where they are until the vector grows past the
// largest size read so far, and an element's object is refreshed when it is
// asked for again after a change.
class StringVector : public Vector {
public:
    StringVector(bool blob, INDEX size, INDEX capacity);
    ~StringVector() override;

    INDEX size() const override { return offsets_.size(); }
    INDEX capacity() const override { return offsets_.capacity(); }
    bool reserve(INDEX capacity) override;
    bool resize(INDEX size) override;
    void clear() override;
    ConstantSP getInstance(INDEX capacity) const override;

    bool isNull(INDEX index) const override;
    void setNull(INDEX index) override;
    bool hasNull(INDEX start, INDEX length) const override;
    bool hasNull() const override;
    ConstantSP get(INDEX index) const override;
    std::string getString(INDEX index) const override;
    bool set(INDEX index, const ConstantSP& value) override;
    void setString(INDEX index, const std::string& v) override;

    bool append(const ConstantSP& value) override;
    bool append(const ConstantSP& value, INDEX start, INDEX length) override;
    bool appendString(const std::string* buf, int len) override;
    bool appendString(const char** buf, int len) override;
    bool appendString(const std::string_view* texts, int n) override;
    bool getString(INDEX start, int len, std::string* buf) const override;
    bool getStringView(INDEX start, int len, std::string_view* buf) const override;
    char** getStringConst(INDEX start, int len, char** buf) const override;
    KalvString** getStringConst(INDEX start, int len, KalvString** buf) const override;
    bool setString(INDEX start, int len, const std::string* buf) override;
    void fill(INDEX start, INDEX length, const ConstantSP& value) override;
    ConstantSP getSubVector(INDEX start, INDEX length) const override;
    INDEX find(INDEX start, INDEX length, const ConstantSP& target) const override;
    void findEach(const Vector& targets, INDEX* out) const override;

    // Appends n texts stored as the marshal format stores them (a 32-bit
    // little-endian length, then the bytes) from [p, p+avail); `used` gets
    // the bytes taken. False, with nothing appended, when the bytes end
    // inside a text.
    bool appendLengthPrefixed(const char* p, size_t avail, int n, size_t& used);

    // Appends n texts read through `views` in parts, on the worker pool for
    // large n (krv::appendTexts in krv/text_vectors.h).
    void appendInParts(INDEX n, const std::function<void(INDEX, int, std::string_view*)>& views);

    // krv::readTexts and krv::textBytesBound (krv/text_vectors.h).
    INDEX readTexts(INDEX first, INDEX count, int64_t* offsets, TextRun& run) const;
    size_t liveRecordBytes() const { return arena_ ? arenaSize_ - FIRST - std::min(dead_, arenaSize_ - FIRST) : 0; }

    // Room for `count` more texts taking `bytes` in the stream form above
    // (lengths included): a record takes at most its stream form and 2 bytes.
    void reserveTexts(size_t bytes, size_t count) { growArena(bytes + 2 * count); }

    // Bytes held by records no element points at (for tests of compaction).
    size_t deadBytes() const { return dead_; }
    size_t arenaBytes() const { return arenaSize_; }
    // Whether the elements take 64 bits, and the arena size past which they
    // do (for tests of widening, which would otherwise need 4 GiB of texts).
    bool wideOffsets() const { return offsets_.wide(); }
    void widenPast(size_t arenaBytes) { narrowLimit_ = arenaBytes; }

    using Vector::get;
    using Vector::set;
    using Vector::isNull;
    using Vector::setNull;
    using Vector::getString;
    using Vector::setString;

private:
    // Element offsets: 32-bit units while every record starts below 4 GiB,
    // 64-bit ones after (never narrowed again).
    class Offsets {
    public:
        INDEX size() const { return wide_ ? wideUnits_.size() : narrowUnits_.size(); }
        INDEX capacity() const { return wide_ ? wideUnits_.capacity() : narrowUnits_.capacity(); }
        void reserve(INDEX capacity) { wide_ ? wideUnits_.reserve(capacity) : narrowUnits_.reserve(capacity); }
        void ensureExtra(INDEX extra) { wide_ ? wideUnits_.ensureExtra(extra) : narrowUnits_.ensureExtra(extra); }
        void setSize(INDEX size) { wide_ ? wideUnits_.setSize(size) : narrowUnits_.setSize(size); }
        bool wide() const { return wide_; }
        uint64_t get(INDEX i) const {
            return wide_ ? static_cast<uint64_t>(wideUnits_.data()[i]) : narrowUnits_.data()[i];
        }
        void set(INDEX i, uint64_t offset) {
            if (wide_) wideUnits_.data()[i] = static_cast<long long>(offset);
            else narrowUnits_.data()[i] = static_cast<uint32_t>(offset);
        }
        // f(units) with the units of the width in use; bulk loops go through
        // here to test the width once.
        template <class F>
        decltype(auto) visit(F&& f) const {
            return wide_ ? f(wideUnits_.data()) : f(narrowUnits_.data());
        }
        void widen();

    private:
        PodBuffer<uint32_t> narrowUnits_;
        PodBuffer<long long> wideUnits_;
        bool wide_ = false;
    };

    // A record's length byte that says a 32-bit length follows.
    static constexpr unsigned char LONG_TEXT = 0xFF;
    // Arena bytes before the first record, so that offset 0 means null.
    static constexpr size_t FIRST = 8;

    // Refuse a text past 32 bits of length, and a vector past INDEX elements.
    static void checkLength(size_t bytes);
    static void checkCount(long long count);
    static size_t recordSize(size_t length) { return (length < LONG_TEXT ? 1 : 1 + sizeof(uint32_t)) + length + 1; }
    // The bytes of the record at `offset` (not 0).
    std::string_view recordAt(uint64_t offset) const {
        const char* p = arena_ + offset;
        const unsigned char head = static_cast<unsigned char>(*p);
        if (head != LONG_TEXT) return {p + 1, head};
        uint32_t len;
        std::memcpy(&len, p + 1, sizeof len);
        return {p + 1 + sizeof len, len};
    }
    // Element i's bytes; the null views a static empty text (never a null pointer).
    std::string_view view(INDEX i) const {
        const uint64_t off = offsets_.get(i);
        if (off == 0) return std::string_view("", 0);
        return recordAt(off);
    }
    // Bytes of the record of element i (0 for the null).
    size_t recordBytes(INDEX i) const {
        const uint64_t off = offsets_.get(i);
        return off == 0 ? 0 : recordSize(recordAt(off).size());
    }
    // readTexts over elements of one width; `any` gets the OR of the words
    // moved (the texts' bytes, and some after them).
    template <class Unit>
    static INDEX writeRun(const Unit* elements, INDEX count, const char* arena, size_t arenaSize, int64_t* offsets,
                          TextRun& run, uint64_t& any);
    // Room for `extra` more arena bytes (geometric growth).
    void growArena(size_t extra);
    // Writes the record of a non-empty text at `p` and returns the byte
    // past it.
    static char* writeRecord(char* p, std::string_view text) {
        const size_t len = text.size();
        if (len < LONG_TEXT) {
            *p++ = static_cast<char>(len);
        } else {
            const uint32_t wide = static_cast<uint32_t>(len);
            *p++ = static_cast<char>(LONG_TEXT);
            std::memcpy(p, &wide, sizeof wide);
            p += sizeof wide;
        }
        copyTextBytes(p, text.data(), len);
        p[len] = '\0';
        return p + len + 1;
    }
    // Writes the record of a non-empty text at the arena's end (room made
    // before) and returns its offset.
    uint64_t putRecord(std::string_view text) {
        const uint64_t off = arenaSize_;
        arenaSize_ = static_cast<size_t>(writeRecord(arena_ + arenaSize_, text) - arena_);
        return off;
    }
    // Element i set to `text`, which must not view the arena.
    void assign(INDEX i, std::string_view text);
    // Appends n texts (which may view this vector's arena).
    bool appendViews(const std::string_view* texts, int n);
    // Rewrites the arena with the live records only, when the dead ones
    // outweigh them.
    void maybeCompact();
    void compact();
    // A change: cached std::string objects are stale.
    void changed() {
        if (++epoch_ == 0) {
            stamps_.assign(stamps_.size(), 0);
            epoch_ = 1;
        }
    }
    void checkTexts(const std::string_view* texts, int n) const;

    // Texts of elements [start, start+length) of a literal vector or scalar.
    bool literalTexts(const Constant& value, INDEX start, INDEX length, std::vector<std::string>& out) const;
    bool appendLiteral(const ConstantSP& value, INDEX start, INDEX length, bool ranged);

    Offsets offsets_;
    // Arena capacity past which record offsets need 64 bits.
    size_t narrowLimit_ = size_t{1} << 32;
    char* arena_ = nullptr;
    size_t arenaSize_ = 0;
    size_t arenaCapacity_ = 0;
    size_t arenaKept_ = 0;
    size_t dead_ = 0;

    mutable std::mutex cacheLock_;
    mutable std::vector<std::string> cache_;
    mutable std::vector<uint32_t> stamps_;
    uint32_t epoch_ = 1;
};

// The texts of `targets` as find() on texts reads them: a literal or VOID
// element by its text (VOID and the null are ""); valid[k] is 0 for any
// other element.
void literalTargets(const Vector& targets, std::vector<std::string>& texts, std::vector<char>& valid);

}  // namespace vecimpl
}  // namespace krv
