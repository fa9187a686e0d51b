// Canonical forms of the keys of the store shared by sets and dictionaries:
// which scalars can be a key of a given type, and the number or text each
// is held as.

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>

#include "krv/decimal.h"
#include "krv/exceptions.h"
#include "krv/set.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "value/set_keys.h"

namespace krv {
namespace detail {

namespace {

// Turns values into the number or text a key store holds them as, or returns false when a value
// cannot be a key of the store's type. encode() handles one scalar and encodeAll() a whole vector
// or pair; both branch on the store's key kind and rely on the same helpers, so a value gets one
// form by either route. Nulls of different widths and types collapse into one null per kind, and
// this is settled before range or scale checks, which would refuse or distort it.
int maxScale(DATA_TYPE type) {
    return type == DT_DECIMAL32 ? 9 : type == DT_DECIMAL64 ? 18 : 38;
}

// A non-null value fits a count of `width` bytes (whose minimum is the null).
bool fitsWidth(long long v, int width) {
    // The lowest value of each width is shut out because it stands for null: for one byte, -127
    // and 127 pass while -128 does not.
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

// The exponent must not go above 38: 10^38 still fits a signed 128-bit number, 10^39 does not.
int128 pow10(int exponent) {
    int128 r = 1;
    for (int i = 0; i < exponent; ++i) r *= 10;
    return r;
}

// An integer as an unscaled decimal at `scale`; false on overflow.
bool scaleInteger(long long v, int scale, int width, int128& out) {
    // The shift gives the largest signed 128-bit number, so the division yields the largest
    // magnitude that can be multiplied by 10^scale without overflow. At scale 38 the limit is 1,
    // so 1 and -1 pass and 2 is refused.
    const int128 limit = (~static_cast<unsigned __int128>(0) >> 1) / static_cast<unsigned __int128>(pow10(scale));
    // Widened before it is negated, since the lowest 64-bit value has no positive counterpart in
    // 64 bits.
    const int128 wide = v;
    if (wide > limit || -wide > limit) return false;
    out = wide * pow10(scale);
    // The product fits 128 bits but may still be too large for the key type: 30000000 at scale 2
    // becomes 3000000000, which a 4-byte decimal cannot hold.
    return fitsDecimal(out, width);
}

// Canonical float key; false when the value is beyond a FLOAT key's range.
bool floatingKey(double d, bool asFloat, int128& out) {
    // NaN, both infinities and null all become the one null key, so the range check below sees
    // finite values.
    if (std::isnan(d) || std::isinf(d) || d == NULL_DOUBLE || (asFloat && static_cast<float>(d) == NULL_FLOAT)) {
        out = doubleBits(NULL_DOUBLE);
        return true;
    }
    if (asFloat) {
        if (std::fabs(d) > FLT_MAX) return false;
        // Rounding to float first lets a DOUBLE 0.1 and a FLOAT 0.1 meet in one key, although
        // their double bits differ. It comes before the zero test because a tiny value such as
        // -1e-50 rounds to -0.0 here.
        d = static_cast<float>(d);
    }
    if (d == 0) d = 0;  // -0.0 and 0.0 are one key
    out = doubleBits(d);
    return true;
}

}  // namespace

// The scale matters for decimals alone: a DECIMAL64 key takes scales 0 to 18 and refuses 19.
bool KeyStore::supportsKeyType(DATA_TYPE type, int scale) {
    const int kind = keyKindOf(type);
    if (kind == KIND_NONE) return false;
    if (kind == KIND_DECIMAL) return scale >= 0 && scale <= maxScale(type);
    return true;
}

// On false the contents of `out` mean nothing, as some branches write the number before its last
// check.
bool KeyStore::encode(const Constant& key, Key& out) const {
    if (!key.isScalar()) return false;
    const DATA_TYPE st = key.getType();
    const int sk = keyKindOf(st);
    const bool null = st == DT_VOID || key.isNull();
    // An untyped null suits a key of any kind. It takes the null form of the store's kind here, 0
    // for 16-byte keys, while text keys turn it into an empty text further down.
    if (st == DT_VOID && kind_ != KIND_TEXT) {
        out.num = kind_ == KIND_INTEGRAL ? NULL_LONG
                  : kind_ == KIND_FLOATING ? doubleBits(NULL_DOUBLE)
                  : kind_ == KIND_DECIMAL ? NULL_INT128_DECIMAL : 0;
        return true;
    }
    switch (kind_) {
        case KIND_INTEGRAL: {
            if (sk != KIND_INTEGRAL) return false;
            // Counts of two different temporal types are not comparable, so they never mix. A
            // plain integer may still be looked up in a temporal store, and a temporal value in an
            // integer one.
            if (isTemporalKey(keyType_) && isTemporalKey(st) && st != keyType_) return false;
            // Must come before the width check, which would refuse the null's number for a narrow
            // key.
            if (null) { out.num = NULL_LONG; return true; }
            const long long v = key.getLong();
            if (!fitsWidth(v, widthOf(keyType_))) return false;
            out.num = v;
            return true;
        }
        case KIND_FLOATING:
            if (!(sk == KIND_FLOATING || sk == KIND_DECIMAL || (sk == KIND_INTEGRAL && !isTemporalKey(st)))) return false;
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
                // The value is read at its own scale so that no digit is lost before the exact
                // rescale. With a key scale of 2, 1.230 held as 1230 becomes 123, while 1.234 is
                // refused.
                return decimal_util::rescaleExact(key.getDecimal128(own), own, keyScale_, out.num) &&
                       fitsDecimal(out.num, widthOf(keyType_));
            }
            if (sk == KIND_INTEGRAL && !isTemporalKey(st)) return scaleInteger(key.getLong(), keyScale_, widthOf(keyType_), out.num);
            return false;
        }
        default:
            return false;
    }
}

// Fills `nums` or `texts` in element order, and one unfit element fails the whole batch, leaving
// it partly filled. The texts may be views into `keys`, so `keys` must outlive the use of `out`.
bool KeyStore::encodeAll(const Constant& keys, Batch& out) const {
    out.nums.clear();
    out.texts.clear();
    out.owned.clear();
    const bool text = kind_ == KIND_TEXT;
    // Element by element through encode(), the texts kept in `owned`.
    auto perElement = [&](const Constant* scalar, const Vector* vec, INDEX n) {
        Key k;
        if (text) out.owned.reserve(n); else out.nums.resize(n);
        for (INDEX i = 0; i < n; ++i) {
            ConstantSP e;
            const Constant* c = scalar;
            if (c == nullptr) {
                // `e` holds the element for the length of the pass, as `c` is just a bare pointer
                // to it.
                e = vec->get(i);
                c = e.get();
            }
            if (c == nullptr || !encode(*c, k)) return false;
            if (text) out.owned.push_back(std::move(k.text)); else out.nums[i] = k.num;
        }
        // The views are made once `owned` is complete, because growing or changing it afterwards
        // could leave them dangling.
        if (text) out.texts.assign(out.owned.begin(), out.owned.end());
        return true;
    };
    if (keys.isScalar()) return perElement(&keys, nullptr, 1);
    if (!(keys.isVector() || keys.isPair()) || keys.isArrayVector()) return false;
    const Vector* vec = dynamic_cast<const Vector*>(&keys);
    if (vec == nullptr) return false;
    const INDEX n = vec->size();
    // An empty vector succeeds with an empty batch whatever its type, as the type checks come
    // later.
    if (n == 0) return true;
    const DATA_TYPE st = vec->getType();
    const int sk = keyKindOf(st);
    // Elements of a mixed vector each have their own type, so no single check covers them, and
    // encode() holds the rule for untyped nulls.
    if (st == DT_ANY || st == DT_VOID) return perElement(nullptr, vec, n);

    // Bulk reads by the key kind; a read the vector does not offer falls back to elements.
    if (!text) out.nums.resize(n);
    int128* nums = out.nums.data();
    switch (kind_) {
        case KIND_INTEGRAL: {
            if (sk != KIND_INTEGRAL) return false;
            if (isTemporalKey(keyType_) && isTemporalKey(st) && st != keyType_) return false;
            std::vector<long long> buf(n);
            if (!vec->getLong(0, n, buf.data())) return perElement(nullptr, vec, n);
            const int width = widthOf(keyType_);
            for (INDEX i = 0; i < n; ++i) {
                // Nulls arrive from the bulk read as NULL_LONG, whatever the vector's width, and
                // must skip the width check.
                if (buf[i] != NULL_LONG && !fitsWidth(buf[i], width)) return false;
                nums[i] = buf[i];
            }
            return true;
        }
        case KIND_FLOATING: {
            if (!(sk == KIND_FLOATING || sk == KIND_DECIMAL || (sk == KIND_INTEGRAL && !isTemporalKey(st)))) return false;
            std::vector<double> buf(n);
            if (!vec->getDouble(0, n, buf.data())) return perElement(nullptr, vec, n);
            for (INDEX i = 0; i < n; ++i)
                if (!floatingKey(buf[i], keyType_ == DT_FLOAT, nums[i])) return false;
            return true;
        }
        case KIND_TEXT: {
            if (sk != KIND_TEXT) return false;
            // Views of the vector's own texts: no copy per key.
            out.texts.resize(n);
            if (vec->getStringView(0, n, out.texts.data())) return true;
            // Drops whatever the failed read left, since perElement() returns without setting
            // `texts` when an element is refused.
            out.texts.clear();
            return perElement(nullptr, vec, n);
        }
        case KIND_BINARY: {
            if (st != keyType_) return false;
            // The vector may fill the given buffer or return a pointer to its own storage; the
            // copy below is needed in the second case alone.
            const unsigned char* p = vec->getBinaryConst(0, n, 16, reinterpret_cast<unsigned char*>(nums));
            if (p == nullptr) return perElement(nullptr, vec, n);
            if (p != reinterpret_cast<const unsigned char*>(nums)) std::memcpy(nums, p, 16 * static_cast<size_t>(n));
            return true;
        }
        case KIND_DECIMAL: {
            const int width = widthOf(keyType_);
            if (sk == KIND_DECIMAL) {
                // Exact values at the key scale: a digit past it, or a value
                // beyond the key type, is no key.
                const int own = vec->getExtraParamForType();
                if (!vec->getDecimal128(0, n, own, nums)) return perElement(nullptr, vec, n);
                for (INDEX i = 0; i < n; ++i) {
                    // Nulls are stepped over because rescaling would treat their marker as an
                    // ordinary number. The others are rescaled in place.
                    if (nums[i] != NULL_INT128_DECIMAL &&
                        (!decimal_util::rescaleExact(nums[i], own, keyScale_, nums[i]) || !fitsDecimal(nums[i], width)))
                        return false;
                }
                return true;
            }
            if (sk != KIND_INTEGRAL || isTemporalKey(st)) return false;
            std::vector<long long> buf(n);
            if (!vec->getLong(0, n, buf.data())) return perElement(nullptr, vec, n);
            for (INDEX i = 0; i < n; ++i) {
                // The 64-bit null is swapped for the decimal null before scaling, which would
                // otherwise multiply it like a value.
                if (buf[i] == NULL_LONG) nums[i] = NULL_INT128_DECIMAL;
                else if (!scaleInteger(buf[i], keyScale_, width, nums[i])) return false;
            }
            return true;
        }
        default:
            return false;
    }
}

}  // namespace detail
}  // namespace krv
