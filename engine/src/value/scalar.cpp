// Scalar values: conversions between the getters, in-place setters, text
// forms and hashes.
#include "krv/scalar.h"
#include "krv/temporal.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "krv/decimal.h"
#include "krv/exceptions.h"
#include "krv/type_traits.h"
#include "krv/util.h"
#include "core/hash_mix.h"

namespace krv {

namespace {

// The length goes into the seed because the tail is padded with zero bits: without it "a" and "a"
// followed by a zero byte would hash alike. An 11-byte input takes one 8-byte round and leaves 3
// bytes for the tail.
uint64_t hashBytes(const void* data, size_t len) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    uint64_t h = 0xcbf29ce484222325ULL ^ len;
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t k;
        // Copied rather than read through a cast pointer, since p + i need not be aligned for a
        // 64-bit load.
        std::memcpy(&k, p + i, 8);
        h = mix64(h ^ k) * 0x9e3779b97f4a7c15ULL;
    }
    uint64_t tail = 0;
    for (size_t j = 0; i + j < len; ++j) tail |= static_cast<uint64_t>(p[i + j]) << (8 * j);
    return mix64(h ^ tail);
}

// Width in bytes of the integer stored by an IntegerScalar of `type`.
int integerWidth(DATA_TYPE type) {
    // Widths other than 1, 2 and 8 count as 4, so in IntegerScalar::store the default case is the
    // 8-byte one.
    const int width = typeWidth(type);
    return width == 1 || width == 2 || width == 8 ? width : 4;
}

// A double rounded half away from zero into an integer type; null when it
// does not fit.
template <class T>
T roundToInteger(double v, T nullValue) {
    // std::round takes halves away from zero: 2.5 becomes 3 and -2.5 becomes -3.
    double r = std::round(v);
    // Written as a negated "in range" test so that NaN, which fails both comparisons, also ends as
    // the null. The upper bound is -min, not max: the largest 64-bit integer has no exact double
    // and would round up to 2^63, which the cast below could not hold. For short, 32767 passes and
    // 32768 gives the null.
    if (!(r >= static_cast<double>(std::numeric_limits<T>::min()) &&
          r < -static_cast<double>(std::numeric_limits<T>::min())))
        return nullValue;
    return static_cast<T>(r);
}

// Last step of both decimal conversions. `ok` tells whether the scaling itself succeeded; a raw
// value that scaled well may still be too wide for the target, so both are tested before the
// narrowing cast.
template <class T>
T checkedDecimal(bool ok, int128 raw, DATA_TYPE type, int scale) {
    if (!ok || !decimal_util::fits(raw, type)) decimal_util::throwOverflow(type, scale);
    return static_cast<T>(raw);
}

// A whole number at `scale` as the unscaled value of the decimal `type`.
template <class T>
T wholeToDecimal(long long v, DATA_TYPE type, int scale) {
    decimal_util::checkScale(type, scale);
    bool overflow = false;
    // The value enters at scale 0, so 12 at scale 2 becomes the unscaled 1200.
    int128 raw = decimal_util::rescale128(v, 0, scale, overflow);
    return checkedDecimal<T>(!overflow, raw, type, scale);
}

// `v` is always a double here; isFloat says it was widened from a FLOAT. Narrowing it back
// recovers that float exactly, since FloatingScalar::store has already rounded it to float
// precision.
template <class T>
T floatingToDecimal(double v, bool isFloat, DATA_TYPE type, int scale) {
    decimal_util::checkScale(type, scale);
    int128 raw = 0;
    bool ok = isFloat ? decimal_util::fromFloat(static_cast<float>(v), scale, raw)
                      : decimal_util::fromDouble(v, scale, raw);
    return checkedDecimal<T>(ok, raw, type, scale);
}

// std::to_chars without a precision writes the shortest digits that read back as the same T, so T
// matters: a FLOAT 0.1 gives "0.1" as float, but a long tail of digits as double. 64 bytes hold
// the longest such text, so the result's error code needs no test.
template <class T>
std::string shortestText(T v) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof(buf), v);
    return std::string(buf, res.ptr);
}

// Gives getStringRef something to refer to in a value that stores no text of its own.
const KalvString& emptyText() {
    // Never destroyed, so it stays valid for holders released at exit.
    static const KalvString* empty = new KalvString();
    return *empty;
}

}  // namespace

// ---- Scalar: element reads answer for the scalar itself -------------------

INDEX Scalar::getIndex() const {
    long long v = getLong();
    // The null is translated before the narrowing; casting NULL_LONG would not be a translation
    // into NULL_INT.
    return v == NULL_LONG ? NULL_INT : static_cast<INDEX>(v);
}

