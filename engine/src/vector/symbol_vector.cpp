// SYMBOL vectors and the SymbolBase behind them.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "vector/symbol_vector.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/text_bytes.h"
#include "krv/util.h"
#include "vector/first_positions.h"
#include "vector/string_vector.h"

namespace krv {

namespace {

const std::string& emptyText() {
    static const std::string* empty = new std::string();  // never destroyed: valid at exit
    return *empty;
}

}  // namespace

// ---- SymbolBase ------------------------------------------------------------------------

// Texts live in a deque, so they never move. Their positions are found
// through an open-addressing table of each text's 32-bit hash and position,
// at most half full: a new text costs a probe or two in one array, where a
// map of a node per text cost a few cache misses to insert and to free (1M
// distinct texts took 780 ms). They are packed again as they come
// (PackedRange): bulk reads of many texts read them in order from there
// rather than each text's object (1M texts to Arrow spent half their time
// reaching the objects).
struct SymbolBase::Impl {
    struct Slot {
        uint32_t hash = 0;
        int32_t position = -1;  // -1: empty
    };

    mutable std::mutex mutex;
    std::deque<std::string> texts;
    std::vector<Slot> slots;  // a power of two of them, or none
    std::vector<std::shared_ptr<PackedRange>> packed;

    static uint32_t hashOf(std::string_view text) {
        const uint64_t h = std::hash<std::string_view>{}(text);
        return static_cast<uint32_t>(h ^ (h >> 32));
    }

    // The position of `text` (of hash `h`), or -1 when it is not held.
    int lookup(std::string_view text, uint32_t h) const {
        if (slots.empty()) return -1;
        const size_t mask = slots.size() - 1;
        for (size_t i = h & mask;; i = (i + 1) & mask) {
            const Slot& slot = slots[i];
            if (slot.position < 0) return -1;
            if (slot.hash == h && texts[static_cast<size_t>(slot.position)] == text) return slot.position;
        }
    }

    void place(std::vector<Slot>& table, uint32_t h, int position) {
        const size_t mask = table.size() - 1;
        size_t i = h & mask;
        while (table[i].position >= 0) i = (i + 1) & mask;
        table[i] = Slot{h, position};
    }

    // Room for one more text within half the slots.
    void makeRoom() {
        if (2 * (texts.size() + 1) <= slots.size()) return;
        std::vector<Slot> grown(std::max<size_t>(16, 2 * slots.size()));
        for (const Slot& slot : slots)
            if (slot.position >= 0) place(grown, slot.hash, slot.position);
        slots.swap(grown);
    }

    // Appends a new text of hash `h` (under the lock); nothing changes if it
    // cannot.
    int add(std::string_view text, uint32_t h) {
        if (texts.size() >= static_cast<size_t>(std::numeric_limits<int>::max()))
            throw RuntimeException("A symbol base cannot hold more than 2147483647 texts.");
        const int position = static_cast<int>(texts.size());
        makeRoom();
        if (packed.empty() || packed.back()->count() == PackedRange::RANGE) {
            // Room for an eighth more bytes than the range before took, so
            // that a range mostly takes its memory once.
            const size_t guess = packed.empty() ? 0 : packed.back()->bytes.size() + packed.back()->bytes.size() / 8;
            auto range = std::make_shared<PackedRange>();
            range->offsets.reserve(PackedRange::RANGE + 1);
            range->bytes.reserve(guess);
            packed.push_back(std::move(range));
        }
        PackedRange& range = *packed.back();
        const size_t before = range.bytes.size();
        range.bytes.append(text);
        try {
            texts.emplace_back(text);
        } catch (...) {
            range.bytes.resize(before);
            throw;
        }
        place(slots, h, position);                    // room made above
        range.offsets.push_back(range.bytes.size());  // within the room reserved
        range.ascii &= asciiOnly(text.data(), text.size());
        return position;
    }

