// DECIMAL32/64/128 vectors: unscaled integers at one scale per vector.
// Conversions follow the decimal scalars: rescaling rounds half away from
// zero, and a value that does not fit refuses. The reads are in
// decimal_vector_read.cpp.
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

// Turns values of other types into unscaled integers at the vector's scale and stores them by
// append or by overwrite. Input goes through a converter for whole numbers, floating values, raw
// units or decimals, which maps the source's null to this vector's null and returns false when a
// value does not fit. A converter may already have written some units by then, so appends cut the
// vector back to its old size and most range writes convert into a temporary first. Range calls
// report failure by returning false, while single-element setters throw. After a successful range
// write or append, noteWritten is told which rows changed.
inline bool readDecimalAs(const Vector& v, INDEX s, int n, int scale, int* out) {
    return v.getDecimal32(s, n, scale, out);
}
inline bool readDecimalAs(const Vector& v, INDEX s, int n, int scale, long long* out) {
    return v.getDecimal64(s, n, scale, out);
}
inline bool readDecimalAs(const Vector& v, INDEX s, int n, int scale, int128* out) {
    return v.getDecimal128(s, n, scale, out);
}

// Hands the scale back so that the check can run inside the constructor's initializer list.
int checkedScale(DATA_TYPE type, int scale) {
    decimal_util::checkScale(type, scale);
    return scale;
}

// A raw unit of 4, 8 or 16 bytes (unaligned) as int128, nulls as NULL_INT128_DECIMAL.
int128 loadRaw(const unsigned char* p, int unitLength) {
    // The narrow nulls are tested before widening, since afterwards they would look like ordinary
    // negative numbers. A width other than 4 or 8 is read as 16 bytes, so the caller must have
    // checked it.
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

// Rows converted per step in rawFromVector; it bounds the buffers kept on the stack.
constexpr int CHUNK_SIZE = 512;

}  // namespace

// The base class is built before scale_, so the storage already exists when the scale is checked.
template <class T>
DecimalVector<T>::DecimalVector(DATA_TYPE type, int scale, INDEX size, INDEX capacity)
    : RawVector<T>(type, nullOf<T>(), size, capacity, T(0)), scale_(checkedScale(type, scale)) {}

template <class T>
ConstantSP DecimalVector<T>::getInstance(INDEX capacity) const {
    // The new vector is empty but keeps the type and scale, so units can move between the two
    // without rescaling.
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
        // The null has to be caught before scaling, or its marker would be multiplied like a
        // number.
        if (src[i] == nullOf<S>()) {
            out[i] = this->null_;
            continue;
        }
        bool overflow = false;
        // A whole number has scale 0, so 15 becomes 1500 at scale 2. The product is formed in 128
        // bits and then tested against the target: 30000000 at scale 2 gives 3000000000, which a
        // 32-bit unit cannot hold, and the call fails.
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
        // Both arms are compiled for either S, hence the casts. A float goes to fromFloat without
        // being widened to double first.
        bool ok = std::is_same<S, float>::value ? decimal_util::fromFloat(static_cast<float>(src[i]), scale_, v)
                                                : decimal_util::fromDouble(static_cast<double>(src[i]), scale_, v);
        if (!ok || !decimal_util::fits(v, decimalType<T>())) return false;
        out[i] = static_cast<T>(v);
    }
    return true;
}

// The source units are taken to be at this vector's scale already, so only their width changes. A
// null is mapped before the range test, because the 128-bit marker would not fit a narrower unit.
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
    // The type is judged before the null test, so a null of an unsupported type is refused as
    // well; only void passes without a numeric category.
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
        // The value is read at its own scale first, so rescaling and its overflow test happen here
        // in 128 bits. With rounding half away from zero, 1.25 (125 at scale 2) becomes 13 at
        // scale 1.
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
    // The type of out picks the overload, so the source rescales straight into units of this
    // vector's width.
    if (c == DENARY) return readDecimalAs(source, start, static_cast<int>(length), scale_, out);
    if (c != INTEGRAL && c != FLOATING) return false;
    for (INDEX off = 0; off < length; off += CHUNK_SIZE) {
        // The last step may be shorter: 1200 rows are taken as 512, 512 and 176.
        int n = static_cast<int>(std::min<INDEX>(CHUNK_SIZE, length - off));
        bool ok;
        if (c == INTEGRAL) {
            long long tmp[CHUNK_SIZE];
            ok = source.getLong(start + off, n, tmp) && wholeToUnits(tmp, n, out + off);
        } else if (st == DT_FLOAT) {
            float tmp[CHUNK_SIZE];
            // Reading and converting are chained, so tmp is not converted if the source could not
            // fill it. A failure in a later chunk leaves the earlier chunks already written to
            // out.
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
        // extend may move the storage that buf points into, so the input is copied out first. The
        // copy lies outside the vector, so the second call goes straight on.
        std::vector<S> copy(buf, buf + len);
        return appendConverted(copy.data(), len);
    }
    INDEX old = this->size();
    T* d = this->extend(len);
    bool ok;
    // Chosen at compile time, so each S instantiates only the converter meant for it.
    if constexpr (std::is_floating_point<S>::value) ok = floatingToUnits(buf, len, d);
    else ok = wholeToUnits(buf, len, d);
    if (!ok) {
        // The units were converted directly into the new tail; restoring the size drops any
        // written before the failure, and the append leaves no rows behind.
        this->buf_.setSize(old);
        return false;
    }
    this->noteWritten(old, len);
    return true;
}