// The position is ignored, out-of-range ones included: a scalar answers as if it stood at each
// index. The caller gets what getValue returns, not this object.
ConstantSP Scalar::get(INDEX) const { return getValue(); }
ConstantSP Scalar::get(const ConstantSP& index) const {
    // Only the form of the index is checked; its value plays no part in the answer.
    if (!index || !index->isScalar()) unsupported("get");
    return getValue();
}
// The positional getters below forward to the ones without an argument, so a scalar class has to
// define its conversions only once.
bool Scalar::isNull(INDEX) const { return isNull(); }
char Scalar::getBool(INDEX) const { return getBool(); }
char Scalar::getChar(INDEX) const { return getChar(); }
short Scalar::getShort(INDEX) const { return getShort(); }
int Scalar::getInt(INDEX) const { return getInt(); }
long long Scalar::getLong(INDEX) const { return getLong(); }
float Scalar::getFloat(INDEX) const { return getFloat(); }
double Scalar::getDouble(INDEX) const { return getDouble(); }
std::string Scalar::getString(INDEX) const { return getString(); }

// ---- Void ----------------------------------------------------------------------

Void::Void(bool isNull, bool isDefault) : Scalar(DT_VOID) {
    // FLAG_NOTHING stands for "neither null nor default", so at least one of the three flags is
    // set on each Void; null and default may be set together.
    unsigned short flags = 0;
    if (isNull) flags |= FLAG_NULL;
    if (isDefault) flags |= FLAG_DEFAULT;
    if (!isNull && !isDefault) flags |= FLAG_NOTHING;
    setFlags(flags);
}

const KalvString& Void::getStringRef() const { return emptyText(); }
// The decimal getters give the null for all kinds of Void and ignore the scale, so a bad scale
// raises no error here.
int Void::getDecimal32(int) const { return NULL_INT; }
long long Void::getDecimal64(int) const { return NULL_LONG; }
int128 Void::getDecimal128(int) const { return NULL_INT128_DECIMAL; }
// The kind flags stay out of the hash: null, default and nothing share one value.
uint64_t Void::hash() const { return mix64(0); }

ConstantSP Void::getValue() const {
    Void* v = new Void(false, false);
    // The constructor call above marks the copy as nothing, so the real kind is put in place here.
    // The mask leaves out other flags of this object, which concern the object and not its value.
    v->setFlags(getFlags() & (FLAG_NULL | FLAG_DEFAULT | FLAG_NOTHING));
    return ConstantSP(v);
}

// ---- IntegerScalar ---------------------------------------------------------------

IntegerScalar::IntegerScalar(DATA_TYPE type, long long v) : Scalar(type), val_(0) { store(v); }

// Cuts v to the width of the type, then turns that width's null into NULL_LONG, so val_ has one
// null whatever the type. The cut keeps the low bits: a SHORT given 70000 holds 4464 (70000 -
// 65536). A value whose low bits equal the narrow null therefore becomes null too.
void IntegerScalar::store(long long v) {
    switch (integerWidth(getType())) {
        case 1: {
            auto c = static_cast<signed char>(v);
            val_ = c == NULL_CHAR ? NULL_LONG : c;
            break;
        }
        case 2: {
            auto s = static_cast<short>(v);
            val_ = s == NULL_SHORT ? NULL_LONG : s;
            break;
        }
        case 4: {
            auto i = static_cast<int>(v);
            val_ = i == NULL_INT ? NULL_LONG : i;
            break;
        }
        // Eight bytes wide: nothing to cut, and NULL_LONG is already the null that val_ uses.
        default:
            val_ = v;
    }
}

char IntegerScalar::getBool() const {
    if (isNull()) return NULL_BOOL;
    // A BOOL returns its byte as stored; the wider types answer 1 for each value but 0.
    if (getType() == DT_BOOL) return static_cast<char>(val_);
    return val_ != 0 ? 1 : 0;
}
// Each getter tests for null first and returns the null of its own type; a plain cast of NULL_LONG
// would yield some other number.
char IntegerScalar::getChar() const { return isNull() ? NULL_CHAR : static_cast<char>(val_); }
short IntegerScalar::getShort() const { return isNull() ? NULL_SHORT : static_cast<short>(val_); }
int IntegerScalar::getInt() const { return isNull() ? NULL_INT : static_cast<int>(val_); }
float IntegerScalar::getFloat() const { return isNull() ? NULL_FLOAT : static_cast<float>(val_); }
double IntegerScalar::getDouble() const { return isNull() ? NULL_DOUBLE : static_cast<double>(val_); }
std::string IntegerScalar::getString() const { return isNull() ? std::string() : std::to_string(val_); }

