// Decimal scalars and the shared decimal helpers (powers of ten, rescaling,
// text in and out).
#include "krv/decimal.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "krv/exceptions.h"
#include "krv/type_traits.h"
#include "krv/util.h"
#include "value/decimal_traits.h"
#include "core/hash_mix.h"

namespace krv {

namespace {

// Stores a decimal as an unscaled integer plus a number of decimal places, so raw 1234 at scale 2
// is 12.34, and converts it to and from text, binary floating point, whole numbers and other
// scales. The arithmetic runs in 128 bits in rescale128 and parse, which report failure to their
// caller instead of throwing. Decimal<T> then narrows the result to its own width through
// setFromRaw128 or a fits check. Its methods choose what a failure means: whole-number getters
// answer null, setters throw, assign returns false. Null is one reserved raw value, so it must be
// tested before any arithmetic.
constexpr int128 MAX_INT128 = static_cast<int128>(~static_cast<unsigned __int128>(0) >> 1);

// Entry i is 10^i, for i from 0 to 38.
struct Pow10Table {
    int128 v[39];
    constexpr Pow10Table() : v() {
        int128 p = 1;
        for (int i = 0; i < 39; ++i) {
            v[i] = p;
            // The last entry skips the multiplication because 10^39 is beyond int128, and signed
            // overflow would make the constant expression invalid.
            if (i < 38) p *= 10;
        }
    }
};
// Constant-initialised: usable during any static initialisation.
constexpr Pow10Table POW10_TABLE{};

// An unscaled value at `scale` rounded half away from zero to a whole number
// that fits T; false when it does not.
template <class T>
bool wholeOf(int128 raw, int scale, T& out) {
    // Raw 1250 at scale 2 is 12.5: 1250 / 100 gives 12 with remainder 50, which rounds to 13.
    bool overflow = false;
    int128 v = decimal_util::rescale128(raw, scale, 0, overflow);
    // The lower bound is exclusive, so the smallest T is refused too: for short, -32767 passes and
    // -32768 does not.
    if (overflow || v <= static_cast<int128>(std::numeric_limits<T>::min()) ||
        v > static_cast<int128>(std::numeric_limits<T>::max()))
        return false;
    out = static_cast<T>(v);
    return true;
}

}  // namespace

namespace decimal_util {

// These limits keep 10^scale within the raw integer: 10^9 fits 32 bits, 10^18 fits 64, 10^38 fits
// 128. The -1 for other types makes checkScale refuse every scale for them.
int maxScale(DATA_TYPE type) {
    switch (type) {
        case DT_DECIMAL32: return 9;
        case DT_DECIMAL64: return 18;
        case DT_DECIMAL128: return 38;
        default: return -1;
    }
}

void checkScale(DATA_TYPE type, int scale) {
    int max = maxScale(type);
    if (scale < 0 || scale > max)
        throw RuntimeException("Invalid scale " + std::to_string(scale) + " for " + Util::getDataTypeString(type) +
                               ": the scale must be between 0 and " + std::to_string(max) + ".");
}

void throwOverflow(DATA_TYPE type, int scale) {
    throw RuntimeException("Decimal overflow: the value does not fit " + Util::getDataTypeString(type) +
                           " at scale " + std::to_string(scale) + ".");
}

// The index is not checked here; k must lie in 0 to 38.
int128 pow10_128(int k) { return POW10_TABLE.v[k]; }
// Useful up to k = 18 only, since 10^19 exceeds a long long.
long long pow10_64(int k) { return static_cast<long long>(POW10_TABLE.v[k]); }

// Going to a larger scale is exact or overflows; going to a smaller one rounds half away from zero
// and cannot overflow. An overflow returns 0, which looks like a valid result, so callers must
// test the flag before using the value.
int128 rescale128(int128 v, int from, int to, bool& overflow) {
    overflow = false;
    // Zero leaves early because it fits at any scale, even where the distance exceeds the table.
    if (from == to || v == 0) return v;
    if (to > from) {
        int d = to - from;
        // Any non-zero value times 10^39 or more is out of range.
        if (d > 38) {
            overflow = true;
            return 0;
        }
        int128 p = POW10_TABLE.v[d];
        // Dividing the maximum first shows whether the product fits without computing it. For d =
        // 38 the limit is 1, so 1 can be scaled and 2 overflows.
        int128 limit = MAX_INT128 / p;
        if (v > limit || v < -limit) {
            overflow = true;
            return 0;
        }
        return v * p;
    }
    int d = from - to;
    if (d > 38) return 0;  // |v| < 0.5 * 10^39
    int128 p = POW10_TABLE.v[d];
    int128 q = v / p, r = v % p;
    int128 absR = r < 0 ? -r : r;
    // Means 2 * absR >= p, written without the doubling, which could overflow when p is 10^38. For
    // v = -125 and d = 1, q is -12 and the remainder 5, so the result is -13.
    if (absR >= p - absR) q += (v < 0 ? -1 : 1);
    return q;
}

// Like rescale128, but refuses to round. When digits would be lost, out is left untouched; when
// widening overflows, it is set to 0.
bool rescaleExact(int128 v, int from, int to, int128& out) {
    if (from == to || v == 0) {
        out = v;
        return true;
    }
    if (to > from) {
        bool overflow = false;
        out = rescale128(v, from, to, overflow);
        return !overflow;
    }
    const int d = from - to;
    if (d > 38) return false;  // a non-zero value has a digit past `to`
    const int128 p = POW10_TABLE.v[d];
    // From scale 3 to 1 the divisor is 100: 1200 becomes 12, while 1250 leaves 50 and is refused.
    if (v % p != 0) return false;
    out = v / p;
    return true;
}

bool fits(int128 v, DATA_TYPE type) { return isDecimalType(type) && fitsType(v, type); }

std::string toString(int128 raw, int scale) {
    bool negative = raw < 0;
    // Negated in unsigned arithmetic, because the smallest int128 has no positive counterpart.
    unsigned __int128 mag = negative ? static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(raw)
                                     : static_cast<unsigned __int128>(raw);
    char digits[48];
    int n = 0;
    // A do loop, so that zero still yields one digit. Digits are collected from the lowest up.
    do {
        digits[n++] = static_cast<char>('0' + static_cast<int>(mag % 10));
        mag /= 10;
    } while (mag != 0);
    while (n <= scale) digits[n++] = '0';  // at least one digit before the point
    std::string text;
    text.reserve(static_cast<size_t>(n) + 2);
    if (negative) text += '-';
    for (int i = n - 1; i >= 0; --i) {
        text += digits[i];
        // digits[scale] is the units digit, so the point follows it. Raw -5 at scale 2 is padded
        // to three digits and prints as -0.05; scale 0 prints no point.
        if (i == scale && scale > 0) text += '.';
    }
    return text;
}

// Takes an optional sign, digits with at most one point, and an optional exponent; blanks or
// anything else make it fail. It also fails when the result exceeds int128. raw is written only on
// success, so callers must not read it after false.
bool parse(const char* text, size_t len, int scale, int128& raw) {
    size_t i = 0;
    bool negative = false;
    if (i < len && (text[i] == '+' || text[i] == '-')) negative = (text[i++] == '-');
    // Significant digits of the mantissa and the power of ten they are scaled by.
    std::string digits;
    long long exponent = 0;
    bool anyDigit = false, seenPoint = false;
    for (; i < len; ++i) {
        char c = text[i];
        if (c >= '0' && c <= '9') {
            anyDigit = true;
            // Leading zeros are dropped but still counted by the exponent when they follow the
            // point: 0.05 gives digits "5" and exponent -2.
            if (!(digits.empty() && c == '0')) digits += c;
            if (seenPoint) --exponent;
        } else if (c == '.' && !seenPoint) {
            seenPoint = true;
        } else {
            break;
        }
    }
    if (!anyDigit) return false;
    if (i < len && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool expNegative = false;
        if (i < len && (text[i] == '+' || text[i] == '-')) expNegative = (text[i++] == '-');
        size_t start = i;
        long long e = 0;
        // Capped at 100000 so that a long run of exponent digits cannot overflow e; a value that
        // large is far out of range either way.
        for (; i < len && text[i] >= '0' && text[i] <= '9'; ++i) e = std::min(e * 10 + (text[i] - '0'), 100000LL);
        if (i == start) return false;
        exponent += expNegative ? -e : e;
    }
    if (i != len) return false;
    // Only zeros were seen, so the exponent does not matter and no negative zero arises.
    if (digits.empty()) {
        raw = 0;
        return true;
    }
    // Keep the leading `keep` digits as the unscaled value; the next one rounds.
    long long keep = static_cast<long long>(digits.size()) + exponent + scale;
    // An int128 has at most 39 digits, and this also bounds the loop below. For "1.235" at scale
    // 2, keep is 4 - 3 + 2 = 3: the value becomes 123, the next digit is 5, and the result is 124.
    if (keep > 39) return false;
    int128 v = 0;
    for (long long k = 0; k < keep; ++k) {
        // Past the last digit zeros are appended: "12" at scale 2 has keep 4 and becomes 1200.
        int d = k < static_cast<long long>(digits.size()) ? digits[static_cast<size_t>(k)] - '0' : 0;
        if (v > (MAX_INT128 - d) / 10) return false;
        v = v * 10 + d;
    }
    // The first dropped digit alone decides rounding half away from zero. With keep 0 it is the
    // leading digit: "0.006" at scale 2 gives 1. A negative keep means the value is below a tenth
    // of the last place and stays 0.
    if (keep >= 0 && keep < static_cast<long long>(digits.size()) && digits[static_cast<size_t>(keep)] >= '5') {
        if (v == MAX_INT128) return false;
        ++v;
    }
    raw = negative ? -v : v;
    return true;
}

// Counts the characters between the point and the exponent letter or the end, without validating
// them: "1.250e3" gives 3. parse does the validation afterwards.
int fractionDigits(const char* text, size_t len) {
    size_t i = 0;
    while (i < len && text[i] != '.') ++i;
    if (i == len) return 0;
    size_t start = ++i;
    while (i < len && text[i] != 'e' && text[i] != 'E') ++i;
    return static_cast<int>(i - start);
}

// Goes through the shortest text that reads back as the same double, so 0.1 becomes exactly 0.1 at
// any scale instead of exposing its binary expansion.
bool fromDouble(double v, int scale, int128& raw) {
    if (!std::isfinite(v)) return false;
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof(buf), v);
    return parse(buf, static_cast<size_t>(res.ptr - buf), scale, raw);
}

// Kept apart from fromDouble because widening first would change the text: 0.1f prints as 0.1 as a
// float, but as 0.10000000149011612 as a double.
bool fromFloat(float v, int scale, int128& raw) {
    if (!std::isfinite(v)) return false;
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof(buf), v);
    return parse(buf, static_cast<size_t>(res.ptr - buf), scale, raw);
}

}  // namespace decimal_util

