// StringVector: STRING and BLOB vectors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vector/fast_vector_base.h"

namespace krv {
namespace vecimpl {

// STRING and BLOB: exact bytes per element (BLOB keeps NUL bytes); "" is null.
//
// The texts live in one byte arena as records of a 32-bit length, the bytes
// and a NUL (so zero-terminated readers can point straight at them); each
// element is the offset of its record, 0 for the null (no record). A change
// writes a new record and repoints the element; the arena is compacted when
// its dead records outweigh the live ones. Nothing is allocated per element.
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

    // Appends n texts stored as the marshal format stores them (a 32-bit
    // little-endian length, then the bytes) from [p, p+avail); `used` gets
    // the bytes taken. False, with nothing appended, when the bytes end
    // inside a text.
    bool appendLengthPrefixed(const char* p, size_t avail, int n, size_t& used);

    // Room for `count` more texts taking `bytes` in the stream form above
    // (lengths included).
    void reserveTexts(size_t bytes, size_t count) { growArena(bytes + count); }

    // Bytes held by records no element points at (for tests of compaction).
    size_t deadBytes() const { return dead_; }
    size_t arenaBytes() const { return arenaSize_; }

    using Vector::get;
    using Vector::set;
    using Vector::isNull;
    using Vector::setNull;
    using Vector::getString;
    using Vector::setString;

private:
    static constexpr size_t HEAD = sizeof(uint32_t);
    // Arena bytes before the first record, so that offset 0 means null.
    static constexpr size_t FIRST = 8;

    // Element i's bytes; the null views a static empty text (never a null pointer).
    std::string_view view(INDEX i) const {
        const uint64_t off = static_cast<uint64_t>(offsets_.data()[i]);
        if (off == 0) return std::string_view("", 0);
        uint32_t len;
        std::memcpy(&len, arena_ + off, HEAD);
        return {arena_ + off + HEAD, len};
    }
    // Bytes of the record of element i (0 for the null).
    size_t recordBytes(INDEX i) const {
        const uint64_t off = static_cast<uint64_t>(offsets_.data()[i]);
        if (off == 0) return 0;
        uint32_t len;
        std::memcpy(&len, arena_ + off, HEAD);
        return HEAD + len + 1;
    }
    // Room for `extra` more arena bytes (geometric growth).
    void growArena(size_t extra);
    // Writes the record of a non-empty text at the arena's end (room made
    // before) and returns its offset.
    uint64_t putRecord(std::string_view text) {
        const uint32_t len = static_cast<uint32_t>(text.size());
        char* p = arena_ + arenaSize_;
        std::memcpy(p, &len, HEAD);
        std::memcpy(p + HEAD, text.data(), text.size());
        p[HEAD + text.size()] = '\0';
        const uint64_t off = arenaSize_;
        arenaSize_ += HEAD + text.size() + 1;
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

    PodBuffer<long long> offsets_;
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

}  // namespace vecimpl
}  // namespace krv