// A null returns before the scale is checked, so it does not throw; another value throws when it
// does not fit the decimal type at this scale.
int IntegerScalar::getDecimal32(int scale) const {
    return isNull() ? NULL_INT : wholeToDecimal<int>(val_, DT_DECIMAL32, scale);
}
long long IntegerScalar::getDecimal64(int scale) const {
    return isNull() ? NULL_LONG : wholeToDecimal<long long>(val_, DT_DECIMAL64, scale);
}
int128 IntegerScalar::getDecimal128(int scale) const {
    return isNull() ? NULL_INT128_DECIMAL : wholeToDecimal<int128>(val_, DT_DECIMAL128, scale);
}
// Hashes the widened value, so equal numbers in integer scalars of different widths hash alike,
// and so do their nulls.
uint64_t IntegerScalar::hash() const { return mix64(static_cast<uint64_t>(val_)); }

// BOOL keeps a byte as given; wider values set it to 1 or 0.
void IntegerScalar::setBool(char v) { v == NULL_BOOL ? setNull() : store(v); }
void IntegerScalar::setChar(char v) { v == NULL_CHAR ? setNull() : store(v); }
// Goes through setLong, where a BOOL is reduced to 1 or 0. The null has to be widened by hand,
// because setLong recognises NULL_LONG only.
void IntegerScalar::setShort(short v) { setLong(v == NULL_SHORT ? NULL_LONG : v); }
void IntegerScalar::setInt(int v) { setLong(v == NULL_INT ? NULL_LONG : v); }
void IntegerScalar::setLong(long long v) {
    // The null test comes before the BOOL case, where NULL_LONG would count as non-zero and be
    // stored as true.
    if (v == NULL_LONG) setNull();
    else if (getType() == DT_BOOL) store(v != 0 ? 1 : 0);
    else store(v);
}
// NULL_FLOAT widened as a number is not NULL_DOUBLE, so setDouble would not see it as a null.
void IntegerScalar::setFloat(float v) { setDouble(v == NULL_FLOAT ? NULL_DOUBLE : static_cast<double>(v)); }
void IntegerScalar::setDouble(double v) {
    if (std::isnan(v) || v == NULL_DOUBLE) return setNull();
    // Tested before rounding: 0.3 sets a BOOL to true, while rounding first would give 0.
    if (getType() == DT_BOOL) return store(v != 0 ? 1 : 0);
    // A double outside the 64-bit range, infinities included, comes back from roundToInteger as
    // NULL_LONG, which setLong turns into a null.
    setLong(roundToInteger<long long>(v, NULL_LONG));
}

std::string Bool::getString() const {
    if (isNull()) return std::string();
    return val_ != 0 ? "true" : "false";
}

// Each copy is built from the getter of its own type, so a null travels as the null of that width.
ConstantSP Bool::getValue() const { return new Bool(getBool()); }
ConstantSP Char::getValue() const { return new Char(getChar()); }
ConstantSP Short::getValue() const { return new Short(getShort()); }
ConstantSP Int::getValue() const { return new Int(getInt()); }
ConstantSP Long::getValue() const { return new Long(getLong()); }
ConstantSP EnumInt::getValue() const { return new EnumInt(name_, getInt()); }

// ---- FloatingScalar ----------------------------------------------------------------

FloatingScalar::FloatingScalar(DATA_TYPE type, double v) : Scalar(type), val_(0) { store(v); }

// Establishes what the getters rely on: a null is held as NULL_DOUBLE for both types, and a DOUBLE
// holds no NaN or infinity. A FLOAT given 1e39 becomes null, while one given 0.1 keeps the nearest
// float, widened.
void FloatingScalar::store(double v) {
    if (getType() == DT_FLOAT) {
        // NaN and the infinities are FLOAT values, apart from the null. Finite
        // values are kept at float precision; beyond the float range (the FLOAT
        // null included) is null.
        if (!std::isfinite(v)) val_ = v;
        else val_ = (v <= NULL_FLOAT || v > FLT_MAX) ? NULL_DOUBLE : static_cast<double>(static_cast<float>(v));
    } else {
        // A DOUBLE NaN or infinity is the null.
        val_ = std::isfinite(v) ? v : NULL_DOUBLE;
    }
}