// ---- Decimal<T> ----------------------------------------------------------------

template <class T>
Decimal<T>::Decimal(int scale, T raw) : Scalar(decimalType<T>()), scale_(scale), raw_(raw) {
    // A bad scale throws, so no Decimal exists with a scale outside the power table that getDouble
    // indexes. raw is stored as given and may be the null value.
    decimal_util::checkScale(decimalType<T>(), scale);
}

template <class T>
bool Decimal<T>::isNull() const {
    return raw_ == nullOf<T>();
}

// Any non-zero amount is true, including 0.01.
template <class T>
char Decimal<T>::getBool() const {
    return isNull() ? NULL_BOOL : (raw_ != 0 ? 1 : 0);
}

template <class T>
char Decimal<T>::getChar() const {
    char v;
    // v has no value until wholeOf succeeds; the short-circuit keeps it from being read before
    // that. A number too large for the type comes back as null, not as an exception.
    return (!isNull() && wholeOf(raw_, scale_, v)) ? v : NULL_CHAR;
}

template <class T>
short Decimal<T>::getShort() const {
    short v;
    return (!isNull() && wholeOf(raw_, scale_, v)) ? v : NULL_SHORT;
}

template <class T>
int Decimal<T>::getInt() const {
    int v;
    return (!isNull() && wholeOf(raw_, scale_, v)) ? v : NULL_INT;
}

