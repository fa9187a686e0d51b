// DecimalVector reads: whole, floating and text reads, and decimal reads at
// any scale. Whole reads round half away from zero (a value beyond the target
// is null); rescaling rounds half away from zero, and a value that does not
// fit refuses.
#include <algorithm>
#include <cstring>
#include <string>

#include "value/decimal_traits.h"
#include "vector/decimal_vector.h"
#include "vector/fast_vector_units.h"
#include "krv/decimal.h"
#include "krv/exceptions.h"
#include "krv/util.h"

namespace krv {
namespace vecimpl {

// Rescales the unit to scale 0, which rounds it: at scale 2, unit 1250 (12.50) gives 13 and -1250
// gives -13. The index must already be in range.
template <class T>
long long DecimalVector<T>::wholeAt(INDEX index) const {
    T raw = this->data()[index];
    // The null has to be caught before rescaling, since it is an ordinary number to the arithmetic
    // and would come out as a plausible value.
    if (raw == this->null_) return NULL_LONG;
    bool overflow = false;
    int128 v = decimal_util::rescale128(raw, scale_, 0, overflow);
    // The bounds are compared in 128 bits, before the cast could drop high bits. Only the 128-bit
    // units can pass them, as going down to scale 0 never makes a number larger.
    if (overflow || v <= static_cast<int128>(NULL_LONG) || v > static_cast<int128>(LLONG_MAX)) return NULL_LONG;
    return static_cast<long long>(v);
}

template <class T>
double DecimalVector<T>::doubleAt(INDEX index) const {
    T raw = this->data()[index];
    if (raw == this->null_) return NULL_DOUBLE;
    // Divides by ten to the scale and narrows only the quotient: unit 1234 at scale 2 is 1234 /
    // 100 = 12.34. A 128-bit unit can have more digits than a double keeps, so this read may be
    // approximate.
    return static_cast<double>(static_cast<long double>(raw) /
                               static_cast<long double>(decimal_util::pow10_128(scale_)));
}

// Whole reads: rounded; a value beyond D is null (as the decimal scalars read).
template <class T>
template <class D>
bool DecimalVector<T>::readWhole(INDEX start, int len, D* buf, bool toBool) const {
    // Checked before the loop, so a refused call writes nothing to buf.
    if (!validRange(start, len, this->size())) return false;
    for (int i = 0; i < len; ++i) {
        INDEX k = start + i;
        if (this->data()[k] == this->null_) {
            buf[i] = nullOf<D>();
        } else if (toBool) {
            // The test is on the unscaled unit, because zero is zero at any scale. Unit 40 at
            // scale 2 (0.40) gives 1 here, while a rounded read would give 0.
            buf[i] = static_cast<D>(this->data()[k] != 0 ? 1 : 0);
        } else {
            // wholeAt has already folded nulls and values beyond long long into NULL_LONG, and
            // those become D's null below. The lower bound is strict, so D's minimum is not given
            // as a value: for short, 32767 is kept while 32768 and -32768 both read as null.
            long long v = wholeAt(k);
            bool fits = v != NULL_LONG && v > static_cast<long long>(std::numeric_limits<D>::min()) &&
                        v <= static_cast<long long>(std::numeric_limits<D>::max());
            buf[i] = fits ? static_cast<D>(v) : nullOf<D>();
        }
    }
    // True says only that the range was valid; values that did not fit are nulls in buf.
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
    // Goes by way of double. convertUnit is used instead of a cast because NULL_DOUBLE must turn
    // into the null of float, not into a rounded number.
    for (int i = 0; i < len; ++i) convertUnit(doubleAt(start + i), buf[i], false, false);
    return true;
}

template <class T>
bool DecimalVector<T>::getDouble(INDEX start, int len, double* buf) const {
    if (!validRange(start, len, this->size())) return false;
    // No null test is needed, as doubleAt already gives NULL_DOUBLE, the null of this buffer's
    // type.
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
    // Preset to the null, which is what an index outside the vector returns. The result of
    // readWhole can be ignored because the index is checked just before the call.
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
    // wholeAt reads storage without a check, so the range test has to come first.
    return index >= 0 && index < this->size() ? wholeAt(index) : NULL_LONG;
}
template <class T>
float DecimalVector<T>::getFloat(INDEX index) const {
    float v = NULL_FLOAT;
    // The same route as the run read: through doubleAt, with the null mapped to float's by
    // convertUnit.
    if (index >= 0 && index < this->size()) convertUnit(doubleAt(index), v, false, false);
    return v;
}
template <class T>
double DecimalVector<T>::getDouble(INDEX index) const {
    return index >= 0 && index < this->size() ? doubleAt(index) : NULL_DOUBLE;
}
template <class T>
std::string DecimalVector<T>::getString(INDEX index) const {
    // Tested first so that the sentinel is not printed as if it were a number.
    if (this->isNull(index)) return std::string();
    return decimal_util::toString(this->data()[index], scale_);
}

// Unscaled values at another scale and width; false on overflow or a bad scale.
template <class T>
template <class D>
bool DecimalVector<T>::readDecimals(INDEX start, int len, int scale, D* buf) const {
    if (!validRange(start, len, this->size())) return false;
    DATA_TYPE target = decimalType<D>();
    // The limit is that of the target width D, not of this vector's own type: a scale that suits
    // 128-bit units may be too large for 32-bit ones.
    if (scale < 0 || scale > decimal_util::maxScale(target)) return false;
    const T* src = this->data() + start;
    // Same width and same scale means the units are already right, nulls included, as both sides
    // use one sentinel. They are copied without any per-element check.
    if (std::is_same<D, T>::value && scale == scale_) {
        // An empty run skips memcpy, which must not be given a null pointer even for zero bytes.
        if (len > 0) std::memcpy(buf, src, static_cast<size_t>(len) * sizeof(T));
        return true;
    }
    // Each unit is moved from scale_ to the asked scale. Unit 1235 at scale 2 becomes 123500 at
    // scale 4, and 124 at scale 1, since 12.35 rounds to 12.4.
    for (int i = 0; i < len; ++i) {
        // The two widths have different null sentinels, so a null is translated and never
        // rescaled.
        if (src[i] == this->null_) {
            buf[i] = nullOf<D>();
            continue;
        }
        bool overflow = false;
        int128 v = decimal_util::rescale128(src[i], scale_, scale, overflow);
        // Two separate limits: overflow reports that the 128-bit arithmetic itself ran out, and
        // fits that the result is too large for the target type. The cast below relies on both
        // having passed.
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
    // The const_cast lets both forms share one body. The buffer version does not modify the
    // vector, and the result is const again for the caller.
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
    // Once the range is known to be good, a false from readDecimals can only come from the scale
    // or from a value, which is why it can be reported as an overflow below.
    checkRange(start, len, this->size());
    // The test must be made at compile time: for other unit types data() is not an int pointer and
    // the return would not compile.
    if constexpr (std::is_same<T, int>::value)
        if (scale == scale_) return this->data() + start;
    // A scale that DECIMAL32 cannot have ends in this same exception, as readDecimals does not
    // tell the two cases apart.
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
    // Even the widest target can refuse, because raising the scale multiplies the unit by a power
    // of ten.
    if (!readDecimals(start, len, scale, buf)) decimal_util::throwOverflow(DT_DECIMAL128, scale);
    return buf;
}

// Raw units of another width, same scale (nulls mapped).
template <class T>
const unsigned char* DecimalVector<T>::getBinaryConst(INDEX start, int len, int unitLength,
                                                      unsigned char* buf) const {
    // Units of the vector's own width need no conversion and are left to the base class.
    if (unitLength == static_cast<int>(sizeof(T))) return RawVector<T>::getBinaryConst(start, len, unitLength, buf);
    checkRange(start, len, this->size());
    const T* src = this->data() + start;
    for (int i = 0; i < len; ++i) {
        // The offset is computed in size_t, so a long run of wide units does not overflow int.
        unsigned char* out = buf + static_cast<size_t>(i) * unitLength;
        // Decided on the original unit. Once widened, this type's sentinel is no longer the
        // target's, so each branch below has to put in its own null.
        bool null = src[i] == this->null_;
        int128 v = src[i];
        if (unitLength == 4) {
            // The scale stays the same, so only the size of the unit matters. A unit too large
            // throws in the middle of the run, after earlier units were written to buf.
            if (!null && !decimal_util::fits(v, DT_DECIMAL32)) decimal_util::throwOverflow(DT_DECIMAL32, scale_);
            int x = null ? NULL_INT : static_cast<int>(v);
            // Copied as bytes because buf is a byte buffer with no promise of alignment for the
            // wider type.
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

// The class is instantiated in decimal_vector.cpp, which holds its other
// members; the reads defined here are instantiated here for the same units.
#define KRV_DECIMAL_VECTOR_READS(T) \
    template long long DecimalVector<T>::wholeAt(INDEX) const; \
    template double DecimalVector<T>::doubleAt(INDEX) const; \
    template bool DecimalVector<T>::getBool(INDEX, int, char*) const; \
    template bool DecimalVector<T>::getChar(INDEX, int, char*) const; \
    template bool DecimalVector<T>::getShort(INDEX, int, short*) const; \
    template bool DecimalVector<T>::getInt(INDEX, int, int*) const; \
    template bool DecimalVector<T>::getLong(INDEX, int, long long*) const; \
    template bool DecimalVector<T>::getFloat(INDEX, int, float*) const; \
    template bool DecimalVector<T>::getDouble(INDEX, int, double*) const; \
    template bool DecimalVector<T>::getString(INDEX, int, std::string*) const; \
    template char DecimalVector<T>::getBool(INDEX) const; \
    template char DecimalVector<T>::getChar(INDEX) const; \
    template short DecimalVector<T>::getShort(INDEX) const; \
    template int DecimalVector<T>::getInt(INDEX) const; \
    template long long DecimalVector<T>::getLong(INDEX) const; \
    template float DecimalVector<T>::getFloat(INDEX) const; \
    template double DecimalVector<T>::getDouble(INDEX) const; \
    template std::string DecimalVector<T>::getString(INDEX) const; \
    template bool DecimalVector<T>::getDecimal32(INDEX, int, int, int*) const; \
    template bool DecimalVector<T>::getDecimal64(INDEX, int, int, long long*) const; \
    template bool DecimalVector<T>::getDecimal128(INDEX, int, int, int128*) const; \
    template const int* DecimalVector<T>::getDecimal32Const(INDEX, int, int, int*) const; \
    template const long long* DecimalVector<T>::getDecimal64Const(INDEX, int, int, long long*) const; \
    template const int128* DecimalVector<T>::getDecimal128Const(INDEX, int, int, int128*) const; \
    template int* DecimalVector<T>::getDecimal32Buffer(INDEX, int, int, int*); \
    template long long* DecimalVector<T>::getDecimal64Buffer(INDEX, int, int, long long*); \
    template int128* DecimalVector<T>::getDecimal128Buffer(INDEX, int, int, int128*); \
    template const unsigned char* DecimalVector<T>::getBinaryConst(INDEX, int, int, unsigned char*) const;

// A read member added to this file must also be added to the macro, or its users fail to link: the
// header declares the class extern, so it is not instantiated on use. readWhole and readDecimals
// are left out because they are templates themselves, instantiated by the listed members that call
// them.
KRV_DECIMAL_VECTOR_READS(int)
KRV_DECIMAL_VECTOR_READS(long long)
KRV_DECIMAL_VECTOR_READS(int128)

#undef KRV_DECIMAL_VECTOR_READS

}  // namespace vecimpl
}  // namespace krv