char FloatingScalar::getBool() const { return isNull() ? NULL_BOOL : (val_ != 0 ? 1 : 0); }
// The integer getters round to nearest and give the null for what does not fit, a FLOAT's NaN or
// infinity among it. Read as a short, 2.5 gives 3 and 40000 gives NULL_SHORT.
char FloatingScalar::getChar() const { return isNull() ? NULL_CHAR : roundToInteger<char>(val_, NULL_CHAR); }
short FloatingScalar::getShort() const { return isNull() ? NULL_SHORT : roundToInteger<short>(val_, NULL_SHORT); }
int FloatingScalar::getInt() const { return isNull() ? NULL_INT : roundToInteger<int>(val_, NULL_INT); }
long long FloatingScalar::getLong() const {
    return isNull() ? NULL_LONG : roundToInteger<long long>(val_, NULL_LONG);
}
float FloatingScalar::getFloat() const {
    // Only a FLOAT holds NaN or an infinity; it reads as itself.
    if (isNull() || (std::isfinite(val_) && (val_ < -FLT_MAX || val_ > FLT_MAX))) return NULL_FLOAT;
    // Finite values beyond the float range were turned away above, because converting such a
    // double to float is undefined in C++. A DOUBLE 1e39 therefore reads as NULL_FLOAT.
    return static_cast<float>(val_);
}

std::string FloatingScalar::getString() const {
    if (isNull()) return std::string();
    // A FLOAT is narrowed first so that it prints with float digits and not with those of its
    // widened double.
    return getType() == DT_FLOAT ? shortestText(static_cast<float>(val_)) : shortestText(val_);
}

int FloatingScalar::getDecimal32(int scale) const {
    return isNull() ? NULL_INT : floatingToDecimal<int>(val_, getType() == DT_FLOAT, DT_DECIMAL32, scale);
}
long long FloatingScalar::getDecimal64(int scale) const {
    return isNull() ? NULL_LONG : floatingToDecimal<long long>(val_, getType() == DT_FLOAT, DT_DECIMAL64, scale);
}
int128 FloatingScalar::getDecimal128(int scale) const {
    return isNull() ? NULL_INT128_DECIMAL
                    : floatingToDecimal<int128>(val_, getType() == DT_FLOAT, DT_DECIMAL128, scale);
}

// Hashes the bits of the double, so a FLOAT and a DOUBLE holding the same number hash alike.
// IntegerScalar hashes the whole number instead, so 1 and 1.0 feed different bits.
uint64_t FloatingScalar::hash() const {
    double v = val_ == 0 ? 0.0 : val_;  // -0.0 and 0.0 are equal
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof(bits));
    return mix64(bits);
}

// Each null has to be caught here by its own type; store would take NULL_INT or NULL_FLOAT for an
// ordinary number when the target is a DOUBLE.
void FloatingScalar::setBool(char v) { v == NULL_BOOL ? setNull() : store(v); }
void FloatingScalar::setChar(char v) { v == NULL_CHAR ? setNull() : store(v); }
void FloatingScalar::setShort(short v) { v == NULL_SHORT ? setNull() : store(v); }
void FloatingScalar::setInt(int v) { v == NULL_INT ? setNull() : store(v); }
void FloatingScalar::setLong(long long v) { v == NULL_LONG ? setNull() : store(static_cast<double>(v)); }
void FloatingScalar::setFloat(float v) { v == NULL_FLOAT ? setNull() : store(v); }
// Needs no null test, since store leaves NULL_DOUBLE as the null.
void FloatingScalar::setDouble(double v) { store(v); }

ConstantSP Float::getValue() const { return new Float(getFloat()); }
ConstantSP Double::getValue() const { return new Double(val_); }

// ---- String ------------------------------------------------------------------------

String::String(DATA_TYPE type, std::string text) : Scalar(type), text_(std::move(text)) {
    if (type != DT_STRING && type != DT_BLOB && type != DT_SYMBOL)
        throw RuntimeException("A text scalar must be STRING, BLOB or SYMBOL, not " + Util::getDataTypeString(type) +
                               ".");
}

// The type is left out of the hash, so the same text hashes alike as STRING, SYMBOL and BLOB.
uint64_t String::hash() const { return hashBytes(text_.data(), text_.size()); }
ConstantSP String::getValue() const { return new String(getType(), text_); }

// ---- 16-byte values ----------------------------------------------------------------

Int128::Int128() : Scalar(DT_INT128) { std::memset(bytes_, 0, sizeof(bytes_)); }
Int128::Int128(const unsigned char* bytes) : Int128(DT_INT128, bytes) {}
// A null pointer gives 16 zero bytes, which isNull reads as the null; otherwise 16 bytes must be
// readable at `bytes`.
Int128::Int128(DATA_TYPE type, const unsigned char* bytes) : Scalar(type) {
    if (bytes) std::memcpy(bytes_, bytes, sizeof(bytes_));
    else std::memset(bytes_, 0, sizeof(bytes_));
}

bool Int128::isNull() const {
    uint64_t lo, hi;
    std::memcpy(&lo, bytes_, 8);
    std::memcpy(&hi, bytes_ + 8, 8);
    return (lo | hi) == 0;
}