template <class T>
long long Decimal<T>::getLong() const {
    long long v;
    return (!isNull() && wholeOf(raw_, scale_, v)) ? v : NULL_LONG;
}

template <class T>
double Decimal<T>::getDouble() const {
    if (isNull()) return NULL_DOUBLE;
    return static_cast<double>(static_cast<long double>(raw_) / static_cast<long double>(POW10_TABLE.v[scale_]));
}

template <class T>
float Decimal<T>::getFloat() const {
    return isNull() ? NULL_FLOAT : static_cast<float>(getDouble());
}

template <class T>
std::string Decimal<T>::getString() const {
    // Null prints as empty text, which setString reads back as null.
    return isNull() ? std::string() : decimal_util::toString(raw_, scale_);
}

namespace {
template <class R>
R rescaledTo(int128 raw, int from, DATA_TYPE target, int to) {
    // R must be the raw type of target, because the final cast relies on the fits check made for
    // target.
    decimal_util::checkScale(target, to);
    bool overflow = false;
    int128 v = decimal_util::rescale128(raw, from, to, overflow);
    if (overflow || !decimal_util::fits(v, target)) decimal_util::throwOverflow(target, to);
    return static_cast<R>(v);
}
}  // namespace

// A null skips the scale check, so it answers null even for a scale that would otherwise throw.
template <class T>
int Decimal<T>::getDecimal32(int scale) const {
    return isNull() ? NULL_INT : rescaledTo<int>(raw_, scale_, DT_DECIMAL32, scale);
}

