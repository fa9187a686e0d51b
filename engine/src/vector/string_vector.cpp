// STRING and BLOB vectors: texts in one arena of length-prefixed,
// zero-terminated records; elements are record offsets of 32 or 64 bits.
#include <algorithm>
#include <limits>
#include <type_traits>

#include "core/block_cache.h"
#include "vector/string_vector.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/text_vectors.h"
#include "krv/util.h"
#include "vector/first_positions.h"

namespace krv {
namespace vecimpl {

namespace {

// Keeps the texts as records in one growing byte arena, and each element as the offset of its
// record, with offset 0 meaning an empty text, which is also the null. Appends write at the
// arena's end and publish the new elements by setting the size last. Overwriting or dropping an
// element only adds its old record to dead_; after such a change maybeCompact may rewrite the
// arena without the dead bytes. Growing and compacting both move the arena, so views and pointers
// into it last only until then. Growing may also widen the offsets from 32 to 64 bits, so room is
// made before an offset is stored or a pointer to the units is taken.
bool literal(DATA_TYPE type) { return type == DT_VOID || Util::getCategory(type) == LITERAL; }

// Arena growth below this many bytes doubles from here.
constexpr size_t MIN_ARENA = 256;
// Dead records are left alone below this many bytes.
constexpr size_t COMPACT_FLOOR = 4096;
// Texts handed on per batch, so that their views fit in an array on the stack: 1300 texts go as
// 512, 512 and 276.
constexpr int CHUNK = 512;

// What getStringConst points to for an element with offset 0, which has no record whose NUL could
// end it. It is shared by all such elements and must stay unwritten.
char EMPTY_TEXT[1] = {'\0'};

}  // namespace

void StringVector::checkLength(size_t bytes) {
    if (bytes > std::numeric_limits<uint32_t>::max())
        throw RuntimeException("A text cannot be longer than 4294967295 bytes.");
}

// Takes a long long so that callers can add a size and a length before the check: 2000000000 +
// 1000000000 would overflow an INDEX.
void StringVector::checkCount(long long count) {
    if (count > std::numeric_limits<INDEX>::max())
        throw RuntimeException("A vector cannot hold more than 2147483647 elements.");
}

// Changes the unit, not the values: offsets already stored mean the same afterwards. The capacity
// is carried over, so room reserved earlier still holds, and a second call does nothing.
void StringVector::Offsets::widen() {
    if (wide_) return;
    const INDEX n = narrowUnits_.size();
    wideUnits_.reserve(std::max<INDEX>(narrowUnits_.capacity(), 1));
    std::copy(narrowUnits_.data(), narrowUnits_.data() + n, wideUnits_.data());
    wideUnits_.setSize(n);
    narrowUnits_.release();
    wide_ = true;
}

// A sized vector starts with all elements null (offset 0). No arena is allocated until a text
// needs one.
StringVector::StringVector(bool blob, INDEX size, INDEX capacity) : Vector(blob ? DT_BLOB : DT_STRING) {
    if (size < 0 || capacity < 0) throw RuntimeException("The size and capacity of a vector must not be negative.");
    offsets_.reserve(std::max(size, capacity));
    if (size > 0) {
        offsets_.visit([&](auto* units) { std::fill(units, units + size, 0); });
        offsets_.setSize(size);
    }
    containNull_ = size > 0;
}

StringVector::~StringVector() {
    // The allocator is given back the size it reported in `kept`, not the capacity that was asked
    // for.
    if (arena_) blockcache::deallocate(arena_, arenaKept_);
}

// Makes room for `extra` more bytes without counting them as used; the writer moves arenaSize_.
// With 200 of 256 bytes used and 100 wanted, the new capacity is max(300, 512, 256) = 512, so
// repeated appends copy the arena rarely. A first arena starts at FIRST, which keeps offset 0 free
// for the null.
void StringVector::growArena(size_t extra) {
    if (arenaSize_ + extra <= arenaCapacity_) return;
    const size_t used = arena_ ? arenaSize_ : FIRST;
    const size_t capacity = std::max({used + extra, 2 * arenaCapacity_, MIN_ARENA});
    size_t kept = 0;
    // Records from here on may start past what 32 bits hold.
    if (capacity > narrowLimit_) offsets_.widen();
    // The old arena is released only after the new one exists, so a failed allocation leaves the
    // texts readable.
    char* p = static_cast<char*>(blockcache::allocate(capacity, kept));
    if (!p) throw MemoryException();
    if (arena_) {
        std::memcpy(p, arena_, arenaSize_);
        blockcache::deallocate(arena_, arenaKept_);
    }
    arena_ = p;
    arenaSize_ = used;
    arenaCapacity_ = capacity;
    arenaKept_ = kept;
}

// Two passes: the first adds up the live records to size the new arena, the second copies them in
// element order and rewrites their offsets. No spare room is kept beyond MIN_ARENA, so the next
// append may grow the arena again.
void StringVector::compact() {
    size_t live = FIRST;
    const INDEX n = size();
    for (INDEX i = 0; i < n; ++i) live += recordBytes(i);
    size_t kept = 0;
    const size_t capacity = std::max(live, MIN_ARENA);
    char* p = static_cast<char*>(blockcache::allocate(capacity, kept));
    if (!p) throw MemoryException();
    size_t at = FIRST;
    offsets_.visit([&](auto* units) {
        using Unit = std::remove_pointer_t<decltype(units)>;
        for (INDEX i = 0; i < n; ++i) {
            if (units[i] == 0) continue;
            // The record's length is still read through the old arena, which is why arena_ is
            // replaced only after the loop.
            const size_t bytes = recordSize(recordAt(static_cast<uint64_t>(units[i])).size());
            std::memcpy(p + at, arena_ + units[i], bytes);
            // Records only move closer together, so a new offset fits the unit that held the old
            // ones.
            units[i] = static_cast<Unit>(at);
            at += bytes;
        }
    });
    blockcache::deallocate(arena_, arenaKept_);
    arena_ = p;
    arenaSize_ = at;
    arenaCapacity_ = capacity;
    arenaKept_ = kept;
    dead_ = 0;
}

// Compacts when the dead bytes are at least COMPACT_FLOOR and outnumber the rest: of 10000 bytes,
// 6000 dead (against 4000) compact, 4500 dead (against 5500) do not. The bytes copied are thus
// fewer than those given up. Callers ask once after a whole change, not per element.
void StringVector::maybeCompact() {
    if (dead_ >= COMPACT_FLOOR && dead_ > arenaSize_ - dead_) compact();
}

// The step shared by the setters and fill. It checks no index and leaves changed() and
// maybeCompact() to the caller, who can then run them once for many elements. The text must not
// view this arena, since growArena may release it before putRecord reads the text.
void StringVector::assign(INDEX i, std::string_view text) {
    // Counted before the offset is replaced, as the old record is found through it.
    dead_ += recordBytes(i);
    if (text.empty()) {
        offsets_.set(i, 0);
        // Set here but not cleared when a text replaces a null: the flag means that a null is
        // possible, and hasNull() looks for itself.
        containNull_ = true;
    } else {
        checkLength(text.size());
        growArena(recordSize(text.size()));
        offsets_.set(i, putRecord(text));
    }
}

// Measures and checks the whole batch first, then grows the arena and the offsets once and writes
// without further checks. Texts of 3, 0 and 300 bytes need 5 + 0 + 306 = 311 bytes: a length of 1
// byte, or 5 for the long one, and a NUL each. A count of 0 succeeds and a negative one is
// refused.
bool StringVector::appendViews(const std::string_view* texts, int n) {
    if (n <= 0) return n == 0;
    checkCount(static_cast<long long>(size()) + n);
    size_t bytes = 0, longest = 0;
    bool anyEmpty = false;
    for (int i = 0; i < n; ++i) {
        const size_t len = texts[i].size();
        longest = std::max(longest, len);
        bytes += len == 0 ? 0 : recordSize(len);
        anyEmpty |= len == 0;
    }
    // Checking the longest text covers them all, before anything has changed.
    checkLength(longest);
    // Texts viewing this arena would move with it: copy them first.
    std::vector<std::string> own;
    // Views of the strings in `own`, which has to live until the records are written.
    std::vector<std::string_view> moved;
    if (arena_ && arenaSize_ + bytes > arenaCapacity_) {
        bool viewsArena = false;
        for (int i = 0; i < n && !viewsArena; ++i)
            viewsArena = texts[i].data() >= arena_ && texts[i].data() < arena_ + arenaCapacity_;
        if (viewsArena) {
            own.assign(texts, texts + n);
            moved.assign(own.begin(), own.end());
            texts = moved.data();
        }
    }
    // Before ensureExtra, because growing may widen the offsets and the room must be made in the
    // units that will be written.
    if (bytes > 0) growArena(bytes);
    offsets_.ensureExtra(n);
    const INDEX held = size();
    offsets_.visit([&](auto* units) {
        using Unit = std::remove_pointer_t<decltype(units)>;
        Unit* out = units + held;
        // When all texts are empty there may be no arena; nothing is then written through this
        // pointer.
        char* at = arena_ + arenaSize_;
        for (int i = 0; i < n; ++i) {
            if (texts[i].empty()) {
                out[i] = 0;
                continue;
            }
            // The cast loses nothing: growArena has widened the units if the arena's capacity went
            // past what 32 bits hold.
            out[i] = static_cast<Unit>(at - arena_);
            at = writeRecord(at, texts[i]);
        }
        arenaSize_ = static_cast<size_t>(at - arena_);
    });
    offsets_.setSize(held + n);
    if (anyEmpty) containNull_ = true;
    changed();
    return true;
}

// Reads n texts, each a 4-byte length in the machine's byte order and then its bytes, all or
// nothing. On success `used` is what they took: "ab" and an empty text take 4 + 2 + 4 = 10, and
// bytes after the last text are left to the caller. If the bytes run out, it returns false with
// `used` 0 and the size unchanged.
bool StringVector::appendLengthPrefixed(const char* p, size_t avail, int n, size_t& used) {
    used = 0;
    if (n <= 0) return n == 0;
    checkCount(static_cast<long long>(size()) + n);
    offsets_.ensureExtra(n);
    // One pass checks each length against the bytes there and writes the
    // record; the arena grows as texts arrive. Short texts move as one
    // 16-byte copy while both sides have room for it (the next record
    // overwrites what went past).
    constexpr size_t SLACK = 16;
    if (!arena_) growArena(0);
    const size_t oldArena = arenaSize_;
    const INDEX held = size();
    const char* src = p;
    const char* const end = p + avail;
    bool anyEmpty = false;
    // The arena's end and room kept in locals: the bytes written through char
    // pointers could otherwise alias the member, reloaded at every text.
    char* arena = arena_;
    size_t filled = arenaSize_, capacity = arenaCapacity_;
    int i = 0;
    for (; i < n; ++i) {
        uint32_t len;
        if (static_cast<size_t>(end - src) < sizeof len) break;
        std::memcpy(&len, src, sizeof len);
        const char* text = src + sizeof len;
        // Compares with the bytes left instead of computing text + len, which a large length could
        // push past the end of the buffer.
        if (static_cast<size_t>(end - text) < len) break;
        src = text + len;
        if (len == 0) {
            offsets_.set(held + i, 0);
            anyEmpty = true;
            continue;
        }
        const size_t record = recordSize(len);
        // SLACK is asked for on top of the record so that the fixed 16-byte copy stays inside the
        // arena. For 3 bytes the record takes 5, while the copy reaches 1 + 16 = 17, within the 5
        // + 16 = 21 ensured.
        if (capacity - filled < record + SLACK) {
            // growArena copies only arenaSize_ bytes, so the records written so far must be
            // counted in the member first.
            arenaSize_ = filled;
            growArena(record + SLACK);
            // (A first arena starts past its leading bytes.)
            arena = arena_;
            filled = arenaSize_;
            capacity = arenaCapacity_;
        }
        char* dst = arena + filled;
        // Set after any growth, which may have widened the offsets. The element stays outside the
        // vector's size until the whole input has been read.
        offsets_.set(held + i, filled);
        if (len < LONG_TEXT) {
            *dst++ = static_cast<char>(len);
        } else {
            *dst++ = static_cast<char>(LONG_TEXT);
            std::memcpy(dst, &len, sizeof len);
            dst += sizeof len;
        }
        // Near the end of the input there may be fewer than 16 bytes to read, so the exact length
        // is copied there.
        if (len <= SLACK && static_cast<size_t>(end - text) >= SLACK) std::memcpy(dst, text, SLACK);
        else std::memcpy(dst, text, len);
        // Written after the copy, because the 16-byte one may have put input bytes in this place.
        dst[len] = '\0';
        filled += record;
    }
    arenaSize_ = filled;
    if (i < n) {
        // The bytes ended inside a text: nothing is appended (an arena made
        // here keeps its leading bytes, so no record lands at offset 0).
        arenaSize_ = arena_ ? std::max(oldArena, FIRST) : 0;
        return false;
    }
    offsets_.setSize(held + n);
    if (anyEmpty) containNull_ = true;
    changed();
    used = static_cast<size_t>(src - p);
    return true;
}

// Only makes room; the elements stay as they are. The arena goes first, since growing it may widen
// the offsets that are then reserved.
bool StringVector::reserve(INDEX capacity) {
    if (capacity < 0) return false;
    const INDEX held = size();
    if (capacity > held && held > 0 && arena_) {
        // The texts to come take room like those held: the arena grows once
        // with the elements instead of by a copy at each doubling.
        const size_t live = arenaSize_ - FIRST - dead_;
        // The average live record, rounded up: 100 live bytes in 3 elements give 34, so a capacity
        // of 10 asks for 34 * 7 = 238 more bytes.
        const size_t perText = (live + static_cast<size_t>(held) - 1) / static_cast<size_t>(held);
        growArena(perText * static_cast<size_t>(capacity - held));
    }
    offsets_.reserve(capacity);
    return true;
}

// New elements are null. Dropped ones leave their records behind as dead bytes, which may bring on
// a compaction.
bool StringVector::resize(INDEX size) {
    if (size < 0) return false;
    const INDEX old = this->size();
    if (size > old) {
        containNull_ = true;
        offsets_.reserve(size);
        offsets_.visit([&](auto* units) { std::fill(units + old, units + size, 0); });
    } else {
        for (INDEX i = size; i < old; ++i) dead_ += recordBytes(i);
    }
    offsets_.setSize(size);
    changed();
    maybeCompact();
    return true;
}

// Keeps the arena and the offsets' room for the next filling. With no element left there are no
// dead bytes to count either.
void StringVector::clear() {
    offsets_.setSize(0);
    if (arena_) arenaSize_ = FIRST;
    dead_ = 0;
    containNull_ = false;
    changed();
}

ConstantSP StringVector::getInstance(INDEX capacity) const {
    return new StringVector(getType() == DT_BLOB, 0, std::max<INDEX>(capacity, 0));
}

// A place outside the vector counts as null instead of raising an error.
bool StringVector::isNull(INDEX index) const { return index < 0 || index >= size() || offsets_.get(index) == 0; }

void StringVector::setNull(INDEX index) {
    checkIndex(index, size());
    assign(index, {});
    changed();
    maybeCompact();
}

// The range is clipped to the vector: start -2 with length 5 looks at places 0 to 2. The end is
// computed as a long long, so that start + length cannot overflow.
bool StringVector::hasNull(INDEX start, INDEX length) const {
    INDEX begin = std::max<INDEX>(start, 0);
    long long end = std::min<long long>(static_cast<long long>(start) + length, size());
    return offsets_.visit([&](const auto* units) {
        for (INDEX i = begin; i < end; ++i)
            if (units[i] == 0) return true;
        return false;
    });
}

// A false flag answers at once; a true one may be out of date, so the elements are scanned.
bool StringVector::hasNull() const { return containNull_ && hasNull(0, size()); }

ConstantSP StringVector::get(INDEX index) const {
    return new String(index >= 0 && index < size() ? std::string(view(index)) : std::string(), getType() == DT_BLOB);
}

std::string StringVector::getString(INDEX index) const {
    return index >= 0 && index < size() ? std::string(view(index)) : std::string();
}

bool StringVector::set(INDEX index, const ConstantSP& value) {
    if (!value || !value->isScalar() || !literal(value->getType()) || index < 0 || index >= size()) return false;
    assign(index, value->getString());
    changed();
    maybeCompact();
    return true;
}

void StringVector::setString(INDEX index, const std::string& v) {
    checkIndex(index, size());
    assign(index, v);
    changed();
    maybeCompact();
}

// Copies `length` texts out of a vector of texts. For DT_VOID they stay empty, and so become nulls
// when assigned. The cast is unchecked: anything but DT_VOID must be a Vector, and fill calls this
// only for arrays.
bool StringVector::literalTexts(const Constant& value, INDEX start, INDEX length,
                                std::vector<std::string>& out) const {
    if (!literal(value.getType())) return false;
    out.resize(static_cast<size_t>(length));
    if (value.getType() == DT_VOID) return true;
    auto& source = static_cast<const Vector&>(value);
    return source.getString(start, static_cast<int>(length), out.data());
}

// Both forms of append end here. A scalar is repeated `length` times when ranged, whatever `start`
// is, and otherwise added once; a vector gives its range, or all of it.
bool StringVector::appendLiteral(const ConstantSP& value, INDEX start, INDEX length, bool ranged) {
    if (!value || !literal(value->getType())) return false;
    if (value->isScalar()) {
        INDEX n = ranged ? length : 1;
        if (n < 0) return false;
        std::string text = value->getString();
        std::string_view views[CHUNK];
        // All the views show the one string, so the same array serves each batch.
        std::fill(views, views + std::min<INDEX>(n, CHUNK), std::string_view(text));
        for (INDEX off = 0; off < n; off += CHUNK) appendViews(views, static_cast<int>(std::min<INDEX>(CHUNK, n - off)));
        return true;
    }
    auto* source = dynamic_cast<const Vector*>(value.get());
    if (!source || !value->isArray()) return false;
    if (!ranged) {
        start = 0;
        length = source->size();
    } else if (!validRange(start, length, source->size())) {
        return false;
    }
    // Checks the total before the first batch, so that an append that is too long adds nothing.
    checkCount(static_cast<long long>(size()) + length);
    // A vector of DT_VOID has no texts to read: its elements are appended as nulls.
    if (value->getType() == DT_VOID) return resize(size() + length);
    offsets_.ensureExtra(length);
    std::string_view texts[CHUNK];
    for (INDEX off = 0; off < length; off += CHUNK) {
        int n = static_cast<int>(std::min<INDEX>(CHUNK, length - off));
        // Views are fetched batch by batch: if the source is this vector, an earlier batch may
        // have moved the arena they point into.
        if (!source->getStringView(start + off, n, texts)) return false;
        appendViews(texts, n);
    }
    return true;
}

bool StringVector::append(const ConstantSP& value) { return appendLiteral(value, 0, 0, false); }

bool StringVector::append(const ConstantSP& value, INDEX start, INDEX length) {
    return appendLiteral(value, start, length, true);
}

bool StringVector::appendString(const std::string* buf, int len) {
    if (len < 0) return false;
    std::string_view texts[CHUNK];
    for (int off = 0; off < len; off += CHUNK) {
        int n = std::min(CHUNK, len - off);
        for (int i = 0; i < n; ++i) texts[i] = buf[off + i];
        appendViews(texts, n);
    }
    return true;
}

bool StringVector::appendString(const char** buf, int len) {
    if (len < 0) return false;
    std::string_view texts[CHUNK];
    for (int off = 0; off < len; off += CHUNK) {
        int n = std::min(CHUNK, len - off);
        // A null pointer is appended as an empty text, that is, as a null.
        for (int i = 0; i < n; ++i) texts[i] = buf[off + i] ? std::string_view(buf[off + i]) : std::string_view();
        appendViews(texts, n);
    }
    return true;
}

bool StringVector::appendString(const std::string_view* texts, int n) {
    if (n < 0) return false;
    for (int off = 0; off < n; off += CHUNK) appendViews(texts + off, std::min(CHUNK, n - off));
    return true;
}

bool StringVector::getString(INDEX start, int len, std::string* buf) const {
    if (!validRange(start, len, size())) return false;
    for (int i = 0; i < len; ++i) buf[i].assign(view(start + i));
    return true;
}

// The views point into the arena and are good only until it moves or its records are replaced.
// Outside the range nothing is written and the answer is false.
bool StringVector::getStringView(INDEX start, int len, std::string_view* buf) const {
    if (!validRange(start, len, size())) return false;
    for (int i = 0; i < len; ++i) buf[i] = view(start + i);
    return true;
}

// Gives pointers into the arena without copying. A text with a NUL inside looks shorter this way,
// since no length is handed out.
char** StringVector::getStringConst(INDEX start, int len, char** buf) const {
    checkRange(start, len, size());
    for (int i = 0; i < len; ++i) {
        const uint64_t off = offsets_.get(start + i);
        // The record's NUL ends the text: it can be read in place.
        buf[i] = off == 0 ? EMPTY_TEXT : const_cast<char*>(recordAt(off).data());
    }
    return buf;
}

// Fills buf with pointers to cached objects, one per place in the vector. A text is copied only if
// its stamp differs from epoch_, so reading an unchanged range again costs no copies. The lock is
// needed because this const method writes the cache, and readers may come from several threads.
KalvString** StringVector::getStringConst(INDEX start, int len, KalvString** buf) const {
    checkRange(start, len, size());
    std::lock_guard<std::mutex> lock(cacheLock_);
    // The cache only grows: objects kept from earlier fills keep their
    // room, so refilling the vector and reading it again allocates nothing.
    const size_t n = static_cast<size_t>(size());
    // Sized for the whole vector, not the range asked for: reading another range later does not
    // resize the cache and so move objects already handed out.
    if (cache_.size() < n) {
        cache_.resize(n);
        stamps_.resize(n, 0);
    }
    for (int i = 0; i < len; ++i) {
        const size_t k = static_cast<size_t>(start) + i;
        if (stamps_[k] != epoch_) {
            cache_[k].assign(view(static_cast<INDEX>(k)));
            stamps_[k] = epoch_;
        }
        buf[i] = &cache_[k];
    }
    return buf;
}

bool StringVector::setString(INDEX start, int len, const std::string* buf) {
    if (!validRange(start, len, size())) return false;
    for (int i = 0; i < len; ++i) assign(start + i, buf[i]);
    changed();
    maybeCompact();
    return true;
}

// Writes one scalar to the whole range, or the first `length` elements of a vector to it in order.
// Type and length are checked before the first element changes.
void StringVector::fill(INDEX start, INDEX length, const ConstantSP& value) {
    checkRange(start, length, size());
    if (!value) throw RuntimeException("Cannot fill a vector with an empty value.");
    if (!literal(value->getType()) || !(value->isScalar() || value->isArray())) throwIncompatible(*this, *value);
    if (value->isScalar()) {
        std::string text = value->getString();
        for (INDEX i = start; i < start + length; ++i) assign(i, text);
    } else {
        if (value->size() < length)
            throw RuntimeException("The fill vector holds " + std::to_string(value->size()) +
                                   " elements, fewer than the " + std::to_string(length) + " to fill.");
        // Copied out first, because `value` may be this vector and assign may release the arena
        // its texts are in.
        std::vector<std::string> texts;
        if (!literalTexts(*value, 0, length, texts)) throwIncompatible(*this, *value);
        for (INDEX i = 0; i < length; ++i) assign(start + i, texts[i]);
    }
    // The flag says the vector may hold a null: a fill costs its own length.
    const bool written = hasNull(start, length);
    // Filling 3 of 10 elements with "x" leaves the flag as it was, since the other 7 may hold a
    // null; filling all 10 clears it.
    if (written || (start == 0 && length == size())) containNull_ = written;
    changed();
    maybeCompact();
}

// Adds up the range's records first, so that the copy's arena is allocated once. Only live records
// are copied; dead bytes stay behind.
ConstantSP StringVector::getSubVector(INDEX start, INDEX length) const {
    checkRange(start, length, size());
    auto* copy = new StringVector(getType() == DT_BLOB, 0, length);
    // Owns the copy from here on, so that it is released if growing its arena throws.
    ConstantSP result(copy);
    size_t bytes = 0;
    for (INDEX i = start; i < start + length; ++i) bytes += recordBytes(i);
    if (bytes > 0) copy->growArena(bytes);
    for (INDEX i = 0; i < length; ++i) {
        std::string_view text = view(start + i);
        copy->offsets_.set(i, text.empty() ? 0 : copy->putRecord(text));
    }
    copy->offsets_.setSize(length);
    // Must follow setSize, because hasNull clips its range to the size.
    copy->containNull_ = copy->hasNull(0, length);
    return result;
}

// Scans from the front and gives the first match, or -1 if there is none or the target is not a
// text scalar. An empty target finds the first null.
INDEX StringVector::find(INDEX start, INDEX length, const ConstantSP& target) const {
    if (!target || !target->isScalar() || !literal(target->getType())) return -1;
    std::string text = target->getString();
    INDEX begin = std::max<INDEX>(start, 0);
    long long end = std::min<long long>(static_cast<long long>(start) + length, size());
    for (INDEX i = begin; i < end; ++i)
        if (view(i) == text) return i;
    return -1;
}

// Reads all targets as texts; valid[k] is 0 where target k is not a text scalar. Texts are read a
// block at a time where the type allows, other vectors element by element.
void literalTargets(const Vector& targets, std::vector<std::string>& texts, std::vector<char>& valid) {
    const INDEX n = targets.size();
    texts.assign(static_cast<size_t>(n), std::string());
    valid.assign(static_cast<size_t>(n), 1);
    const DATA_TYPE type = targets.getType();
    const BlockChecks checks;
    if (type != DT_VOID && type != DT_ANY && Util::getCategory(type) == LITERAL) {
        for (INDEX from = 0, to = 0; from < n; from = to) {
            to = checks.blockEnd(from, n);
            // If a block cannot be read this way, the loop below starts again from the first
            // target and overwrites what was read.
            if (!targets.getString(from, to - from, texts.data() + from)) break;
            if (to == n) return;
        }
    }
    for (INDEX from = 0, to = 0; from < n; from = to) {
        to = checks.blockEnd(from, n);
        for (INDEX k = from; k < to; ++k) {
            const ConstantSP t = targets.get(k);
            valid[k] = t && t->isScalar() && literal(t->getType());
            if (valid[k]) texts[k] = t->getString();
        }
    }
}

// The targets are compared as views of `texts`, which therefore has to outlive the search; this
// vector's own texts are viewed in the arena. `out` needs room for one position per target.
void StringVector::findEach(const Vector& targets, INDEX* out) const {
    std::vector<std::string> texts;
    std::vector<char> valid;
    literalTargets(targets, texts, valid);
    firstPositions<std::string_view>(
        size(), [this](INDEX i) { return view(i); }, targets.size(),
        [&texts](INDEX k) { return std::string_view(texts[k]); }, valid.data(), out);
}

}  // namespace vecimpl

bool reserveTexts(Vector& vector, std::size_t bytes, std::size_t count) {
    auto* strings = dynamic_cast<vecimpl::StringVector*>(&vector);
    if (strings == nullptr) return false;
    // A record takes its bytes, a NUL and a length of 1 byte, or of 5 for
    // texts of 255 bytes or more (at most bytes / 255 of them).
    strings->reserveTexts(bytes + 4 * (bytes / 255), count);
    return true;
}

}  // namespace krv