std::string Int128::getString() const { return isNull() ? std::string() : toString(bytes_); }

// Takes the bytes in the machine's order and does not translate the null, which reads as 0.
int128 Int128::getInt128() const {
    int128 v;
    std::memcpy(&v, bytes_, sizeof(v));
    return v;
}

// Sixteen bytes make two full rounds and an empty tail. The type is not mixed in, so equal bytes
// hash alike under the classes that use this method.
uint64_t Int128::hash() const { return hashBytes(bytes_, sizeof(bytes_)); }

void Int128::setBinary(const unsigned char* data, int unitLength) {
    if (unitLength != 16)
        throw RuntimeException("setBinary of " + Util::getDataTypeString(getType()) + " needs 16 bytes, not " +
                               std::to_string(unitLength) + ".");
    std::memcpy(bytes_, data, sizeof(bytes_));
}

void Int128::setNull() { std::memset(bytes_, 0, sizeof(bytes_)); }
ConstantSP Int128::getValue() const { return new Int128(bytes_); }

std::string Int128::toString(const unsigned char* bytes) {
    // Exactly the 32 digits with no terminating zero, hence the explicit length when the string is
    // built.
    char buf[32];
    Util::toHex(bytes, 16, Util::LITTLE_ENDIAN_ORDER, buf);
    return std::string(buf, sizeof(buf));
}

// Three outcomes to keep apart: empty text gives a null value, malformed text gives a null
// pointer, and 32 hex digits give the value. parseUuid and parseIPAddr follow the same convention.
ConstantSP Int128::parseInt128(const char* text, int len) {
    if (len == 0) return new Int128();
    unsigned char bytes[16];
    if (text == nullptr || len != 32 || !Util::fromHex(text, 16, Util::LITTLE_ENDIAN_ORDER, bytes)) return nullptr;
    return new Int128(bytes);
}

std::string Guid::toGuid(const unsigned char* bytes) {
    char hex[32];
    Util::toHex(bytes, 16, Util::LITTLE_ENDIAN_ORDER, hex);
    std::string text;
    text.reserve(36);
    // The 32 digits are cut 8-4-4-4-12; with four dashes that makes the 36 characters reserved
    // above.
    text.append(hex, 8).append(1, '-').append(hex + 8, 4).append(1, '-').append(hex + 12, 4);
    text.append(1, '-').append(hex + 16, 4).append(1, '-').append(hex + 20, 12);
    return text;
}

bool Guid::fromGuid(const std::string& text, unsigned char* bytes) {
    return fromGuid(text.data(), static_cast<int>(text.size()), bytes);
}