template <class T>
long long Decimal<T>::getDecimal64(int scale) const {
    return isNull() ? NULL_LONG : rescaledTo<long long>(raw_, scale_, DT_DECIMAL64, scale);
}

template <class T>
int128 Decimal<T>::getDecimal128(int scale) const {
    return isNull() ? NULL_INT128_DECIMAL : rescaledTo<int128>(raw_, scale_, DT_DECIMAL128, scale);
}

// Equal values hash alike whatever the scale: trailing zeros are dropped first.
template <class T>
uint64_t Decimal<T>::hash() const {
    // Nulls of all three widths share one hash.
    if (isNull()) return mix64(0x5bd1e995ULL);
    int128 v = raw_;
    int scale = scale_;
    // 1.50 is (150, 2) and 1.5 is (15, 1); both reduce to (15, 1). Zero falls to scale 0. The loop
    // stops there, so 100 at scale 0 keeps its zeros.
    while (scale > 0 && v % 10 == 0) {
        v /= 10;
        --scale;
    }
    auto bits = static_cast<unsigned __int128>(v);
    return mix64(static_cast<uint64_t>(bits) ^ mix64(static_cast<uint64_t>(bits >> 64) + static_cast<uint64_t>(scale)));
}

template <class T>
bool Decimal<T>::setFromRaw128(int128 raw) {
    // On false raw_ keeps its former value, so a setter that throws leaves the decimal unchanged.
    if (!decimal_util::fits(raw, decimalType<T>())) return false;
    raw_ = static_cast<T>(raw);
    return true;
}

template <class T>
void Decimal<T>::setLong(long long v) {
    if (v == NULL_LONG) return setNull();
    bool overflow = false;
    int128 raw = decimal_util::rescale128(v, 0, scale_, overflow);
    // The flag is tested first because rescale128 returns 0 on overflow, and 0 would be stored as
    // a valid number.
    if (overflow || !setFromRaw128(raw)) decimal_util::throwOverflow(decimalType<T>(), scale_);
}

template <class T>
void Decimal<T>::setBool(char v) {
    // The narrow null has to be recognised before widening; as a long it would be an ordinary
    // number.
    v == NULL_BOOL ? setNull() : setLong(v);
}

template <class T>
void Decimal<T>::setChar(char v) {
    v == NULL_CHAR ? setNull() : setLong(v);
}

template <class T>
void Decimal<T>::setShort(short v) {
    v == NULL_SHORT ? setNull() : setLong(v);
}

template <class T>
void Decimal<T>::setInt(int v) {
    v == NULL_INT ? setNull() : setLong(v);
}

template <class T>
void Decimal<T>::setFloat(float v) {
    // NaN and infinities become null, so a failure further down means the number does not fit.
    if (v == NULL_FLOAT || !std::isfinite(v)) return setNull();
    int128 raw;
    if (!decimal_util::fromFloat(v, scale_, raw) || !setFromRaw128(raw))
        decimal_util::throwOverflow(decimalType<T>(), scale_);
}

template <class T>
void Decimal<T>::setDouble(double v) {
    if (v == NULL_DOUBLE || !std::isfinite(v)) return setNull();
    int128 raw;
    if (!decimal_util::fromDouble(v, scale_, raw) || !setFromRaw128(raw))
        decimal_util::throwOverflow(decimalType<T>(), scale_);
}

