// RowKeys: the flat key index of keyed tables and keyed stream tables.
#include "util/row_keys.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "core/hash_mix.h"
#include "krv/exceptions.h"
#include "krv/type_traits.h"
#include "krv/vector.h"

namespace krv {

namespace {

// Rows converted per call in read(), which keeps its stack buffers at 8 KiB. A batch of 2500 rows
// goes in runs of 1024, 1024 and 452.
constexpr INDEX READ_CHUNK = 1024;

uint64_t mix(uint64_t x) { return mix64(x); }

// The value a floating key is compared by: -0.0 is 0.0 and every NaN one NaN.
uint64_t floatingBits(double v) {
    // The test also holds for -0.0, whose sign bit differs from that of 0.0. Words are hashed and
    // compared as bits, so both zeros must leave here with one pattern. NaN never equals itself as
    // a double, but does as one fixed pattern.
    if (v == 0.0) v = 0.0;
    else if (std::isnan(v)) v = std::numeric_limits<double>::quiet_NaN();
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

[[noreturn]] void unreadable() { throw RuntimeException("the key values cannot be read."); }

}  // namespace

// Fixes the layout of a key. Each non-text column takes one word, in column order, and text
// columns share one record. Types (INT, STRING, SYMBOL) give fixed_ = 2 and texts_ = true, with
// the symbol in word 1.
void RowKeys::setTypes(const std::vector<DATA_TYPE>& types, bool copies) {
    copies_ = copies;
    kinds_.clear();
    fixed_ = 0;
    texts_ = false;
    for (DATA_TYPE t : types) {
        Kind kind;
        if (t == DT_SYMBOL) kind = Kind::SYMBOL;
        else if (t == DT_STRING || t == DT_BLOB) kind = Kind::VIEW;
        else {
            switch (typeCategory(t)) {
                case FLOATING: kind = Kind::FLOAT; break;
                case LOGICAL:
                case INTEGRAL:
                case TEMPORAL: kind = Kind::FIXED; break;
                default: kind = Kind::TEXT; break;  // decimals, 16-byte values, ANY: by their text
            }
        }
        kinds_.push_back(kind);
        if (kind == Kind::VIEW || kind == Kind::TEXT) texts_ = true;
        else ++fixed_;
    }
    // One entry per key column, so that bases_ is indexed by the column's number like kinds_.
    // Entries of columns that are not SYMBOL stay null. clear() only resets entries and relies on
    // this size.
    bases_.assign(kinds_.size(), SymbolBaseSP());
    clear();
}

// The column kinds and the choice of keeping copies survive, so the index can be filled again at
// once.
void RowKeys::clear() {
    unsigned shift;
    // Never fewer than 16 slots, even with no key: probe() and prefetch() read a slot without
    // asking whether there is one.
    slots_ = emptySlots(16, shift);
    shift_ = shift;
    count_ = 0;
    words_.release();
    textEnds_.release();
    text_.release();
    scratch_ = Batch();
    for (SymbolBaseSP& b : bases_) b = SymbolBaseSP();
}

// Counts what is reserved, not what is filled. The scratch batch and the symbol bases are not in
// the sum.
size_t RowKeys::memoryBytes() const {
    return words_.capacity() * 8 + textEnds_.capacity() * 8 + text_.capacity() + slots_.size() * 8;
}

// Puts a slot at the first free place from its home, without comparing keys. The caller passes
// each key's slot once and leaves the array with a free slot, or the loop would not end.
void RowKeys::placeSlot(uint64_t slot) {
    const size_t mask = slots_.size() - 1;
    // The slot stands in for the hash: home() takes only top bits, and the slot's high half is
    // that of the hash. This holds while shift_ is at least 32, that is up to 2^32 slots.
    size_t at = home(slot);
    while (slots_[at] != 0) at = (at + 1) & mask;
    slots_[at] = slot;
}

// `capacity` must be a power of two above 1. For 16 slots, bits is 4 and shift 60, so the top 4
// bits of a hash give a home from 0 to 15.
Scratch<uint64_t> RowKeys::emptySlots(size_t capacity, unsigned& shift) {
    Scratch<uint64_t> slots(capacity);
    std::memset(slots.data(), 0, capacity * sizeof(uint64_t));
    unsigned bits = 0;
    while ((size_t(1) << bits) < capacity) ++bits;
    shift = 64 - bits;
    return slots;
}

void RowKeys::rehash(size_t capacity) {
    // The new array first: when it cannot be had, nothing has changed.
    unsigned shift;
    Scratch<uint64_t> grown = emptySlots(capacity, shift);
    Scratch<uint64_t> old(std::move(slots_));
    slots_ = std::move(grown);
    // Set together with slots_ and before any slot is placed: placeSlot() takes its mask from the
    // one and the home from the other.
    shift_ = shift;
    // In the old order: a slot's home in the doubled array is twice its old
    // one (or one past), so the writes mostly go forward.
    for (uint64_t s : old)
        if (s != 0) placeSlot(s);
}

// `n` is the total number of keys, not the number to come. The text bytes get no room here, as
// their length is not known from a count; push() grows them.
void RowKeys::reserve(size_t n) {
    // A growth at least doubles: asked for the size plus a batch each time,
    // anything less would copy every key per batch.
    auto grow = [](auto& v, size_t want) {
        if (want > v.capacity()) v.reserve(std::max(want, 2 * v.capacity()));
    };
    // Keeps n * fixed_ * 8, the bytes of the words, from wrapping round to a small number.
    if (fixed_ > 0 && n > SIZE_MAX / 8 / fixed_) throw RuntimeException("the index cannot hold more keys.");
    if (copies_) {
        grow(words_, n * fixed_);
        if (texts_) grow(textEnds_, n);
    }
    // The smallest power of two that leaves the array at most half full: 8 keys fit in 16 slots, 9
    // need 32. A smaller result than the present array is ignored, so the array does not shrink
    // here.
    size_t cap = 16;
    while (cap < 2 * n) cap <<= 1;
    if (cap > slots_.size()) rehash(cap);
}

void RowKeys::truncate(size_t n) {
    if (n >= count_) return;
    count_ = n;
    if (copies_) words_.resize(n * fixed_);
    if (copies_ && texts_) {
        textEnds_.resize(n);
        // The end of the last key kept is where the text is cut. With no key left there is no last
        // end to read.
        text_.resize(n == 0 ? 0 : static_cast<size_t>(textEnds_.back()));
    }
    // The slots of the keys kept placed again (a refused batch: rare). A slot
    // holds what placing it needs, so no key is read.
    std::vector<uint64_t> kept;
    for (uint64_t s : slots_)
        if (s != 0 && (s & 0xffffffffULL) <= n) kept.push_back(s);
    // Emptying only the dropped slots would break probes: a kept key that had moved past one of
    // them would be cut off by the new gap and no longer be found.
    std::fill(slots_.begin(), slots_.end(), uint64_t(0));
    for (uint64_t s : kept) placeSlot(s);
}

// Fills `codes` with positions in the index's base for column k, so that equal texts get equal
// codes whichever base the column came with.
void RowKeys::readSymbols(size_t k, const Vector& column, INDEX start, INDEX n, bool adding, std::vector<int>& codes) {
    codes.resize(static_cast<size_t>(n));
    SymbolBaseSP own = column.getType() == DT_SYMBOL ? column.getSymbolBase() : SymbolBaseSP();
    // The first column read settles the base. A SYMBOL column's own base is shared rather than
    // copied, so later reads of columns on that base take their codes as they are, with no text
    // looked up.
    if (!bases_[k]) bases_[k] = own ? own : SymbolBaseSP(new SymbolBase());
    if (own && own.get() == bases_[k].get()) {
        if (!column.getInt(start, static_cast<int>(n), codes.data())) unreadable();
        return;
    }
    // Another base (or texts): each text's position in the index's base.
    std::vector<std::string_view> views(static_cast<size_t>(n));
    if (!column.getStringView(start, static_cast<int>(n), views.data())) unreadable();
    if (adding) {
        bases_[k]->insert(views.data(), static_cast<int>(n), codes.data());
        return;
    }
    for (INDEX i = 0; i < n; ++i) {
        const std::string_view v = views[static_cast<size_t>(i)];
        codes[static_cast<size_t>(i)] = v.empty() ? NULL_INT : bases_[k]->find(std::string(v));  // -1: held by no key
    }
}

// Fills the batch in three steps: words, text records, then hashes, which need both. Keys are laid
// out as in the arenas, so that equal() can compare them as bytes.
void RowKeys::read(const std::vector<ConstantSP>& columns, INDEX start, INDEX n, bool adding, Batch& batch) {
    if (columns.size() != kinds_.size()) throw RuntimeException("the key values cannot be read.");
    const size_t rows = static_cast<size_t>(n);
    batch.words.resize(rows * fixed_);
    batch.hashes.assign(rows, 0x243f6a8885a308d3ULL);
    if (texts_) {
        batch.textEnds.assign(rows, 0);
        batch.text.clear();
    }
    // Fixed-width columns straight into the key words, one column at a time.
    std::vector<int> codes;
    size_t f = 0;
    for (size_t k = 0; k < kinds_.size(); ++k) {
        const Kind kind = kinds_[k];
        if (kind == Kind::VIEW || kind == Kind::TEXT) continue;
        if (!columns[k] || !columns[k]->isVector()) unreadable();
        const auto& col = static_cast<const Vector&>(*columns[k]);
        // Words lie key by key, while the columns are read one at a time, so each column writes
        // with a stride of fixed_. With 3 fixed columns, row 2 of the second one (f = 1) goes to
        // word 2 * 3 + 1 = 7.
        uint64_t* out = batch.words.data() + f;
        if (kind == Kind::SYMBOL) {
            readSymbols(k, col, start, n, adding, codes);
            // Widened through a signed type, so negative codes such as -1 fill the high half with
            // ones. equalRow() widens the same way, or the words would not match.
            for (size_t i = 0; i < rows; ++i) out[i * fixed_] = static_cast<uint64_t>(static_cast<long long>(codes[i]));
        } else if (kind == Kind::FLOAT) {
            double buf[READ_CHUNK];
            for (INDEX from = 0; from < n; from += READ_CHUNK) {
                const int len = static_cast<int>(std::min<INDEX>(READ_CHUNK, n - from));
                if (!col.getDouble(start + from, len, buf)) unreadable();
                for (int i = 0; i < len; ++i) out[(static_cast<size_t>(from) + i) * fixed_] = floatingBits(buf[i]);
            }
        } else {
            long long buf[READ_CHUNK];
            for (INDEX from = 0; from < n; from += READ_CHUNK) {
                const int len = static_cast<int>(std::min<INDEX>(READ_CHUNK, n - from));
                if (!col.getLong(start + from, len, buf)) unreadable();
                for (int i = 0; i < len; ++i) out[(static_cast<size_t>(from) + i) * fixed_] = static_cast<uint64_t>(buf[i]);
            }
        }
        ++f;
    }
    // Text columns: each key's texts, length first, in one record.
    if (texts_) {
        std::vector<std::vector<std::string_view>> views;
        std::vector<std::vector<std::string>> owned;
        views.reserve(kinds_.size());
        owned.reserve(kinds_.size());
        for (size_t k = 0; k < kinds_.size(); ++k) {
            if (kinds_[k] != Kind::VIEW && kinds_[k] != Kind::TEXT) continue;
            if (!columns[k] || !columns[k]->isVector()) unreadable();
            const auto& col = static_cast<const Vector&>(*columns[k]);
            views.emplace_back(rows);
            // A VIEW column that cannot give views falls through to getString(), as TEXT columns
            // do from the start.
            if (kinds_[k] == Kind::VIEW && col.getStringView(start, static_cast<int>(n), views.back().data())) continue;
            owned.emplace_back(rows);
            if (!col.getString(start, static_cast<int>(n), owned.back().data())) unreadable();
            // These views point into `owned`, which must outlive the copying below.
            for (size_t i = 0; i < rows; ++i) views.back()[i] = owned.back()[i];
        }
        // Sized once, then copied: no growth check per text.
        size_t total = 0;
        for (const auto& column : views)
            for (size_t i = 0; i < rows; ++i) total += sizeof(uint32_t) + column[i].size();
        batch.text.resize(total);
        char* out = batch.text.data();
        size_t at = 0;
        for (size_t i = 0; i < rows; ++i) {
            for (const auto& column : views) {
                const std::string_view v = column[i];
                const uint32_t len = static_cast<uint32_t>(v.size());
                // The lengths keep column borders apart: ("ab", "c") and ("a", "bc") would
                // otherwise both be "abc". Each takes 4 + 2 + 4 + 1 = 11 bytes here, but with
                // different prefixes.
                std::memcpy(out + at, &len, sizeof len);
                std::memcpy(out + at + sizeof len, v.data(), v.size());
                at += sizeof len + v.size();
            }
            batch.textEnds[i] = at;
        }
    }
    // The hashes.
    for (size_t i = 0; i < rows; ++i) {
        uint64_t h = batch.hashes[i];
        const uint64_t* w = batch.words.data() + i * fixed_;
        // Each word is mixed into the result of those before it, so the order of the columns
        // counts: (1, 2) and (2, 1) generally hash apart.
        for (size_t k = 0; k < fixed_; ++k) h = mix(h ^ w[k]) + k;
        if (texts_) {
            const uint64_t from = i == 0 ? 0 : batch.textEnds[i - 1];
            h = mix(h ^ std::hash<std::string_view>()(std::string_view(batch.text.data() + from, batch.textEnds[i] - from)));
        }
        batch.hashes[i] = h;
    }
}

// The slower way of copyKey(), taken when an arena lacks room; append() grows it.
void RowKeys::push(const Batch& batch, INDEX i) {
    // All or nothing: a key half stored would shift every later record.
    const size_t b = static_cast<size_t>(i);
    const size_t words = words_.size();
    const size_t bytes = text_.size();
    try {
        if (fixed_ > 0) words_.append(batch.words.data() + b * fixed_, fixed_);
        if (texts_) {
            const uint64_t from = b == 0 ? 0 : batch.textEnds[b - 1];
            text_.append(batch.text.data() + from, batch.textEnds[b] - from);
            // Last on purpose: if it fails, textEnds_ is unchanged, so the handler has only the
            // words and the text to cut back. Cutting back needs no memory.
            textEnds_.push(text_.size());
        }
    } catch (...) {
        words_.resize(words);
        text_.resize(bytes);
        throw;
    }
    ++count_;
}

void RowKeys::tooMany() { throw RuntimeException("the index cannot hold more keys."); }

// Keeps positions in step with the table's rows. No slot is written, so no probe can arrive at
// this position.
void RowKeys::addUnreachable() {
    if (copies_) {
        // Zero words and an empty text record fill the place, since a later key is located by its
        // position times fixed_ and by the end of the record before it.
        words_.resize(words_.size() + fixed_, 0);
        if (texts_) textEnds_.push(text_.size());
    }
    ++count_;
}

void RowKeys::copyFrom(const RowKeys& other) {
    if (!other.copies_) throw RuntimeException("an index without copies of its keys cannot be copied.");
    kinds_ = other.kinds_;
    fixed_ = other.fixed_;
    texts_ = other.texts_;
    copies_ = true;
    // A base of its own, its texts at the same positions: the two indexes
    // add texts under different locks.
    bases_.assign(other.bases_.size(), SymbolBaseSP());
    for (size_t k = 0; k < other.bases_.size(); ++k) {
        if (!other.bases_[k]) continue;
        bases_[k] = SymbolBaseSP(new SymbolBase());
        // Inserted in order of position, because the copied words hold positions in the base and
        // are not translated.
        for (int i = 0; i < other.bases_[k]->size(); ++i) bases_[k]->insert(other.bases_[k]->getSymbol(i));
    }
    auto copyBuffer = [](auto& to, const auto& from) {
        to.release();
        // The same room as the source has, not just its size, so keys added next need not grow the
        // arenas at once.
        to.reserve(from.capacity());
        to.append(from.data(), from.size());
    };
    copyBuffer(words_, other.words_);
    copyBuffer(textEnds_, other.textEnds_);
    copyBuffer(text_, other.text_);
    // The slots can be taken byte for byte: hashes, positions and shift_ are the same in both
    // indexes.
    slots_ = Scratch<uint64_t>(other.slots_.size());
    std::memcpy(slots_.data(), other.slots_.data(), other.slots_.size() * sizeof(uint64_t));
    shift_ = other.shift_;
    count_ = other.count_;
}

// Only the arenas are filled. The slots already hold the right hashes and positions, so keys are
// copied in row order without being probed for. A row whose position is unreachable is copied too,
// and stays unreachable.
void RowKeys::keepCopies(const std::vector<ConstantSP>& columns) {
    if (copies_) return;
    const size_t n = count_;
    if (!columns.empty() && columns[0] && static_cast<size_t>(columns[0]->size()) < n) unreadable();
    // Set before reserve(), which makes room in the arenas only for an index with copies. count_
    // starts from 0 because copyKey() counts each key again up to n.
    copies_ = true;
    count_ = 0;
    try {
        reserve(n);
        Batch batch;
        // Read in blocks, so the batch holds at most 65536 keys at a time rather than a second
        // copy of the whole index.
        constexpr INDEX BLOCK = 65536;
        for (size_t start = 0; start < n; start += BLOCK) {
            const INDEX len = static_cast<INDEX>(std::min<size_t>(BLOCK, n - start));
            read(columns, static_cast<INDEX>(start), len, true, batch);
            for (INDEX i = 0; i < len; ++i) copyKey(batch, i);
        }
    } catch (...) {
        copies_ = false;
        count_ = n;
        words_.release();
        textEnds_.release();
        text_.release();
        throw;
    }
}

// Finds where the key at `position` can be read. With batchFrom_ = 1000 and position 1003, it is
// the batch's key batchRows_[3], whose row need not be in the columns yet; position 999 is row 999
// of the columns.
bool RowKeys::equalHeld(const Batch& batch, INDEX i, uint32_t position) const {
    if (position >= batchFrom_) return sameKeys(batch, static_cast<size_t>(i), static_cast<size_t>(batchRows_[position - batchFrom_]));
    // Outside a Rows scope batchFrom_ is SIZE_MAX, so every position comes here and is refused.
    if (!rows_) throw RuntimeException("the index has no rows to compare its keys with.");
    return equalRow(batch, i, static_cast<INDEX>(position));
}

bool RowKeys::sameKeys(const Batch& batch, size_t a, size_t b) const {
    if (fixed_ > 0 && std::memcmp(batch.words.data() + a * fixed_, batch.words.data() + b * fixed_, fixed_ * 8) != 0) return false;
    if (!texts_) return true;
    const uint64_t af = a == 0 ? 0 : batch.textEnds[a - 1];
    const uint64_t bf = b == 0 ? 0 : batch.textEnds[b - 1];
    const uint64_t len = batch.textEnds[a] - af;
    // Lengths first: the byte comparison then stays inside both records.
    return len == batch.textEnds[b] - bf && std::memcmp(batch.text.data() + af, batch.text.data() + bf, len) == 0;
}

bool RowKeys::equalRow(const Batch& batch, INDEX i, INDEX row) const {
    // Row `row`'s key read as read() reads a batch, column by column, each
    // compared as it is read.
    const size_t b = static_cast<size_t>(i);
    // `words` and `text` walk through key i in step with the columns: a fixed-width column moves
    // the one by a word, a text column the other past its prefix and bytes. A mismatch returns at
    // once, so neither needs to be kept right after it.
    const uint64_t* words = batch.words.data() + b * fixed_;
    const char* text = texts_ ? batch.text.data() + (b == 0 ? 0 : batch.textEnds[b - 1]) : nullptr;
    const std::vector<ConstantSP>& columns = *rows_;
    if (columns.size() != kinds_.size()) unreadable();
    for (size_t k = 0; k < kinds_.size(); ++k) {
        if (!columns[k] || !columns[k]->isVector()) unreadable();
        const auto& col = static_cast<const Vector&>(*columns[k]);
        switch (kinds_[k]) {
            case Kind::FIXED: {
                long long v;
                if (!col.getLong(row, 1, &v)) unreadable();
                if (static_cast<uint64_t>(v) != *words++) return false;
                break;
            }
            case Kind::FLOAT: {
                double v;
                if (!col.getDouble(row, 1, &v)) unreadable();
                if (floatingBits(v) != *words++) return false;
                break;
            }
            case Kind::SYMBOL: {
                int code;
                // On the index's own base the codes compare directly. On another base the same
                // number may mean another text, so the text is looked up instead.
                if (col.getType() == DT_SYMBOL && col.getSymbolBase().get() == bases_[k].get()) {
                    if (!col.getInt(row, 1, &code)) unreadable();
                } else {
                    std::string_view v;
                    if (!col.getStringView(row, 1, &v)) unreadable();
                    code = v.empty() ? NULL_INT : (bases_[k] ? bases_[k]->find(std::string(v)) : -1);
                    if (code == -1) return false;  // a text no key holds
                }
                if (static_cast<uint64_t>(static_cast<long long>(code)) != *words++) return false;
                break;
            }
            case Kind::VIEW:
            case Kind::TEXT: {
                std::string owned;
                std::string_view v;
                if (kinds_[k] != Kind::VIEW || !col.getStringView(row, 1, &v)) {
                    if (!col.getString(row, 1, &owned)) unreadable();
                    v = owned;
                }
                uint32_t len;
                // Copied out because a prefix may start at any byte of the record, not only where
                // a uint32_t may be read.
                std::memcpy(&len, text, sizeof len);
                if (len != v.size() || std::memcmp(text + sizeof len, v.data(), len) != 0) return false;
                text += sizeof len + len;
                break;
            }
        }
    }
    return true;
}

}  // namespace krv