bool Guid::fromGuid(const char* text, int len, unsigned char* bytes) {
    // The length test must stay ahead of the dash tests, which read up to text[23].
    if (text == nullptr || len != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
        return false;
    char hex[32];
    // Closes the gaps left by the dashes, so 8 + 4 + 4 + 4 + 12 digits lie together for fromHex,
    // which judges the digits themselves.
    std::memcpy(hex, text, 8);
    std::memcpy(hex + 8, text + 9, 4);
    std::memcpy(hex + 12, text + 14, 4);
    std::memcpy(hex + 16, text + 19, 4);
    std::memcpy(hex + 20, text + 24, 12);
    return Util::fromHex(hex, 16, Util::LITTLE_ENDIAN_ORDER, bytes);
}

// The base constructor has already zeroed the bytes, so `random` false leaves a null UUID.
Uuid::Uuid(bool random) : Int128(DT_UUID, nullptr) {
    if (!random) return;
    // One generator per thread, seeded on that thread's first random UUID, so drawing from it
    // needs no lock.
    thread_local std::mt19937_64 engine{std::random_device{}()};
    uint64_t lo = engine(), hi = engine();
    std::memcpy(bytes_, &lo, 8);
    std::memcpy(bytes_ + 8, &hi, 8);
    // Version 4 (random) and the RFC 4122 variant; bytes_[15] is the first text byte.
    bytes_[9] = static_cast<unsigned char>((bytes_[9] & 0x0f) | 0x40);
    // Text byte i is bytes_[15 - i], so the version in text byte 6 lands in bytes_[9] and the
    // variant in text byte 8 lands here. The mask keeps the low six bits: 0xff becomes 0xbf. These
    // fixed bits also keep a random UUID from being all zero, which would read as null.
    bytes_[7] = static_cast<unsigned char>((bytes_[7] & 0x3f) | 0x80);
}

std::string Uuid::getString() const { return isNull() ? std::string() : Guid::toGuid(bytes_); }
ConstantSP Uuid::getValue() const { return new Uuid(bytes_); }

ConstantSP Uuid::parseUuid(const char* text, int len) {
    if (len == 0) return new Uuid(false);
    unsigned char bytes[16];
    if (!Guid::fromGuid(text, len, bytes)) return nullptr;
    return new Uuid(bytes);
}

namespace {

bool parseIPv4(const char* s, int n, uint32_t& out) {
    uint32_t value = 0;
    int part = 0, i = 0;
    while (true) {
        int digits = 0, v = 0;
        // Stopping after four digits keeps v small however long the run is; the fourth digit is
        // read only so that the next test can reject it. Leading zeros are accepted and read as
        // decimal.
        while (i < n && s[i] >= '0' && s[i] <= '9' && digits < 4) {
            v = v * 10 + (s[i] - '0');
            ++i;
            ++digits;
        }
        if (digits == 0 || digits > 3 || v > 255) return false;
        value = (value << 8) | static_cast<uint32_t>(v);
        if (++part == 4) break;
        if (i >= n || s[i] != '.') return false;
        ++i;
    }
    // Text left over after the fourth part, such as a fifth one, makes the address invalid.
    if (i != n) return false;
    out = value;
    return true;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Colon-separated 16-bit groups of s[begin, end); the last may be dotted IPv4.
bool parseGroups(const char* s, int begin, int end, std::vector<uint16_t>& out) {
    // An empty range is valid and adds no group: it is the side of "::" with nothing on it, as the
    // left one in "::1".
    if (begin == end) return true;
    int i = begin;
    while (true) {
        int j = i;
        while (j < end && s[j] != ':') ++j;
        // An empty group means a leading ':' or one colon too many.
        if (j == i) return false;
        bool dotted = false;
        for (int k = i; k < j; ++k) dotted |= (s[k] == '.');
        if (dotted) {
            uint32_t v4;
            if (j != end || !parseIPv4(s + i, j - i, v4)) return false;
            out.push_back(static_cast<uint16_t>(v4 >> 16));
            out.push_back(static_cast<uint16_t>(v4 & 0xffff));
            return true;
        }
        if (j - i > 4) return false;
        unsigned v = 0;
        for (int k = i; k < j; ++k) {
            int d = hexDigit(s[k]);
            if (d < 0) return false;
            v = (v << 4) | static_cast<unsigned>(d);
        }
        out.push_back(static_cast<uint16_t>(v));
        if (j == end) return true;
        i = j + 1;
        if (i == end) return false;  // a trailing single ':'
    }
}

// Finds the one "::" allowed, parses the groups on either side of it and fills the middle with
// zeros. `groups` is written only when the whole text is valid.
bool parseIPv6(const char* s, int n, uint16_t groups[8]) {
    int gap = -1;
    for (int i = 0; i + 1 < n; ++i) {
        if (s[i] == ':' && s[i + 1] == ':') {
            if (gap >= 0) return false;
            gap = i;
            // Skips the second colon so the pair is not matched again one place on. In ":::" the
            // third colon is left to the right side, where parseGroups rejects the empty group.
            ++i;
        }
    }
    std::vector<uint16_t> left, right;
    if (gap < 0) {
        if (!parseGroups(s, 0, n, left) || left.size() != 8) return false;
    } else {
        if (!parseGroups(s, 0, gap, left) || !parseGroups(s, gap + 2, n, right)) return false;
        // At most seven written groups, so "::" stands for at least one zero group.
        if (left.size() + right.size() > 7) return false;
    }
    // For 2001:db8::1 the left side fills groups 0 and 1, zeros fill 2 to 6, and the right side
    // lands in group 7.
    size_t k = 0;
    for (uint16_t g : left) groups[k++] = g;
    while (k < 8 - right.size()) groups[k++] = 0;
    for (uint16_t g : right) groups[k++] = g;
    return true;
}

}  // namespace

IPAddr::IPAddr() : Int128(DT_IPADDR, nullptr) {}

// Text that does not parse leaves the address null instead of throwing; callers that must tell the
// two apart use parseIPAddr.
IPAddr::IPAddr(const char* text, int len) : Int128(DT_IPADDR, nullptr) {
    ConstantSP parsed = parseIPAddr(text, len);
    if (parsed) std::memcpy(bytes_, parsed->getBinary(), sizeof(bytes_));
}

std::string IPAddr::getString() const { return isNull() ? std::string() : toString(bytes_); }
ConstantSP IPAddr::getValue() const { return new IPAddr(bytes_); }

std::string IPAddr::toString(const unsigned char* bytes) {
    // An IPv4 address is held in the low four bytes with no mark of its family, so the zero upper
    // twelve bytes decide the form: the value of ::1 prints as 0.0.0.1.
    bool v4 = true;
    for (int i = 4; i < 16; ++i) v4 &= (bytes[i] == 0);
    if (v4) {
        return std::to_string(bytes[3]) + "." + std::to_string(bytes[2]) + "." + std::to_string(bytes[1]) + "." +
               std::to_string(bytes[0]);
    }
    unsigned groups[8];
    // The bytes run from lowest to highest, so group 0, printed first, comes from bytes 15 and 14.
    for (int i = 0; i < 8; ++i) groups[i] = (static_cast<unsigned>(bytes[15 - 2 * i]) << 8) | bytes[14 - 2 * i];
    // The first longest run of two or more zero groups becomes "::".
    int bestStart = -1, bestLen = 1;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0) ++j;
        // The strict comparison keeps the earlier of two equal runs: 2001:db8:0:0:1:0:0:1 prints
        // as 2001:db8::1:0:0:1. Starting bestLen at 1 leaves a lone zero group written out.
        if (j - i > bestLen) {
            bestStart = i;
            bestLen = j - i;
        }
        i = j;
    }
    std::string text;
    char buf[8];
    for (int i = 0; i < 8; ++i) {
        if (i == bestStart) {
            text += "::";
            // One less than the run, because the loop's own increment takes the last step.
            i += bestLen - 1;
            continue;
        }
        // After "::" the text already ends in a colon, and a second separator would make it
        // invalid.
        if (!text.empty() && text.back() != ':') text += ':';
        auto res = std::to_chars(buf, buf + sizeof(buf), groups[i], 16);
        text.append(buf, res.ptr);
    }
    return text;
}