template <class T>
void Decimal<T>::setString(const std::string& v) {
    if (v.empty()) return setNull();
    int128 raw;
    // Malformed text and a number out of range share one message.
    if (!decimal_util::parse(v.data(), v.size(), scale_, raw) || !setFromRaw128(raw))
        throw RuntimeException("Cannot convert \"" + v + "\" to " + Util::getDataTypeString(getType()) +
                               " at scale " + std::to_string(scale_) + ".");
}

template <class T>
void Decimal<T>::setNull() {
    raw_ = nullOf<T>();
}

template <class T>
void Decimal<T>::setDecimalRaw(int128 raw) {
    // Accepts the null of this width and the 128-bit null, so callers working in int128 need not
    // know T. Both are tested before the range check.
    if (raw == static_cast<int128>(nullOf<T>()) || raw == NULL_INT128_DECIMAL) return setNull();
    if (!setFromRaw128(raw)) decimal_util::throwOverflow(decimalType<T>(), scale_);
}

template <class T>
ConstantSP Decimal<T>::getValue() const {
    return new Decimal<T>(scale_, raw_);
}

template <class T>
bool Decimal<T>::assign(const ConstantSP& value) {
    // Reports an unusable value by false. In the switch, break is taken only for nulls and leads
    // to setNull at the end; the other paths return directly.
    if (!value || !value->isScalar()) return false;
    int128 raw = 0;
    switch (value->getType()) {
        case DT_CHAR:
        case DT_SHORT:
        case DT_INT:
        case DT_LONG: {
            if (value->isNull()) break;
            bool overflow = false;
            raw = decimal_util::rescale128(value->getLong(), 0, scale_, overflow);
            if (overflow) return false;
            return setFromRaw128(raw);
        }
        case DT_FLOAT:
            if (value->isNull()) break;
            return decimal_util::fromFloat(value->getFloat(), scale_, raw) && setFromRaw128(raw);
        case DT_DOUBLE:
            if (value->isNull()) break;
            return decimal_util::fromDouble(value->getDouble(), scale_, raw) && setFromRaw128(raw);
        case DT_STRING:
        case DT_SYMBOL: {
            if (value->isNull()) break;
            const std::string& text = value->getStringRef();
            return decimal_util::parse(text.data(), text.size(), scale_, raw) && setFromRaw128(raw);
        }
        case DT_DECIMAL32:
        case DT_DECIMAL64:
        case DT_DECIMAL128: {
            if (value->isNull()) break;
            int from = value->getExtraParamForType();
            bool overflow = false;
            // Asks for the raw value at its own scale, which needs no rescaling, so an overflow at
            // this scale shows in the flag rather than as an exception.
            raw = decimal_util::rescale128(value->getDecimal128(from), from, scale_, overflow);
            return !overflow && setFromRaw128(raw);
        }
        // Types not listed, BOOL among them, are refused.
        default:
            return false;
    }
    setNull();
    return true;
}

template <class T>
ConstantSP Decimal<T>::parseDecimal(const std::string& text, int scale) {
    constexpr DATA_TYPE type = decimalType<T>();
    // A scale of -1 means that the text decides. An explicit bad scale throws, whereas text that
    // cannot be read returns a null pointer.
    if (scale != -1) decimal_util::checkScale(type, scale);
    // Empty text is a null decimal, not a failure; with no scale given it takes scale 0.
    if (text.empty()) return new Decimal<T>(scale < 0 ? 0 : scale, nullOf<T>());
    if (scale == -1) {
        scale = decimal_util::fractionDigits(text.data(), text.size());
        // "1.2345" asks for scale 4. Ten fraction digits are too many for DECIMAL32 and give a
        // null pointer.
        if (scale > decimal_util::maxScale(type)) return nullptr;
    }
    int128 raw;
    if (!decimal_util::parse(text.data(), text.size(), scale, raw) || !decimal_util::fits(raw, type)) return nullptr;
    return new Decimal<T>(scale, static_cast<T>(raw));
}

// The member templates are defined in this source file, so other sources link to these
// instantiations. A further representation would need a line here and a decimalType
// specialisation.
template class Decimal<int>;
template class Decimal<long long>;
template class Decimal<int128>;

}  // namespace krv
