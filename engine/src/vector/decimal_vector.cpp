// DECIMAL32/64/128 vectors: unscaled integers at one scale per vector.
// Reads and conversions follow the decimal scalars: whole reads round half
// away from zero (a value beyond the target is null), rescaling rounds half
// away from zero, and a value that does not fit refuses.
#include <algorithm>
#include <cstring>

#include "value/decimal_traits.h"
#include "vector/decimal_vector.h"
#include "vector/fast_vector_units.h"
#include "krv/decimal.h"
#include "krv/exceptions.h"
#include "krv/util.h"

namespace krv {
namespace vecimpl {

namespace {

inline bool readDecimalAs(const Vector& v, INDEX s, int n, int scale, int* out) {
    return v.getDecimal32(s, n, scale, out);
}
inline bool readDecimalAs(const Vector& v, INDEX s, int n, int scale, long long* out) {
    return v.getDecimal64(s, n, scale, out);
}
inline bool readDecimalAs(const Vector& v, INDEX s, int n, int scale, int128* out) {
    return v.getDecimal128(s, n, scale, out);
}

int checkedScale(DATA_TYPE type, int scale) {
    decimal_util::checkScale(type, scale);
    return scale;
}

// A raw unit of 4, 8 or 16 bytes (unaligned) as int128, nulls as NULL_INT128_DECIMAL.
int128 loadRaw(const unsigned char* p, int unitLength) {
    if (unitLength == 4) {
        int v;
        std::memcpy(&v, p, 4);
        return v == NULL_INT ? NULL_INT128_DECIMAL : v;
    }
    if (unitLength == 8) {
        long long v;
        std::memcpy(&v, p, 8);
        return v == NULL_LONG ? NULL_INT128_DECIMAL : v;
    }
    int128 v;
    std::memcpy(&v, p, 16);
    return v;
}

constexpr int CHUNK_SIZE = 512;

}  // namespace

template <class T>
DecimalVector<T>::DecimalVector(DATA_TYPE type, int scale, INDEX size, INDEX capacity)
    : RawVector<T>(type, nullOf<T>(), size, capacity, T(0)), scale_(checkedScale(type, scale)) {}

template <class T>
ConstantSP DecimalVector<T>::getInstance(INDEX capacity) const {
    return new DecimalVector<T>(this->getType(), scale_, 0, std::max<INDEX>(capacity, 0));
}

template <class T>
ConstantSP DecimalVector<T>::makeElement(T unit) const {
    return new Decimal<T>(scale_, unit);
}

// ---- values into units -----------------------------------------------------------------

template <class T>
template <class S>
bool DecimalVector<T>::wholeToUnits(const S* src, INDEX n, T* out) const {
    for (INDEX i = 0; i < n; ++i) {
        if (src[i] == nullOf<S>()) {
            out[i] = this->null_;
            continue;
        }
        bool overflow = false;
        int128 v = decimal_util::rescale128(src[i], 0, scale_, overflow);
        if (overflow || !decimal_util::fits(v, decimalType<T>())) return false;
        out[i] = static_cast<T>(v);
    }
    return true;
}

template <class T>
template <class S>
bool DecimalVector<T>::floatingToUnits(const S* src, INDEX n, T* out) const {
    for (INDEX i = 0; i < n; ++i) {
        if (isNullUnit(src[i])) {
            out[i] = this->null_;
            continue;
        }
        int128 v;
        bool ok = std::is_same<S, float>::value ? decimal_util::fromFloat(static_cast<float>(src[i]), scale_, v)
                                                : decimal_util::fromDouble(static_cast<double>(src[i]), scale_, v);
        if (!ok || !decimal_util::fits(v, decimalType<T>())) return false;
        out[i] = static_cast<T>(v);
    }
    return true;
}

template <class T>
bool DecimalVector<T>::unitsFromRaw(const unsigned char* src, INDEX n, int unitLength, T* out) const {
    if (unitLength != 4 && unitLength != 8 && unitLength != 16) return false;
    for (INDEX i = 0; i < n; ++i) {
        int128 v = loadRaw(src + static_cast<size_t>(i) * unitLength, unitLength);
        if (v == NULL_INT128_DECIMAL) {
            out[i] = this->null_;
        } else if (decimal_util::fits(v, decimalType<T>())) {
            out[i] = static_cast<T>(v);
        } else {
            return false;
        }
    }
    return true;
}

template <class T>
bool DecimalVector<T>::rawFromScalar(const Constant& value, T& out) const {
    DATA_TYPE st = value.getType();
    DATA_CATEGORY c = Util::getCategory(st);
    if (st != DT_VOID && c != DENARY && c != INTEGRAL && c != FLOATING) return false;
    if (value.isNull()) {
        out = this->null_;
        return true;
    }
    int128 v;
    bool ok;
    if (c == DENARY) {
        int from = value.getExtraParamForType();
        bool overflow = false;
        v = decimal_util::rescale128(value.getDecimal128(from), from, scale_, overflow);
        ok = !overflow;
    } else if (c == INTEGRAL) {
        bool overflow = false;
        v = decimal_util::rescale128(value.getLong(), 0, scale_, overflow);
        ok = !overflow;
    } else if (st == DT_FLOAT) {
        ok = decimal_util::fromFloat(value.getFloat(), scale_, v);
    } else {
        ok = decimal_util::fromDouble(value.getDouble(), scale_, v);
    }
    if (!ok || !decimal_util::fits(v, decimalType<T>())) return false;
    out = static_cast<T>(v);
    return true;
}

template <class T>
bool DecimalVector<T>::rawFromVector(const Vector& source, INDEX start, INDEX length, T* out) const {
    DATA_TYPE st = source.getType();
    if (st == DT_VOID) {
        std::fill(out, out + length, this->null_);
        return true;
    }
    DATA_CATEGORY c = Util::getCategory(st);
    if (c == DENARY) return readDecimalAs(source, start, static_cast<int>(length), scale_, out);
    if (c != INTEGRAL && c != FLOATING) return false;
    for (INDEX off = 0; off < length; off += CHUNK_SIZE) {
        int n = static_cast<int>(std::min<INDEX>(CHUNK_SIZE, length - off));
        bool ok;
        if (c == INTEGRAL) {
            long long tmp[CHUNK_SIZE];
            ok = source.getLong(start + off, n, tmp) && wholeToUnits(tmp, n, out + off);
        } else if (st == DT_FLOAT) {
            float tmp[CHUNK_SIZE];
            ok = source.getFloat(start + off, n, tmp) && floatingToUnits(tmp, n, out + off);
        } else {
            double tmp[CHUNK_SIZE];
            ok = source.getDouble(start + off, n, tmp) && floatingToUnits(tmp, n, out + off);
        }
        if (!ok) return false;
    }
    return true;
}

// ---- appends ------------------------------------------------------------------------------

template <class T>
template <class S>
bool DecimalVector<T>::appendConverted(const S* buf, int len) {
    if (len < 0) return false;
    if (this->buf_.owns(buf)) {
        std::vector<S> copy(buf, buf + len);
        return appendConverted(copy.data(), len);
    }
    INDEX old = this->size();
    T* d = this->extend(len);
    bool ok;
    if constexpr (std::is_floating_point<S>::value) ok = floatingToUnits(buf, len, d);
    else ok = wholeToUnits(buf, len, d);
    if (!ok) {
        this->buf_.setSize(old);
        return false;
    }
    this->noteWritten(old, len);
    return true;
}

template <class T>
bool DecimalVector<T>::appendBool(const char* buf, int len) { return appendConverted(buf, len); }
template <class T>
bool DecimalVector<T>::appendChar(const char* buf, int len) { return appendConverted(buf, len); }
template <class T>
bool DecimalVector<T>::appendShort(const short* buf, int len) { return appendConverted(buf, len); }
template <class T>
bool DecimalVector<T>::appendInt(const int* buf, int len) { return appendConverted(buf, len); }
template <class T>
bool DecimalVector<T>::appendLong(const long long* buf, int len) { return appendConverted(buf, len); }
template <class T>
bool DecimalVector<T>::appendFloat(const float* buf, int len) { return appendConverted(buf, len); }
template <class T>
bool DecimalVector<T>::appendDouble(const double* buf, int len) { return appendConverted(buf, len); }

// Raw unscaled units at this vector's scale; other widths convert when they fit.
template <class T>
bool DecimalVector<T>::appendBinary(const unsigned char* buf, int len, int unitLength) {
    if (len < 0) return false;
    if (len > 0 && this->buf_.owns(buf)) {
        std::vector<unsigned char> copy(buf, buf + static_cast<size_t>(len) * unitLength);
        return appendBinary(copy.data(), len, unitLength);
    }
    INDEX old = this->size();
    T* d = this->extend(len);
    if (unitLength == static_cast<int>(sizeof(T))) {
        if (len > 0) std::memcpy(d, buf, static_cast<size_t>(len) * sizeof(T));
    } else if (!unitsFromRaw(buf, len, unitLength, d)) {
        this->buf_.setSize(old);
        return false;
    }
    this->noteWritten(old, len);
    return true;
}

// ---- reads ----------------------------------------------------------------------------------

template <class T>
long long DecimalVector<T>::wholeAt(INDEX index) const {
    T raw = this->data()[index];
    if (raw == this->null_) return NULL_LONG;
    bool overflow = false;
    int128 v = decimal_util::rescale128(raw, scale_, 0, overflow);
    if (overflow || v <= static_cast<int128>(NULL_LONG) || v > static_cast<int128>(LLONG_MAX)) return NULL_LONG;
    return static_cast<long long>(v);
}

template <class T>
double DecimalVector<T>::doubleAt(INDEX index) const {
    T raw = this->data()[index];
    if (raw == this->null_) return NULL_DOUBLE;
    return static_cast<double>(static_cast<long double>(raw) /
                               static_cast<long double>(decimal_util::pow10_128(scale_)));
}

// Whole reads: rounded; a value beyond D is null (as the decimal scalars read).
template <class T>
template <class D>
bool DecimalVector<T>::readWhole(INDEX start, int len, D* buf, bool toBool) const {
    if (!validRange(start, len, this->size())) return false;
    for (int i = 0; i < len; ++i) {
        INDEX k = start + i;
        if (this->data()[k] == this->null_) {
            buf[i] = nullOf<D>();
        } else if (toBool) {
            buf[i] = static_cast<D>(this->data()[k] != 0 ? 1 : 0);
        } else {
            long long v = wholeAt(k);
            bool fits = v != NULL_LONG && v > static_cast<long long>(std::numeric_limits<D>::min()) &&
                        v <= static_cast<long long>(std::numeric_limits<D>::max());
            buf[i] = fits ? static_cast<D>(v) : nullOf<D>();
        }
    }
    return true;
}

template <class T>
bool DecimalVector<T>::getBool(INDEX start, int len, char* buf) const { return readWhole(start, len, buf, true); }
template <class T>
bool DecimalVector<T>::getChar(INDEX start, int len, char* buf) const { return readWhole(start, len, buf, false); }
template <class T>
bool DecimalVector<T>::getShort(INDEX start, int len, short* buf) const { return readWhole(start, len, buf, false); }
template <class T>
bool DecimalVector<T>::getInt(INDEX start, int len, int* buf) const { return readWhole(start, len, buf, false); }
template <class T>
bool DecimalVector<T>::getLong(INDEX start, int len, long long* buf) const {
    return readWhole(start, len, buf, false);
}

template <class T>
bool DecimalVector<T>::getFloat(INDEX start, int len, float* buf) const {
    if (!validRange(start, len, this->size())) return false;
    for (int i = 0; i < len; ++i) convertUnit(doubleAt(start + i), buf[i], false, false);
    return true;
}

template <class T>
bool DecimalVector<T>::getDouble(INDEX start, int len, double* buf) const {
    if (!validRange(start, len, this->size())) return false;
    for (int i = 0; i < len; ++i) buf[i] = doubleAt(start + i);
    return true;
}

template <class T>
bool DecimalVector<T>::getString(INDEX start, int len, std::string* buf) const {
    if (!validRange(start, len, this->size())) return false;
    for (int i = 0; i < len; ++i) buf[i] = getString(start + i);
    return true;
}

template <class T>
char DecimalVector<T>::getBool(INDEX index) const {
    char v = NULL_BOOL;
    if (index >= 0 && index < this->size()) readWhole(index, 1, &v, true);
    return v;
}
template <class T>
char DecimalVector<T>::getChar(INDEX index) const {
    char v = NULL_CHAR;
    if (index >= 0 && index < this->size()) readWhole(index, 1, &v, false);
    return v;
}
template <class T>
short DecimalVector<T>::getShort(INDEX index) const {
    short v = NULL_SHORT;
    if (index >= 0 && index < this->size()) readWhole(index, 1, &v, false);
    return v;
}
template <class T>
int DecimalVector<T>::getInt(INDEX index) const {
    int v = NULL_INT;
    if (index >= 0 && index < this->size()) readWhole(index, 1, &v, false);
    return v;
}
template <class T>
long long DecimalVector<T>::getLong(INDEX index) const {
    return index >= 0 && index < this->size() ? wholeAt(index) : NULL_LONG;
}
template <class T>
float DecimalVector<T>::getFloat(INDEX index) const {
    float v = NULL_FLOAT;
    if (index >= 0 && index < this->size()) convertUnit(doubleAt(index), v, false, false);
    return v;
}
template <class T>
double DecimalVector<T>::getDouble(INDEX index) const {
    return index >= 0 && index < this->size() ? doubleAt(index) : NULL_DOUBLE;
}
template <class T>
std::string DecimalVector<T>::getString(INDEX index) const {
    if (this->isNull(index)) return std::string();
    return decimal_util::toString(this->data()[index], scale_);
}

// Unscaled values at another scale and width; false on overflow or a bad scale.
template <class T>
template <class D>
bool DecimalVector<T>::readDecimals(INDEX start, int len, int scale, D* buf) const {
    if (!validRange(start, len, this->size())) return false;
    DATA_TYPE target = decimalType<D>();
    if (scale < 0 || scale > decimal_util::maxScale(target)) return false;
    const T* src = this->data() + start;
    if (std::is_same<D, T>::value && scale == scale_) {
        if (len > 0) std::memcpy(buf, src, static_cast<size_t>(len) * sizeof(T));
        return true;
    }
    for (int i = 0; i < len; ++i) {
        if (src[i] == this->null_) {
            buf[i] = nullOf<D>();
            continue;
        }
        bool overflow = false;
        int128 v = decimal_util::rescale128(src[i], scale_, scale, overflow);
        if (overflow || !decimal_util::fits(v, target)) return false;
        buf[i] = static_cast<D>(v);
    }
    return true;
}

template <class T>
bool DecimalVector<T>::getDecimal32(INDEX start, int len, int scale, int* buf) const {
    return readDecimals(start, len, scale, buf);
}
template <class T>
bool DecimalVector<T>::getDecimal64(INDEX start, int len, int scale, long long* buf) const {
    return readDecimals(start, len, scale, buf);
}
template <class T>
bool DecimalVector<T>::getDecimal128(INDEX start, int len, int scale, int128* buf) const {
    return readDecimals(start, len, scale, buf);
}

template <class T>
const int* DecimalVector<T>::getDecimal32Const(INDEX start, int len, int scale, int* buf) const {
    return const_cast<DecimalVector<T>*>(this)->getDecimal32Buffer(start, len, scale, buf);
}
template <class T>
const long long* DecimalVector<T>::getDecimal64Const(INDEX start, int len, int scale, long long* buf) const {
    return const_cast<DecimalVector<T>*>(this)->getDecimal64Buffer(start, len, scale, buf);
}
template <class T>
const int128* DecimalVector<T>::getDecimal128Const(INDEX start, int len, int scale, int128* buf) const {
    return const_cast<DecimalVector<T>*>(this)->getDecimal128Buffer(start, len, scale, buf);
}

// Own storage when width and scale match; otherwise converted into buf.
template <class T>
int* DecimalVector<T>::getDecimal32Buffer(INDEX start, int len, int scale, int* buf) {
    checkRange(start, len, this->size());
    if constexpr (std::is_same<T, int>::value)
        if (scale == scale_) return this->data() + start;
    if (!readDecimals(start, len, scale, buf)) decimal_util::throwOverflow(DT_DECIMAL32, scale);
    return buf;
}
template <class T>
long long* DecimalVector<T>::getDecimal64Buffer(INDEX start, int len, int scale, long long* buf) {
    checkRange(start, len, this->size());
    if constexpr (std::is_same<T, long long>::value)
        if (scale == scale_) return this->data() + start;
    if (!readDecimals(start, len, scale, buf)) decimal_util::throwOverflow(DT_DECIMAL64, scale);
    return buf;
}
template <class T>
int128* DecimalVector<T>::getDecimal128Buffer(INDEX start, int len, int scale, int128* buf) {
    checkRange(start, len, this->size());
    if constexpr (std::is_same<T, int128>::value)
        if (scale == scale_) return this->data() + start;
    if (!readDecimals(start, len, scale, buf)) decimal_util::throwOverflow(DT_DECIMAL128, scale);
    return buf;
}

// Raw units of another width, same scale (nulls mapped).
template <class T>
const unsigned char* DecimalVector<T>::getBinaryConst(INDEX start, int len, int unitLength,
                                                      unsigned char* buf) const {
    if (unitLength == static_cast<int>(sizeof(T))) return RawVector<T>::getBinaryConst(start, len, unitLength, buf);
    checkRange(start, len, this->size());
    const T* src = this->data() + start;
    for (int i = 0; i < len; ++i) {
        unsigned char* out = buf + static_cast<size_t>(i) * unitLength;
        bool null = src[i] == this->null_;
        int128 v = src[i];
        if (unitLength == 4) {
            if (!null && !decimal_util::fits(v, DT_DECIMAL32)) decimal_util::throwOverflow(DT_DECIMAL32, scale_);
            int x = null ? NULL_INT : static_cast<int>(v);
            std::memcpy(out, &x, 4);
        } else if (unitLength == 8) {
            if (!null && !decimal_util::fits(v, DT_DECIMAL64)) decimal_util::throwOverflow(DT_DECIMAL64, scale_);
            long long x = null ? NULL_LONG : static_cast<long long>(v);
            std::memcpy(out, &x, 8);
        } else if (unitLength == 16) {
            int128 x = null ? NULL_INT128_DECIMAL : v;
            std::memcpy(out, &x, 16);
        } else {
            this->unsupported("getBinaryConst");
        }
    }
    return buf;
}

// ---- writes ----------------------------------------------------------------------------------

template <class T>
void DecimalVector<T>::storeOne(INDEX index, T unit) {
    if (index < 0 || index >= this->size()) throwIndex(index, this->size());
    this->data()[index] = unit;
    if (unit == this->null_) this->containNull_ = true;
}

template <class T>
void DecimalVector<T>::setBool(INDEX index, char v) { setLong(index, v == NULL_BOOL ? NULL_LONG : v); }
template <class T>
void DecimalVector<T>::setChar(INDEX index, char v) { setLong(index, v == NULL_CHAR ? NULL_LONG : v); }
template <class T>
void DecimalVector<T>::setShort(INDEX index, short v) { setLong(index, v == NULL_SHORT ? NULL_LONG : v); }
template <class T>
void DecimalVector<T>::setInt(INDEX index, int v) { setLong(index, v == NULL_INT ? NULL_LONG : v); }
template <class T>
void DecimalVector<T>::setLong(INDEX index, long long v) {
    T unit;
    if (!wholeToUnits(&v, 1, &unit)) decimal_util::throwOverflow(this->getType(), scale_);
    storeOne(index, unit);
}
template <class T>
void DecimalVector<T>::setFloat(INDEX index, float v) {
    T unit;
    if (!floatingToUnits(&v, 1, &unit)) decimal_util::throwOverflow(this->getType(), scale_);
    storeOne(index, unit);
}
template <class T>
void DecimalVector<T>::setDouble(INDEX index, double v) {
    T unit;
    if (!floatingToUnits(&v, 1, &unit)) decimal_util::throwOverflow(this->getType(), scale_);
    storeOne(index, unit);
}
template <class T>
void DecimalVector<T>::setString(INDEX index, const std::string& v) {
    int128 raw = this->null_;
    if (!v.empty() &&
        (!decimal_util::parse(v.data(), v.size(), scale_, raw) || !decimal_util::fits(raw, decimalType<T>())))
        throw RuntimeException("Cannot convert \"" + v + "\" to " + Util::getDataTypeString(this->getType()) +
                               " at scale " + std::to_string(scale_) + ".");
    storeOne(index, static_cast<T>(raw));
}
template <class T>
void DecimalVector<T>::setBinary(INDEX index, int unitLength, const unsigned char* bytes) {
    T unit;
    if (!unitsFromRaw(bytes, 1, unitLength, &unit)) decimal_util::throwOverflow(this->getType(), scale_);
    storeOne(index, unit);
}

template <class T>
bool DecimalVector<T>::setInt(INDEX start, int len, const int* buf) {
    if (!validRange(start, len, this->size())) return false;
    std::vector<T> units(static_cast<size_t>(len));
    if (!wholeToUnits(buf, len, units.data())) return false;
    std::copy(units.begin(), units.end(), this->data() + start);
    this->noteWritten(start, len);
    return true;
}
template <class T>
bool DecimalVector<T>::setLong(INDEX start, int len, const long long* buf) {
    if (!validRange(start, len, this->size())) return false;
    std::vector<T> units(static_cast<size_t>(len));
    if (!wholeToUnits(buf, len, units.data())) return false;
    std::copy(units.begin(), units.end(), this->data() + start);
    this->noteWritten(start, len);
    return true;
}
template <class T>
bool DecimalVector<T>::setDouble(INDEX start, int len, const double* buf) {
    if (!validRange(start, len, this->size())) return false;
    std::vector<T> units(static_cast<size_t>(len));
    if (!floatingToUnits(buf, len, units.data())) return false;
    std::copy(units.begin(), units.end(), this->data() + start);
    this->noteWritten(start, len);
    return true;
}
template <class T>
bool DecimalVector<T>::setBinary(INDEX start, int len, int unitLength, const unsigned char* buf) {
    if (!validRange(start, len, this->size())) return false;
    T* d = this->data() + start;
    if (unitLength == static_cast<int>(sizeof(T))) {
        if (len > 0 && static_cast<const void*>(buf) != d)
            std::memmove(d, buf, static_cast<size_t>(len) * sizeof(T));
    } else {
        std::vector<T> units(static_cast<size_t>(len));
        if (!unitsFromRaw(buf, len, unitLength, units.data())) return false;
        std::copy(units.begin(), units.end(), d);
    }
    this->noteWritten(start, len);
    return true;
}

// Unscaled values at `scale` written back at this vector's scale; a buffer that
// is the vector's own storage (same width and scale) is only checked for nulls.
template <class T>
template <class S>
bool DecimalVector<T>::writeDecimals(INDEX start, int len, int scale, const S* buf) {
    if (!validRange(start, len, this->size())) return false;
    if (scale < 0 || scale > decimal_util::maxScale(decimalType<S>())) return false;
    T* d = this->data() + start;
    if (std::is_same<S, T>::value && scale == scale_) {
        if (len > 0 && static_cast<const void*>(buf) != d)
            std::memmove(d, buf, static_cast<size_t>(len) * sizeof(T));
        this->noteWritten(start, len);
        return true;
    }
    std::vector<T> units(static_cast<size_t>(len));
    for (int i = 0; i < len; ++i) {
        if (buf[i] == nullOf<S>()) {
            units[i] = this->null_;
            continue;
        }
        bool overflow = false;
        int128 v = decimal_util::rescale128(buf[i], scale, scale_, overflow);
        if (overflow || !decimal_util::fits(v, decimalType<T>())) return false;
        units[i] = static_cast<T>(v);
    }
    std::copy(units.begin(), units.end(), d);
    this->noteWritten(start, len);
    return true;
}

template <class T>
bool DecimalVector<T>::setDecimal32(INDEX start, int len, int scale, const int* buf) {
    return writeDecimals(start, len, scale, buf);
}
template <class T>
bool DecimalVector<T>::setDecimal64(INDEX start, int len, int scale, const long long* buf) {
    return writeDecimals(start, len, scale, buf);
}
template <class T>
bool DecimalVector<T>::setDecimal128(INDEX start, int len, int scale, const int128* buf) {
    return writeDecimals(start, len, scale, buf);
}

template class DecimalVector<int>;
template class DecimalVector<long long>;
template class DecimalVector<int128>;

}  // namespace vecimpl
}  // namespace krv