ConstantSP IPAddr::parseIPAddr(const char* text, int len) {
    if (len == 0) return new IPAddr();
    if (text == nullptr || len < 0) return nullptr;
    unsigned char bytes[16] = {0};
    // A colon anywhere selects the IPv6 reader, which also handles a dotted tail.
    if (std::memchr(text, ':', static_cast<size_t>(len)) != nullptr) {
        uint16_t groups[8];
        if (!parseIPv6(text, len, groups)) return nullptr;
        for (int i = 0; i < 8; ++i) {
            // The inverse of the group layout in toString: group 0 goes to bytes 15 and 14, group
            // 7 to bytes 1 and 0.
            bytes[15 - 2 * i] = static_cast<unsigned char>(groups[i] >> 8);
            bytes[14 - 2 * i] = static_cast<unsigned char>(groups[i] & 0xff);
        }
    } else {
        uint32_t v4;
        if (!parseIPv4(text, len, v4)) return nullptr;
        std::memcpy(bytes, &v4, 4);
    }
    return new IPAddr(bytes);
}

// ---- Duration ----------------------------------------------------------------------

namespace {
// The position in this table is the DURATION_UNIT code, so its order must match the enum. Case
// matters: "m" and "M" are separate units.
constexpr const char* DURATION_UNITS[] = {"ns", "us", "ms", "s", "m", "H", "d", "w", "M", "y"};
constexpr int DURATION_UNIT_COUNT = sizeof(DURATION_UNITS) / sizeof(DURATION_UNITS[0]);

int findDurationUnit(const char* text, size_t len) {
    for (int i = 0; i < DURATION_UNIT_COUNT; ++i) {
        // The lengths must agree, so "m" does not match the start of "ms".
        if (std::strlen(DURATION_UNITS[i]) == len && std::memcmp(DURATION_UNITS[i], text, len) == 0) return i;
    }
    return -1;
}
}  // namespace

Duration::Duration(DURATION_UNIT unit, int count) : Scalar(DT_DURATION), unit_(unit), count_(count) {
    // Checked once here, which lets getString index the unit table without a test.
    if (unit < 0 || unit >= DURATION_UNIT_COUNT)
        throw RuntimeException("Invalid duration unit code " + std::to_string(static_cast<int>(unit)) + ".");
}

// The bare count; the unit is not applied.
long long Duration::getLong() const { return isNull() ? NULL_LONG : count_; }

std::string Duration::getString() const {
    if (isNull()) return std::string();
    return std::to_string(count_) + DURATION_UNITS[unit_];
}

// The unit takes the upper 32 bits and the count the lower. The cast to uint32_t stops a negative
// count from spreading its sign over the unit.
uint64_t Duration::hash() const { return mix64((static_cast<uint64_t>(unit_) << 32) ^ static_cast<uint32_t>(count_)); }
ConstantSP Duration::getValue() const { return new Duration(unit_, count_); }

const char* Duration::unitText(DURATION_UNIT unit) {
    return (unit >= 0 && unit < DURATION_UNIT_COUNT) ? DURATION_UNITS[unit] : "";
}