// BOOL and CHAR input share the char instantiation, so they also share one null marker.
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
    // The length is tested first, so an empty append does not ask about buf.
    if (len > 0 && this->buf_.owns(buf)) {
        std::vector<unsigned char> copy(buf, buf + static_cast<size_t>(len) * unitLength);
        return appendBinary(copy.data(), len, unitLength);
    }
    INDEX old = this->size();
    T* d = this->extend(len);
    if (unitLength == static_cast<int>(sizeof(T))) {
        // Units of the vector's own width are copied as they stand; the range test applies only to
        // widths that need converting.
        if (len > 0) std::memcpy(d, buf, static_cast<size_t>(len) * sizeof(T));
    } else if (!unitsFromRaw(buf, len, unitLength, d)) {
        // This is reached for an unsupported width as well as for a value that does not fit.
        this->buf_.setSize(old);
        return false;
    }
    this->noteWritten(old, len);
    return true;
}

// ---- writes ----------------------------------------------------------------------------------

template <class T>
void DecimalVector<T>::storeOne(INDEX index, T unit) {
    // The setters convert before they call this, so a value that does not fit is reported ahead of
    // a bad index.
    if (index < 0 || index >= this->size()) throwIndex(index, this->size());
    this->data()[index] = unit;
    // The flag is raised but not cleared here, so it may stay set after the last null is
    // overwritten.
    if (unit == this->null_) this->containNull_ = true;
}

// The narrow null must become NULL_LONG before setLong sees it: wholeToUnits compares with the
// LONG null only, and would store another marker as a number. The setters for CHAR, SHORT and INT
// do the same.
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
    // A one-element call keeps null handling and range rules the same as in the bulk paths.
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
    // Starting from the null makes an empty string store a null. Otherwise the text is parsed at
    // this vector's scale, so "12.5" at scale 2 gives 1250. The null survives the trip through
    // int128 because it is widened here and narrowed back to the same T.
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
    // An unsupported unitLength ends in the same overflow error as a value that is too large.
    if (!unitsFromRaw(bytes, 1, unitLength, &unit)) decimal_util::throwOverflow(this->getType(), scale_);
    storeOne(index, unit);
}

template <class T>
bool DecimalVector<T>::setInt(INDEX start, int len, const int* buf) {
    // The range is checked before len is used as the size of the temporary.
    if (!validRange(start, len, this->size())) return false;
    std::vector<T> units(static_cast<size_t>(len));
    // Converting into the temporary makes the write all or nothing: if the last value does not
    // fit, the rows in the vector are still untouched.
    if (!wholeToUnits(buf, len, units.data())) return false;
    std::copy(units.begin(), units.end(), this->data() + start);
    this->noteWritten(start, len);
    return true;
}
template <class T>
bool DecimalVector<T>::setLong(INDEX start, int len, const long long* buf) {
    if (!validRange(start, len, this->size())) return false;
    std::vector<T> units(static_cast<size_t>(len));
    // buf holds whole numbers, not units, so even a 64-bit vector has to scale them: 5 at scale 2
    // is stored as 500.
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
        // A caller may have filled this vector's storage in place and pass the same pointer; then
        // nothing is copied, but the rows are still reported below. Other overlaps are handled by
        // memmove.
        if (len > 0 && static_cast<const void*>(buf) != d)
            std::memmove(d, buf, static_cast<size_t>(len) * sizeof(T));
    } else {
        std::vector<T> units(static_cast<size_t>(len));
        // Like the typed setters, this converts aside first, so a refused unit leaves the target
        // rows as they were.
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
    // The limit is that of the buffer's width, not of this vector's, because scale describes the
    // values in buf.
    if (scale < 0 || scale > decimal_util::maxScale(decimalType<S>())) return false;
    T* d = this->data() + start;
    // Both conditions matter: units of equal width at another scale stand for different values and
    // must go through the loop below. The pointers are compared as void because S and T may
    // differ.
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
        // The value is rescaled before the range test, so a wide unit can still fit after losing
        // digits. 1.255 given as 1255 at scale 3 is stored as 126 at scale 2.
        int128 v = decimal_util::rescale128(buf[i], scale, scale_, overflow);
        if (overflow || !decimal_util::fits(v, decimalType<T>())) return false;
        units[i] = static_cast<T>(v);
    }
    std::copy(units.begin(), units.end(), d);
    this->noteWritten(start, len);
    return true;
}

// The three decimal setters differ only in the buffer type, from which writeDecimals deduces S and
// with it the null marker and scale limit.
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

// The member templates are defined in this source file, so the three unit widths must be
// instantiated here for other sources to link against them.
template class DecimalVector<int>;
template class DecimalVector<long long>;
template class DecimalVector<int128>;

}  // namespace vecimpl
}  // namespace krv