    int insert(std::string_view text) {
        const uint32_t h = hashOf(text);
        const int position = lookup(text, h);
        return position >= 0 ? position : add(text, h);
    }
};

SymbolBase::SymbolBase() : impl_(new Impl) {}
SymbolBase::~SymbolBase() = default;

int SymbolBase::size() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return static_cast<int>(impl_->texts.size());
}

const std::string& SymbolBase::getSymbol(int index) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (index < 0 || index >= static_cast<int>(impl_->texts.size())) return emptyText();
    return impl_->texts[index];
}

int SymbolBase::find(const std::string& symbol) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->lookup(symbol, Impl::hashOf(symbol));
}

int SymbolBase::insert(const std::string& symbol) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->insert(symbol);
}

void SymbolBase::insert(const std::string_view* texts, int n, int* positions) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // The texts' hashes a batch at a time, their slots fetched meanwhile:
    // the probes then mostly find their lines in the cache (1M distinct
    // texts added in bulk, 260 ms to 178).
    constexpr int BATCH = 16;
    uint32_t hashes[BATCH];
    Impl& impl = *impl_;
    for (int from = 0; from < n; from += BATCH) {
        const int count = std::min(BATCH, n - from);
        for (int j = 0; j < count; ++j) {
            hashes[j] = Impl::hashOf(texts[from + j]);
            if (!impl.slots.empty()) __builtin_prefetch(&impl.slots[hashes[j] & (impl.slots.size() - 1)]);
        }
        for (int j = 0; j < count; ++j) {
            const std::string_view text = texts[from + j];
            if (text.empty()) {
                positions[from + j] = NULL_INT;
                continue;
            }
            const int found = impl.lookup(text, hashes[j]);
            positions[from + j] = found >= 0 ? found : impl.add(text, hashes[j]);
        }
    }
}

void SymbolBase::find(const std::string_view* texts, int n, int* positions) const {
    // Hashed before the lock is taken, the slots fetched a batch ahead.
    constexpr int BATCH = 16;
    uint32_t hashes[BATCH];
    constexpr int LOCKED = 4096;  // texts looked up per taking of the lock
    const Impl& impl = *impl_;
    std::vector<uint32_t> block(static_cast<size_t>(std::min(n, LOCKED)));
    for (int from = 0; from < n; from += LOCKED) {
        const int to = std::min(n, from + LOCKED);
        for (int i = from; i < to; ++i) block[static_cast<size_t>(i - from)] = Impl::hashOf(texts[i]);
        std::lock_guard<std::mutex> lock(impl_->mutex);
        for (int at = from; at < to; at += BATCH) {
            const int count = std::min(BATCH, to - at);
            for (int j = 0; j < count; ++j) {
                hashes[j] = block[static_cast<size_t>(at - from + j)];
                if (!impl.slots.empty()) __builtin_prefetch(&impl.slots[hashes[j] & (impl.slots.size() - 1)]);
            }
            for (int j = 0; j < count; ++j) positions[at + j] = impl.lookup(texts[at + j], hashes[j]);
        }
    }
}

void SymbolBase::getSymbols(const int* indexes, int n, const std::string** out) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    int count = static_cast<int>(impl_->texts.size());
    for (int i = 0; i < n; ++i) {
        int k = indexes[i];
        out[i] = (k >= 0 && k < count) ? &impl_->texts[k] : &emptyText();
    }
}

SymbolBase::PackedRanges SymbolBase::packedTexts() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    PackedRanges out;
    out.reserve(impl_->packed.size());
    for (const std::shared_ptr<PackedRange>& range : impl_->packed) {
        if (range->count() == PackedRange::RANGE) out.push_back(range);
        else out.push_back(std::make_shared<const PackedRange>(*range));
    }
    return out;
}

// ---- SymbolVector ------------------------------------------------------------------------