// Throws for an unknown unit, whereas parseDuration answers bad text with a null pointer.
DURATION_UNIT Duration::getDuration(const std::string& unitText) {
    int u = findDurationUnit(unitText.data(), unitText.size());
    if (u < 0) throw RuntimeException("Invalid duration unit \"" + unitText + "\".");
    return static_cast<DURATION_UNIT>(u);
}

ConstantSP Duration::parseDuration(const std::string& text) {
    // Empty text is the null duration; its unit is only a placeholder.
    if (text.empty()) return new Duration(DU_NS, NULL_INT);
    const char* s = text.data();
    size_t n = text.size(), i = 0;
    bool negative = false;
    if (s[i] == '-' || s[i] == '+') negative = (s[i++] == '-');
    size_t digitsStart = i;
    long long count = 0;
    while (i < n && s[i] >= '0' && s[i] <= '9') {
        count = count * 10 + (s[i] - '0');
        // Tested after each digit, so count cannot outgrow long long on a long run of digits. The
        // limit applies before the sign, so parsed counts lie between -INT_MAX and INT_MAX.
        if (count > INT_MAX) return nullptr;
        ++i;
    }
    if (i == digitsStart) return nullptr;
    // Everything after the digits must be the unit: "-15m" gives count -15 and unit code 4, while
    // "15 m" fails on the space.
    int unit = findDurationUnit(s + i, n - i);
    if (unit < 0) return nullptr;
    return new Duration(static_cast<DURATION_UNIT>(unit), static_cast<int>(negative ? -count : count));
}

// ---- Point, Resource, Handle ------------------------------------------------------------

Point::Point(double x, double y)
    : Scalar(DT_POINT), x_(std::isfinite(x) ? x : NULL_DOUBLE), y_(std::isfinite(y) ? y : NULL_DOUBLE) {}

// Null only when both coordinates are missing. With one missing the point is a value and that
// place prints empty, as in "(1, )".
bool Point::isNull() const { return x_ == NULL_DOUBLE && y_ == NULL_DOUBLE; }

std::string Point::getString() const {
    if (isNull()) return std::string();
    auto coord = [](double v) { return v == NULL_DOUBLE ? std::string() : shortestText(v); };
    return "(" + coord(x_) + ", " + coord(y_) + ")";
}

uint64_t Point::hash() const {
    // Adding nothing but a change of sign on zero, this makes points that differ only in -0.0 and
    // 0.0 hash alike, as hashBytes sees raw bits.
    double xy[2] = {x_ == 0 ? 0.0 : x_, y_ == 0 ? 0.0 : y_};
    return hashBytes(xy, sizeof(xy));
}

ConstantSP Point::getValue() const { return new Point(x_, y_); }

// Only the id is hashed; resources with the same id and different names share a hash.
uint64_t Resource::hash() const { return mix64(static_cast<uint64_t>(id_)); }
ConstantSP Resource::getValue() const { return new Resource(id_, name_); }

uint64_t Handle::hash() const { return hashBytes(text_.data(), text_.size()) ^ mix64(static_cast<uint64_t>(kind_)); }
ConstantSP Handle::getValue() const { return new Handle(kind_, text_); }

ConstantSP makeIntegralScalar(DATA_TYPE type, long long v) {
    switch (type) {
        case DT_BOOL: return new Bool(static_cast<char>(v));
        case DT_CHAR: return new Char(static_cast<char>(v));
        case DT_SHORT: return new Short(static_cast<short>(v));
        case DT_INT: return new Int(static_cast<int>(v));
        case DT_LONG: return new Long(v);
        case DT_DATE: return new Date(static_cast<int>(v));
        case DT_MONTH: return new Month(static_cast<int>(v));
        case DT_TIME: return new Time(static_cast<int>(v));
        case DT_MINUTE: return new Minute(static_cast<int>(v));
        case DT_SECOND: return new Second(static_cast<int>(v));
        case DT_DATETIME: return new DateTime(static_cast<int>(v));
        case DT_DATEHOUR: return new DateHour(static_cast<int>(v));
        case DT_TIMESTAMP: return new Timestamp(v);
        case DT_NANOTIME: return new NanoTime(v);
        case DT_NANOTIMESTAMP: return new NanoTimestamp(v);
        // Types without a case, such as the floating and decimal ones, are refused rather than
        // mapped to a near one.
        default: throw RuntimeException("No integral scalar of type " + Util::getDataTypeString(type) + ".");
    }
}

ConstantSP makeFloatingScalar(DATA_TYPE type, double v) {
    // FLOAT is the only type tested; each other type yields a DOUBLE, so the caller must have
    // chosen a floating type already.
    if (type == DT_FLOAT) return new Float(static_cast<float>(v));
    return new Double(v);
}

}  // namespace krv
