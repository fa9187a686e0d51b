// The key store shared by sets and dictionaries, and the Set value.

#include "krv/set.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>

#include "krv/decimal.h"
#include "krv/exceptions.h"
#include "krv/iterator.h"
#include "krv/type_traits.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "core/hash_mix.h"

namespace krv {
namespace detail {

namespace {

enum KeyKind { KIND_NONE = 0, KIND_INTEGRAL, KIND_FLOATING, KIND_TEXT, KIND_BINARY, KIND_DECIMAL };

constexpr INDEX EMPTY_BUCKET = -1;
constexpr INDEX TOMBSTONE = -2;

int kindOf(DATA_TYPE type) {
    switch (typeCategory(type)) {
        case LOGICAL: case INTEGRAL: case TEMPORAL: return KIND_INTEGRAL;
        case FLOATING: return KIND_FLOATING;
        case LITERAL: return KIND_TEXT;
        case BINARY: return KIND_BINARY;
        case DENARY: return KIND_DECIMAL;
        default: return KIND_NONE;
    }
}

bool isTemporal(DATA_TYPE type) { return typeCategory(type) == TEMPORAL; }

// Bytes of an integral or temporal count (decimal: of the unscaled value).
int widthOf(DATA_TYPE type) { return typeWidth(type); }

int maxScale(DATA_TYPE type) {
    return type == DT_DECIMAL32 ? 9 : type == DT_DECIMAL64 ? 18 : 38;
}

// A non-null value fits a count of `width` bytes (whose minimum is the null).
bool fitsWidth(long long v, int width) {
    switch (width) {
        case 1: return v > -128 && v <= 127;
        case 2: return v > SHRT_MIN && v <= SHRT_MAX;
        case 4: return v > INT_MIN && v <= INT_MAX;
        default: return true;
    }
}

bool fitsDecimal(int128 v, int width) {
    switch (width) {
        case 4: return v > INT_MIN && v <= INT_MAX;
        case 8: return v > LLONG_MIN && v <= LLONG_MAX;
        default: return v != NULL_INT128_DECIMAL;
    }
}

int128 pow10(int exponent) {
    int128 r = 1;
    for (int i = 0; i < exponent; ++i) r *= 10;
    return r;
}

// An integer as an unscaled decimal at `scale`; false on overflow.
bool scaleInteger(long long v, int scale, int width, int128& out) {
    const int128 limit = (~static_cast<unsigned __int128>(0) >> 1) / static_cast<unsigned __int128>(pow10(scale));
    const int128 wide = v;
    if (wide > limit || -wide > limit) return false;
    out = wide * pow10(scale);
    return fitsDecimal(out, width);
}

int128 doubleBits(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return static_cast<int128>(bits);
}

double bitsDouble(int128 v) {
    const uint64_t bits = static_cast<uint64_t>(v);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// Canonical float key; false when the value is beyond a FLOAT key's range.
bool floatingKey(double d, bool asFloat, int128& out) {
    if (std::isnan(d) || std::isinf(d) || d == NULL_DOUBLE || (asFloat && static_cast<float>(d) == NULL_FLOAT)) {
        out = doubleBits(NULL_DOUBLE);
        return true;
    }
    if (asFloat) {
        if (std::fabs(d) > FLT_MAX) return false;
        d = static_cast<float>(d);
    }
    if (d == 0) d = 0;  // -0.0 and 0.0 are one key
    out = doubleBits(d);
    return true;
}

size_t bucketCountFor(INDEX entries) {
    size_t n = 16;
    while (n * 3 < static_cast<size_t>(entries) * 4 + 4) n <<= 1;
    return n;
}

}  // namespace

bool KeyStore::supportsKeyType(DATA_TYPE type, int scale) {
    const int kind = kindOf(type);
    if (kind == KIND_NONE) return false;
    if (kind == KIND_DECIMAL) return scale >= 0 && scale <= maxScale(type);
    return true;
}

KeyStore::KeyStore(DATA_TYPE keyType, int keyScale, bool withValues)
    : keyType_(keyType), keyScale_(kindOf(keyType) == KIND_DECIMAL ? keyScale : 0), kind_(kindOf(keyType)),
      withValues_(withValues) {
    if (!supportsKeyType(keyType, keyScale))
        throw RuntimeException("Keys of type " + Util::getDataTypeString(keyType) + " are not supported.");
}

void KeyStore::reserve(INDEX capacity) {
    if (capacity <= 0) return;
    // Callers ask for their size plus a batch: growing by the batch alone
    // would copy every slot on each batch (quadratic over many batches), so
    // a growth at least doubles what is held.
    size_t want = static_cast<size_t>(capacity);
    if (want > hashes_.capacity()) want = std::max(want, 2 * hashes_.capacity());
    hashes_.reserve(want);
    alive_.reserve(want);
    if (kind_ == KIND_TEXT) texts_.reserve(want); else nums_.reserve(want);
    if (withValues_) values_.reserve(want);
    const size_t buckets = bucketCountFor(capacity);
    if (buckets > buckets_.size()) rebuildBuckets(buckets);
}

void KeyStore::clear() {
    nums_.clear();
    texts_.clear();
    hashes_.clear();
    alive_.clear();
    values_.clear();
    std::fill(buckets_.begin(), buckets_.end(), EMPTY_BUCKET);
    usedBuckets_ = 0;
    live_ = 0;
}

bool KeyStore::encode(const Constant& key, Key& out) const {
    if (!key.isScalar()) return false;
    const DATA_TYPE st = key.getType();
    const int sk = kindOf(st);
    const bool null = st == DT_VOID || key.isNull();
    if (st == DT_VOID && kind_ != KIND_TEXT) {
        out.num = kind_ == KIND_INTEGRAL ? NULL_LONG
                  : kind_ == KIND_FLOATING ? doubleBits(NULL_DOUBLE)
                  : kind_ == KIND_DECIMAL ? NULL_INT128_DECIMAL : 0;
        return true;
    }
    switch (kind_) {
        case KIND_INTEGRAL: {
            if (sk != KIND_INTEGRAL) return false;
            if (isTemporal(keyType_) && isTemporal(st) && st != keyType_) return false;
            if (null) { out.num = NULL_LONG; return true; }
            const long long v = key.getLong();
            if (!fitsWidth(v, widthOf(keyType_))) return false;
            out.num = v;
            return true;
        }
        case KIND_FLOATING:
            if (!(sk == KIND_FLOATING || sk == KIND_DECIMAL || (sk == KIND_INTEGRAL && !isTemporal(st)))) return false;
            return floatingKey(null ? NULL_DOUBLE : key.getDouble(), keyType_ == DT_FLOAT, out.num);
        case KIND_TEXT:
            if (st == DT_VOID) { out.text.clear(); return true; }
            if (sk != KIND_TEXT) return false;
            if (st == DT_SYMBOL) out.text = key.getString(); else out.text = key.getStringRef();
            return true;
        case KIND_BINARY:
            if (st != keyType_) return false;
            out.num = null ? 0 : key.getInt128();
            return true;
        case KIND_DECIMAL: {
            if (null && (sk == KIND_DECIMAL || sk == KIND_INTEGRAL)) { out.num = NULL_INT128_DECIMAL; return true; }
            if (sk == KIND_DECIMAL) {
                // Its exact value at the key scale, or no key (a digit past
                // that scale, or beyond the key type).
                const int own = key.getExtraParamForType();
                return decimal_util::rescaleExact(key.getDecimal128(own), own, keyScale_, out.num) &&
                       fitsDecimal(out.num, widthOf(keyType_));
            }
            if (sk == KIND_INTEGRAL && !isTemporal(st)) return scaleInteger(key.getLong(), keyScale_, widthOf(keyType_), out.num);
            return false;
        }
        default:
            return false;
    }
}

bool KeyStore::encodeAll(const Constant& keys, std::vector<Key>& out) const {
    out.clear();
    if (keys.isScalar()) {
        out.resize(1);
        return encode(keys, out[0]);
    }
    if (!(keys.isVector() || keys.isPair()) || keys.isArrayVector()) return false;
    const Vector* vec = dynamic_cast<const Vector*>(&keys);
    if (vec == nullptr) return false;
    const INDEX n = vec->size();
    out.resize(n);
    if (n == 0) return true;
    const DATA_TYPE st = vec->getType();
    const int sk = kindOf(st);

    auto perElement = [&]() {
        for (INDEX i = 0; i < n; ++i) {
            ConstantSP e = vec->get(i);
            if (!e || !encode(*e, out[i])) return false;
        }
        return true;
    };
    if (st == DT_ANY || st == DT_VOID) return perElement();

    // Bulk reads by the key kind; a read the vector does not offer falls back to elements.
    switch (kind_) {
        case KIND_INTEGRAL: {
            if (sk != KIND_INTEGRAL) return false;
            if (isTemporal(keyType_) && isTemporal(st) && st != keyType_) return false;
            std::vector<long long> buf(n);
            if (!vec->getLong(0, n, buf.data())) return perElement();
            const int width = widthOf(keyType_);
            for (INDEX i = 0; i < n; ++i) {
                if (buf[i] != NULL_LONG && !fitsWidth(buf[i], width)) return false;
                out[i].num = buf[i];
            }
            return true;
        }
        case KIND_FLOATING: {
            if (!(sk == KIND_FLOATING || sk == KIND_DECIMAL || (sk == KIND_INTEGRAL && !isTemporal(st)))) return false;
            std::vector<double> buf(n);
            if (!vec->getDouble(0, n, buf.data())) return perElement();
            for (INDEX i = 0; i < n; ++i)
                if (!floatingKey(buf[i], keyType_ == DT_FLOAT, out[i].num)) return false;
            return true;
        }
        case KIND_TEXT: {
            if (sk != KIND_TEXT) return false;
            std::vector<std::string> buf(n);
            if (!vec->getString(0, n, buf.data())) return perElement();
            for (INDEX i = 0; i < n; ++i) out[i].text = std::move(buf[i]);
            return true;
        }
        case KIND_BINARY: {
            if (st != keyType_) return false;
            std::vector<int128> buf(n);
            const unsigned char* p = vec->getBinaryConst(0, n, 16, reinterpret_cast<unsigned char*>(buf.data()));
            if (p == nullptr) return perElement();
            for (INDEX i = 0; i < n; ++i) std::memcpy(&out[i].num, p + 16 * static_cast<size_t>(i), 16);
            return true;
        }
        case KIND_DECIMAL: {
            const int width = widthOf(keyType_);
            if (sk == KIND_DECIMAL) {
                // Exact values at the key scale: a digit past it, or a value
                // beyond the key type, is no key.
                const int own = vec->getExtraParamForType();
                std::vector<int128> buf(n);
                if (!vec->getDecimal128(0, n, own, buf.data())) return perElement();
                for (INDEX i = 0; i < n; ++i) {
                    if (buf[i] != NULL_INT128_DECIMAL &&
                        (!decimal_util::rescaleExact(buf[i], own, keyScale_, buf[i]) || !fitsDecimal(buf[i], width)))
                        return false;
                    out[i].num = buf[i];
                }
                return true;
            }
            if (sk != KIND_INTEGRAL || isTemporal(st)) return false;
            std::vector<long long> buf(n);
            if (!vec->getLong(0, n, buf.data())) return perElement();
            for (INDEX i = 0; i < n; ++i) {
                if (buf[i] == NULL_LONG) out[i].num = NULL_INT128_DECIMAL;
                else if (!scaleInteger(buf[i], keyScale_, width, out[i].num)) return false;
            }
            return true;
        }
        default:
            return false;
    }
}

uint64_t KeyStore::hashOf(const Key& key) const {
    if (kind_ == KIND_TEXT) return mix64(std::hash<std::string>()(key.text));
    const auto u = static_cast<unsigned __int128>(key.num);
    return mix64(static_cast<uint64_t>(u) ^ mix64(static_cast<uint64_t>(u >> 64)));
}

bool KeyStore::keyIs(INDEX slot, const Constant& key) const {
    // A STRING key is compared in place: encoding it would copy its text,
    // and a walk of a message dictionary asks this of every entry (1% of
    // bench/backtest/bench_bar_backtest.py's per-symbol run, callgrind).
    if (kind_ == KIND_TEXT && key.isScalar() && key.getType() == DT_STRING) return texts_[slot] == key.getStringRef();
    Key k;
    if (!encode(key, k)) return false;
    return kind_ == KIND_TEXT ? texts_[slot] == k.text : nums_[slot] == k.num;
}

bool KeyStore::equals(INDEX slot, const Key& key, uint64_t hash) const {
    if (hashes_[slot] != hash) return false;
    return kind_ == KIND_TEXT ? texts_[slot] == key.text : nums_[slot] == key.num;
}

INDEX KeyStore::findBucket(const Key& key, uint64_t hash) const {
    if (buckets_.empty()) return -1;
    const size_t mask = buckets_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        const INDEX e = buckets_[i];
        if (e == EMPTY_BUCKET) return -1;
        if (e >= 0 && equals(e, key, hash)) return static_cast<INDEX>(i);
    }
}

INDEX KeyStore::findText(std::string_view text) const {
    if (kind_ != KIND_TEXT || buckets_.empty()) return -1;
    // std::hash gives a text and its view the same hash.
    const uint64_t hash = mix64(std::hash<std::string_view>()(text));
    const size_t mask = buckets_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        const INDEX e = buckets_[i];
        if (e == EMPTY_BUCKET) return -1;
        if (e >= 0 && hashes_[e] == hash && texts_[e] == text) return e;
    }
}

INDEX KeyStore::find(const Key& key) const {
    const INDEX b = findBucket(key, hashOf(key));
    return b < 0 ? -1 : buckets_[b];
}

INDEX KeyStore::insert(Key&& key, bool& added) {
    const uint64_t hash = hashOf(key);
    const INDEX b = findBucket(key, hash);
    if (b >= 0) {
        added = false;
        return buckets_[b];
    }
    if ((usedBuckets_ + 1) * 4 > buckets_.size() * 3) rebuildBuckets(bucketCountFor(live_ + 1));
    const INDEX slot = slotCount();
    const size_t mask = buckets_.size() - 1;
    size_t i = hash & mask;
    while (buckets_[i] >= 0) i = (i + 1) & mask;
    if (buckets_[i] == EMPTY_BUCKET) ++usedBuckets_;
    buckets_[i] = slot;

    if (kind_ == KIND_TEXT) texts_.push_back(std::move(key.text)); else nums_.push_back(key.num);
    hashes_.push_back(hash);
    alive_.push_back(1);
    if (withValues_) values_.emplace_back();
    ++live_;
    added = true;
    return slot;
}

bool KeyStore::erase(const Key& key) {
    const INDEX b = findBucket(key, hashOf(key));
    if (b < 0) return false;
    const INDEX slot = buckets_[b];
    buckets_[b] = TOMBSTONE;
    alive_[slot] = 0;
    if (withValues_) values_[slot] = nullptr;
    if (kind_ == KIND_TEXT) std::string().swap(texts_[slot]);
    --live_;
    if (live_ == 0) {
        clear();
    } else {
        const INDEX dead = slotCount() - live_;
        if (dead > 16 && dead > live_) compact();
    }
    return true;
}

bool KeyStore::contains(const ConstantSP& key) const {
    if (!key || !key->isScalar()) return false;
    Key k;
    return encode(*key, k) && find(k) >= 0;
}

bool KeyStore::eraseAll(const ConstantSP& keys) {
    if (!keys) return false;
    std::vector<Key> encoded;
    if (!encodeAll(*keys, encoded)) return false;
    bool removed = false;
    for (const auto& k : encoded) removed = erase(k) || removed;
    return removed;
}

void KeyStore::rebuildBuckets(size_t bucketCount) {
    buckets_.assign(bucketCount, EMPTY_BUCKET);
    const size_t mask = bucketCount - 1;
    const INDEX slots = slotCount();
    for (INDEX s = 0; s < slots; ++s) {
        if (!alive_[s]) continue;
        size_t i = hashes_[s] & mask;
        while (buckets_[i] != EMPTY_BUCKET) i = (i + 1) & mask;
        buckets_[i] = s;
    }
    usedBuckets_ = static_cast<size_t>(live_);
}

void KeyStore::compact() {
    const INDEX slots = slotCount();
    INDEX to = 0;
    for (INDEX from = 0; from < slots; ++from) {
        if (!alive_[from]) continue;
        if (to != from) {
            if (kind_ == KIND_TEXT) texts_[to] = std::move(texts_[from]); else nums_[to] = nums_[from];
            hashes_[to] = hashes_[from];
            if (withValues_) values_[to] = std::move(values_[from]);
        }
        alive_[to] = 1;
        ++to;
    }
    if (kind_ == KIND_TEXT) texts_.resize(to); else nums_.resize(to);
    hashes_.resize(to);
    alive_.resize(to);
    if (withValues_) values_.resize(to);
    rebuildBuckets(bucketCountFor(live_));
}

ConstantSP KeyStore::keys() const {
    const INDEX n = live_;
    const INDEX slots = slotCount();
    VectorSP vec = Util::createVector(keyType_, 0, n, true, keyScale_);
    if (!vec) throw RuntimeException("Can't create a vector of " + Util::getDataTypeString(keyType_) + " keys.");
    if (n == 0) return vec;
    bool ok = true;

    // Live slots as raw values of the element type T, nulls mapped by `conv`.
    auto gather = [&](auto zero, auto conv) {
        std::vector<decltype(zero)> buf;
        buf.reserve(n);
        for (INDEX s = 0; s < slots; ++s)
            if (alive_[s]) buf.push_back(conv(nums_[s]));
        return buf;
    };
    auto narrow = [](auto zero, auto null) {
        return [null](int128 v) { return v == NULL_LONG ? null : static_cast<decltype(zero)>(v); };
    };

    switch (kind_) {
        case KIND_INTEGRAL:
            switch (widthOf(keyType_)) {
                case 1: {
                    auto buf = gather(char(), narrow(char(), NULL_CHAR));
                    ok = keyType_ == DT_BOOL ? vec->appendBool(buf.data(), n) : vec->appendChar(buf.data(), n);
                    break;
                }
                case 2: {
                    auto buf = gather(short(), narrow(short(), NULL_SHORT));
                    ok = vec->appendShort(buf.data(), n);
                    break;
                }
                case 4: {
                    auto buf = gather(int(), narrow(int(), NULL_INT));
                    ok = vec->appendInt(buf.data(), n);
                    break;
                }
                default: {
                    auto buf = gather(0LL, [](int128 v) { return static_cast<long long>(v); });
                    ok = vec->appendLong(buf.data(), n);
                    break;
                }
            }
            break;
        case KIND_FLOATING:
            if (keyType_ == DT_FLOAT) {
                auto buf = gather(0.0f, [](int128 v) {
                    const double d = bitsDouble(v);
                    return d == NULL_DOUBLE ? NULL_FLOAT : static_cast<float>(d);
                });
                ok = vec->appendFloat(buf.data(), n);
            } else {
                auto buf = gather(0.0, [](int128 v) { return bitsDouble(v); });
                ok = vec->appendDouble(buf.data(), n);
            }
            break;
        case KIND_TEXT:
            // Runs of consecutive live slots go in one call each.
            for (INDEX s = 0; s < slots && ok;) {
                if (!alive_[s]) { ++s; continue; }
                INDEX e = s;
                while (e < slots && alive_[e]) ++e;
                ok = vec->appendString(texts_.data() + s, e - s);
                s = e;
            }
            break;
        case KIND_BINARY: {
            auto buf = gather(int128(), [](int128 v) { return v; });
            ok = vec->appendBinary(reinterpret_cast<const unsigned char*>(buf.data()), n, 16);
            break;
        }
        case KIND_DECIMAL:
            if (keyType_ == DT_DECIMAL32) {
                auto buf = gather(int(), [](int128 v) { return v == NULL_INT128_DECIMAL ? NULL_INT : static_cast<int>(v); });
                ok = vec->appendBinary(reinterpret_cast<const unsigned char*>(buf.data()), n, 4);
            } else if (keyType_ == DT_DECIMAL64) {
                auto buf = gather(0LL, [](int128 v) { return v == NULL_INT128_DECIMAL ? NULL_LONG : static_cast<long long>(v); });
                ok = vec->appendBinary(reinterpret_cast<const unsigned char*>(buf.data()), n, 8);
            } else {
                auto buf = gather(int128(), [](int128 v) { return v; });
                ok = vec->appendBinary(reinterpret_cast<const unsigned char*>(buf.data()), n, 16);
            }
            break;
        default:
            ok = false;
    }
    if (!ok) throw RuntimeException("Can't build the vector of " + Util::getDataTypeString(keyType_) + " keys.");
    return vec;
}

}  // namespace detail

// ---- Set --------------------------------------------------------------------------

Set::Set(DATA_TYPE keyType, int keyScale, INDEX capacity)
    : Constant(keyType, DF_SET), store_(keyType, keyScale, false) {
    store_.reserve(capacity);
}

bool Set::append(const ConstantSP& members) {
    if (!members) return false;
    std::vector<detail::KeyStore::Key> keys;
    if (!store_.encodeAll(*members, keys)) return false;
    bool added;
    for (auto& k : keys) store_.insert(std::move(k), added);
    return true;
}

bool Set::contains(const ConstantSP& member) const { return store_.contains(member); }

bool Set::remove(const ConstantSP& members) { return store_.eraseAll(members); }

ConstantSP Set::getValue() const { return ConstantSP(new Set(*this)); }

std::string Set::getString() const {
    ConstantSP k = keys();
    std::string text = "set(";
    const INDEX n = k->size();
    for (INDEX i = 0; i < n; ++i) {
        if (i) text += ',';
        text += k->getString(i);
    }
    text += ')';
    return text;
}

ConstantSP Set::getIterator(const ConstantSP& self) const { return ConstantSP(new Iterator(self)); }

}  // namespace krv