namespace vecimpl {

namespace {

// Looks up the texts of `len` symbol positions a chunk at a time (one lock
// per chunk) and hands each to `put` with its offset.
template <class Put>
void forEachText(const SymbolBase& base, const int* positions, int len, Put put) {
    constexpr int CHUNK_SIZE = 512;
    const std::string* texts[CHUNK_SIZE];
    for (int off = 0; off < len; off += CHUNK_SIZE) {
        int n = std::min(CHUNK_SIZE, len - off);
        base.getSymbols(positions + off, n, texts);
        for (int k = 0; k < n; ++k) put(off + k, texts[k]);
    }
}

}  // namespace

SymbolVector::SymbolVector(const SymbolBaseSP& base, INDEX size, INDEX capacity)
    : RawVector<int>(DT_SYMBOL, NULL_INT, size, capacity, NULL_INT),
      base_(base ? base : SymbolBaseSP(new SymbolBase())) {}

ConstantSP SymbolVector::getInstance(INDEX capacity) const {
    return new SymbolVector(base_, 0, std::max<INDEX>(capacity, 0));
}

int SymbolVector::positionOf(const std::string& text) const {
    return text.empty() ? NULL_INT : base_->insert(text);
}

ConstantSP SymbolVector::makeElement(int unit) const {
    return new String(DT_SYMBOL, unit == NULL_INT ? std::string() : base_->getSymbol(unit));
}

bool SymbolVector::rawFromScalar(const Constant& value, int& out) const {
    if (value.getType() == DT_VOID) {
        out = NULL_INT;
        return true;
    }
    if (value.getCategory() != LITERAL) return false;
    out = positionOf(value.getString());
    return true;
}

bool SymbolVector::rawFromVector(const Vector& source, INDEX start, INDEX length, int* out) const {
    DATA_TYPE st = source.getType();
    if (st == DT_VOID) {
        std::fill(out, out + length, NULL_INT);
        return true;
    }
    if (Util::getCategory(st) != LITERAL) return false;
    if (st == DT_SYMBOL && source.getSymbolBase() == base_) return source.getInt(start, static_cast<int>(length), out);
    constexpr int CHUNK_SIZE = 512;
    // The texts into the base a chunk at a time, under one lock per chunk
    // (a lock and an unprefetched probe per text cost more than the rest
    // of an append of new texts).
    std::string_view views[CHUNK_SIZE];
    if (source.getStringView(start, 0, views)) {
        for (INDEX off = 0; off < length; off += CHUNK_SIZE) {
            const int n = static_cast<int>(std::min<INDEX>(CHUNK_SIZE, length - off));
            if (!source.getStringView(start + off, n, views)) return false;
            base_->insert(views, n, out + off);
        }
        return true;
    }
    KalvString* texts[CHUNK_SIZE];
    for (INDEX off = 0; off < length; off += CHUNK_SIZE) {
        int n = static_cast<int>(std::min<INDEX>(CHUNK_SIZE, length - off));
        KalvString** w = source.getStringConst(start + off, n, texts);
        for (int k = 0; k < n; ++k) out[off + k] = positionOf(*w[k]);
    }
    return true;
}

bool SymbolVector::validIndex(INDEX start, INDEX length, INDEX bound) const {
    if (!validRange(start, length, size())) return false;
    const int* d = data() + start;
    for (INDEX i = 0; i < length; ++i)
        if (d[i] != NULL_INT && (d[i] < 0 || d[i] >= bound)) return false;
    return true;
}

INDEX SymbolVector::find(INDEX start, INDEX length, const ConstantSP& target) const {
    if (!target || !target->isScalar()) return -1;
    int position;
    if (target->getType() == DT_VOID || (target->getCategory() == LITERAL && target->isNull())) {
        position = NULL_INT;
    } else if (target->getCategory() == LITERAL) {
        position = base_->find(target->getString());
        if (position < 0) return -1;
    } else {
        return -1;
    }
    INDEX begin = std::max<INDEX>(start, 0);
    long long end = std::min<long long>(static_cast<long long>(start) + length, size());
    for (INDEX i = begin; i < end; ++i)
        if (data()[i] == position) return i;
    return -1;
}

void SymbolVector::findEach(const Vector& targets, INDEX* out) const {
    std::vector<std::string> texts;
    std::vector<char> valid;
    literalTargets(targets, texts, valid);
    // Each text as its position in the base: the null for "", none (not
    // found anywhere) for a text the base does not hold.
    const INDEX n = targets.size();
    std::vector<int> codes(static_cast<size_t>(n), NULL_INT);
    for (INDEX k = 0; k < n; ++k) {
        if (!valid[k] || texts[k].empty()) continue;
        codes[k] = base_->find(texts[k]);
        if (codes[k] < 0) valid[k] = 0;
    }
    const int* own = data();
    firstPositions<int>(
        size(), [own](INDEX i) { return own[i]; }, n, [&codes](INDEX k) { return codes[k]; }, valid.data(), out);
}

int SymbolVector::getInt(INDEX index) const {
    return index >= 0 && index < size() ? data()[index] : NULL_INT;
}

std::string SymbolVector::getString(INDEX index) const {
    int k = getInt(index);
    return k == NULL_INT ? std::string() : base_->getSymbol(k);
}

void SymbolVector::setString(INDEX index, const std::string& v) {
    if (index < 0 || index >= size())
        throw RuntimeException("Index " + std::to_string(index) + " is out of range for a vector of size " +
                               std::to_string(size()) + ".");
    int k = positionOf(v);
    data()[index] = k;
    if (k == NULL_INT) containNull_ = true;
}

bool SymbolVector::appendInt(const int* buf, int len) { return appendUnits(buf, len); }

bool SymbolVector::appendString(const std::string* buf, int len) {
    if (len < 0) return false;
    INDEX old = size();
    int* d = extend(len);
    for (int i = 0; i < len; ++i) d[i] = positionOf(buf[i]);
    noteWritten(old, len);
    return true;
}

bool SymbolVector::appendString(const char** buf, int len) {
    if (len < 0) return false;
    INDEX old = size();
    int* d = extend(len);
    for (int i = 0; i < len; ++i) d[i] = (buf[i] && *buf[i]) ? base_->insert(buf[i]) : NULL_INT;
    noteWritten(old, len);
    return true;
}

bool SymbolVector::appendString(const std::string_view* texts, int n) {
    if (n < 0) return false;
    INDEX old = size();
    int* d = extend(n);
    base_->insert(texts, n, d);
    noteWritten(old, n);
    return true;
}

bool SymbolVector::getInt(INDEX start, int len, int* buf) const {
    if (!validRange(start, len, size())) return false;
    if (len > 0) std::memcpy(buf, data() + start, static_cast<size_t>(len) * sizeof(int));
    return true;
}

const int* SymbolVector::getIntConst(INDEX start, int len, int*) const {
    checkRange(start, len, size());
    return data() + start;
}

bool SymbolVector::getString(INDEX start, int len, std::string* buf) const {
    if (!validRange(start, len, size())) return false;
    forEachText(*base_, data() + start, len, [buf](int i, const std::string* text) { buf[i] = *text; });
    return true;
}

char** SymbolVector::getStringConst(INDEX start, int len, char** buf) const {
    checkRange(start, len, size());
    forEachText(*base_, data() + start, len,
                [buf](int i, const std::string* text) { buf[i] = const_cast<char*>(text->c_str()); });
    return buf;
}

KalvString** SymbolVector::getStringConst(INDEX start, int len, KalvString** buf) const {
    checkRange(start, len, size());
    forEachText(*base_, data() + start, len,
                [buf](int i, const std::string* text) { buf[i] = const_cast<KalvString*>(text); });
    return buf;
}

bool SymbolVector::setString(INDEX start, int len, const std::string* buf) {
    if (!validRange(start, len, size())) return false;
    int* d = data() + start;
    for (int i = 0; i < len; ++i) d[i] = positionOf(buf[i]);
    noteWritten(start, len);
    return true;
}

}  // namespace vecimpl
}  // namespace krv
