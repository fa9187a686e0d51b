// RowKeys: the flat key index of keyed tables and keyed stream tables.
#include "util/row_keys.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "krv/exceptions.h"
#include "krv/type_traits.h"
#include "krv/vector.h"

namespace krv {

namespace {

constexpr INDEX READ_CHUNK = 1024;

uint64_t mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    return x ^ (x >> 33);
}

// The value a floating key is compared by: -0.0 is 0.0 and every NaN one NaN.
uint64_t floatingBits(double v) {
    if (v == 0.0) v = 0.0;
    else if (std::isnan(v)) v = std::numeric_limits<double>::quiet_NaN();
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

[[noreturn]] void unreadable() { throw RuntimeException("the key values cannot be read."); }

}  // namespace

void RowKeys::setTypes(const std::vector<DATA_TYPE>& types) {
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
    bases_.assign(kinds_.size(), SymbolBaseSP());
    clear();
}

void RowKeys::clear() {
    count_ = 0;
    std::vector<uint64_t>().swap(words_);
    std::vector<uint64_t>().swap(textEnds_);
    std::string().swap(text_);
    std::vector<uint64_t>().swap(slots_);
    scratch_ = Batch();
    for (SymbolBaseSP& b : bases_) b = SymbolBaseSP();
}

size_t RowKeys::memoryBytes() const {
    return words_.capacity() * 8 + textEnds_.capacity() * 8 + text_.capacity() + slots_.capacity() * 8;
}

void RowKeys::rehash(size_t capacity) {
    std::vector<uint64_t> old;
    old.swap(slots_);
    slots_.assign(capacity, 0);
    const size_t mask = capacity - 1;
    for (uint64_t s : old) {
        if (s == 0) continue;
        // The slot keeps the hash's high half; the low bits of the position
        // in the array come from it too (the same mix fills both halves).
        size_t at = static_cast<size_t>(mix(s >> 32)) & mask;
        while (slots_[at] != 0) at = (at + 1) & mask;
        slots_[at] = s;
    }
}

void RowKeys::reserve(size_t n) {
    // A growth at least doubles: asked for the size plus a batch each time,
    // anything less would copy every key per batch.
    auto grow = [](auto& v, size_t want) {
        if (want > v.capacity()) v.reserve(std::max(want, 2 * v.capacity()));
    };
    grow(words_, n * fixed_);
    if (texts_) grow(textEnds_, n);
    size_t cap = 16;
    while (cap < 2 * n) cap <<= 1;
    if (cap > slots_.size()) rehash(cap);
}

void RowKeys::place(uint64_t hash, uint32_t position) {
    const size_t mask = slots_.size() - 1;
    size_t at = static_cast<size_t>(mix(hash >> 32)) & mask;
    while (slots_[at] != 0) at = (at + 1) & mask;
    slots_[at] = (hash & 0xffffffff00000000ULL) | (static_cast<uint64_t>(position) + 1);
}

void RowKeys::truncate(size_t n) {
    if (n >= count_) return;
    count_ = n;
    words_.resize(n * fixed_);
    if (texts_) {
        textEnds_.resize(n);
        text_.resize(n == 0 ? 0 : static_cast<size_t>(textEnds_.back()));
    }
    // The slots of the keys kept placed again (a refused batch: rare). A slot
    // holds what placing it needs, so no key is read.
    std::vector<uint64_t> kept;
    for (uint64_t s : slots_)
        if (s != 0 && (s & 0xffffffffULL) <= n) kept.push_back(s);
    std::fill(slots_.begin(), slots_.end(), 0);
    const size_t mask = slots_.size() - 1;
    for (uint64_t s : kept) {
        size_t at = static_cast<size_t>(mix(s >> 32)) & mask;
        while (slots_[at] != 0) at = (at + 1) & mask;
        slots_[at] = s;
    }
}

void RowKeys::readSymbols(size_t k, const Vector& column, INDEX start, INDEX n, bool adding, std::vector<int>& codes) {
    codes.resize(static_cast<size_t>(n));
    SymbolBaseSP own = column.getType() == DT_SYMBOL ? column.getSymbolBase() : SymbolBaseSP();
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

void RowKeys::read(const std::vector<ConstantSP>& columns, INDEX start, INDEX n, bool adding, Batch& batch) {
    if (columns.size() != kinds_.size()) throw RuntimeException("the key values cannot be read.");
    const size_t rows = static_cast<size_t>(n);
    batch.size = n;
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
        uint64_t* out = batch.words.data() + f;
        if (kind == Kind::SYMBOL) {
            readSymbols(k, col, start, n, adding, codes);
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
            if (kinds_[k] == Kind::VIEW && col.getStringView(start, static_cast<int>(n), views.back().data())) continue;
            owned.emplace_back(rows);
            if (!col.getString(start, static_cast<int>(n), owned.back().data())) unreadable();
            for (size_t i = 0; i < rows; ++i) views.back()[i] = owned.back()[i];
        }
        for (size_t i = 0; i < rows; ++i) {
            for (const auto& column : views) {
                const std::string_view v = column[i];
                const uint32_t len = static_cast<uint32_t>(v.size());
                batch.text.append(reinterpret_cast<const char*>(&len), sizeof len).append(v.data(), v.size());
            }
            batch.textEnds[i] = batch.text.size();
        }
    }
    // The hashes.
    for (size_t i = 0; i < rows; ++i) {
        uint64_t h = batch.hashes[i];
        const uint64_t* w = batch.words.data() + i * fixed_;
        for (size_t k = 0; k < fixed_; ++k) h = mix(h ^ w[k]) + k;
        if (texts_) {
            const uint64_t from = i == 0 ? 0 : batch.textEnds[i - 1];
            h = mix(h ^ std::hash<std::string_view>()(std::string_view(batch.text.data() + from, batch.textEnds[i] - from)));
        }
        batch.hashes[i] = h;
    }
}

bool RowKeys::equal(const Batch& batch, INDEX i, uint32_t position) const {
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

INDEX RowKeys::find(const Batch& batch, INDEX i) const {
    if (slots_.empty()) return -1;
    const uint64_t h = batch.hashes[static_cast<size_t>(i)];
    const uint64_t tag = h & 0xffffffff00000000ULL;
    const size_t mask = slots_.size() - 1;
    for (size_t at = static_cast<size_t>(mix(h >> 32)) & mask;; at = (at + 1) & mask) {
        const uint64_t s = slots_[at];
        if (s == 0) return -1;
        if ((s & 0xffffffff00000000ULL) == tag) {
            const uint32_t position = static_cast<uint32_t>(s & 0xffffffffULL) - 1;
            if (equal(batch, i, position)) return static_cast<INDEX>(position);
        }
    }
}

void RowKeys::push(const Batch& batch, INDEX i) {
    // All or nothing: a key half stored would shift every later record.
    const size_t b = static_cast<size_t>(i);
    const size_t words = words_.size();
    const size_t bytes = text_.size();
    try {
        if (fixed_ > 0) words_.insert(words_.end(), batch.words.begin() + b * fixed_, batch.words.begin() + (b + 1) * fixed_);
        if (texts_) {
            const uint64_t from = b == 0 ? 0 : batch.textEnds[b - 1];
            text_.append(batch.text.data() + from, batch.textEnds[b] - from);
            textEnds_.push_back(text_.size());
        }
    } catch (...) {
        words_.resize(words);
        text_.resize(bytes);
        throw;
    }
    ++count_;
}

INDEX RowKeys::findOrAdd(const Batch& batch, INDEX i, bool& added) {
    const INDEX found = find(batch, i);
    added = found < 0;
    if (!added) return found;
    if (count_ >= static_cast<size_t>(std::numeric_limits<INDEX>::max())) throw RuntimeException("the index cannot hold more keys.");
    if (2 * (count_ + 1) > slots_.size()) reserve(std::max<size_t>(count_ + 1, 2 * count_));
    push(batch, i);
    place(batch.hashes[static_cast<size_t>(i)], static_cast<uint32_t>(count_ - 1));  // room made above
    return static_cast<INDEX>(count_ - 1);
}

void RowKeys::addUnreachable() {
    words_.resize(words_.size() + fixed_, 0);
    if (texts_) textEnds_.push_back(text_.size());
    ++count_;
}

}  // namespace krv
