// Concrete vector classes of the engine. Private to engine/src: everything
// outside creates vectors through the Util helpers and sees krv::Vector.
//
//   RawVector<T>       contiguous units of T: storage, nulls, windows, copies
//     FastVector<T>    BOOL, CHAR, SHORT, INT, LONG, temporal, FLOAT, DOUBLE
//     DecimalVector<T> DECIMAL32/64/128, one scale per vector
//     Binary16Vector   UUID, IPADDR, INT128 (null = 16 zero bytes)
//     SymbolVector     int32 positions into a shared SymbolBase
//   StringVector       STRING and BLOB (exact bytes)
//   AnyVector          ANY (the very objects given), and boxed scalar types
//                      without a fixed-width form (DURATION, POINT, COMPLEX)
//   VoidVector         VOID: every element null
#pragma once

#include <cfloat>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "krv/symbol_base.h"
#include "krv/type_traits.h"
#include "krv/vector.h"

namespace krv {
namespace vecimpl {

// The units of FastVector and of DecimalVector.
template <class T>
constexpr bool IS_FAST_UNIT = std::is_same<T, char>::value || std::is_same<T, short>::value ||
                              std::is_same<T, int>::value || std::is_same<T, long long>::value ||
                              std::is_same<T, float>::value || std::is_same<T, double>::value;
template <class T>
constexpr bool IS_DECIMAL_UNIT =
    std::is_same<T, int>::value || std::is_same<T, long long>::value || std::is_same<T, int128>::value;

// True when any of the n units equals `value` bit for bit.
template <class T> bool containsUnit(const T* p, INDEX n, T value);

// Throws RuntimeException unless [start, start+length) lies within [0, size).
void checkRange(INDEX start, INDEX length, INDEX size);
bool validRange(INDEX start, INDEX length, INDEX size);

// Growable contiguous storage of trivially copyable units. Large blocks are
// 2 MiB aligned and ask for transparent huge pages, so filling them faults
// far fewer pages. Growth is geometric; a resize within capacity keeps the
// address.
template <class T>
class PodBuffer {
public:
    PodBuffer() = default;
    ~PodBuffer();
    PodBuffer(const PodBuffer&) = delete;
    PodBuffer& operator=(const PodBuffer&) = delete;

    T* data() const { return data_; }
    INDEX size() const { return size_; }
    INDEX capacity() const { return capacity_; }
    // Capacity of at least `capacity` units (exact when it grows).
    void reserve(INDEX capacity);
    // Room for `extra` more units (geometric growth); size unchanged.
    void ensureExtra(INDEX extra);
    // Sets the size (within capacity).
    void setSize(INDEX size) { size_ = size; }
    // True when p points into the allocated block.
    bool owns(const void* p) const;

private:
    void reallocate(INDEX capacity);
    T* data_ = nullptr;
    INDEX size_ = 0;
    INDEX capacity_ = 0;
};

// A vector of contiguous fixed-width units: storage, capacity, nulls, copies,
// windows into storage. Subclasses say how a value of another type becomes a
// unit and which scalar an element is.
template <class T>
class RawVector : public Vector {
public:
    INDEX size() const override { return buf_.size(); }
    INDEX capacity() const override { return buf_.capacity(); }
    bool reserve(INDEX capacity) override;
    bool resize(INDEX size) override;
    void clear() override;
    void* getDataArray() const override { return buf_.data(); }
    int getUnitLength() const override { return static_cast<int>(sizeof(T)); }

    bool isNull(INDEX index) const override;
    void setNull(INDEX index) override;
    bool hasNull(INDEX start, INDEX length) const override;
    bool hasNull() const override;
    using Vector::isNull;
    using Vector::setNull;

    ConstantSP get(INDEX index) const override;
    bool set(INDEX index, const ConstantSP& value) override;
    bool append(const ConstantSP& value) override;
    bool append(const ConstantSP& value, INDEX start, INDEX length) override;
    void fill(INDEX start, INDEX length, const ConstantSP& value) override;
    ConstantSP getSubVector(INDEX start, INDEX length) const override;
    INDEX find(INDEX start, INDEX length, const ConstantSP& target) const override;
    const unsigned char* getBinaryConst(INDEX start, int len, int unitLength, unsigned char* buf) const override;
    using Vector::get;
    using Vector::set;

protected:
    RawVector(DATA_TYPE type, T nullValue, INDEX size, INDEX capacity, T initial);

    // A scalar (any type; VOID is null) as a unit; false when it does not convert.
    virtual bool rawFromScalar(const Constant& value, T& out) const = 0;
    // Elements [start, start+length) of `source` (a valid range) as units;
    // false when a value does not convert. `out` is not this vector's storage
    // of those elements.
    virtual bool rawFromVector(const Vector& source, INDEX start, INDEX length, T* out) const = 0;
    // The scalar of a unit.
    virtual ConstantSP makeElement(T unit) const = 0;

    T* data() const { return buf_.data(); }
    // Extends the size by n and returns the first new unit (contents undefined).
    T* extend(INDEX n);
    // Sets the null flag when a unit of [start, start+length) is null.
    void noteWritten(INDEX start, INDEX length);
    // The null flag after [start, start+length) was overwritten.
    void recomputeNullFlag(INDEX start, INDEX length);
    // Appends raw units; copies first when `units` points into own storage.
    bool appendUnits(const T* units, INDEX n);
    bool appendValue(const ConstantSP& value, INDEX start, INDEX length, bool ranged);

    PodBuffer<T> buf_;
    T null_;
};

// Fixed-width numeric and temporal vectors.
template <class T>
class FastVector : public RawVector<T> {
public:
    // `size` zero elements, room for max(size, capacity).
    FastVector(DATA_TYPE type, INDEX size, INDEX capacity);

    ConstantSP getInstance(INDEX capacity) const override;

    char getBool(INDEX index) const override;
    char getChar(INDEX index) const override;
    short getShort(INDEX index) const override;
    int getInt(INDEX index) const override;
    long long getLong(INDEX index) const override;
    float getFloat(INDEX index) const override;
    double getDouble(INDEX index) const override;
    std::string getString(INDEX index) const override;

    void setBool(INDEX index, char v) override;
    void setChar(INDEX index, char v) override;
    void setShort(INDEX index, short v) override;
    void setInt(INDEX index, int v) override;
    void setLong(INDEX index, long long v) override;
    void setFloat(INDEX index, float v) override;
    void setDouble(INDEX index, double v) override;

    bool appendBool(const char* buf, int len) override;
    bool appendChar(const char* buf, int len) override;
    bool appendShort(const short* buf, int len) override;
    bool appendInt(const int* buf, int len) override;
    bool appendLong(const long long* buf, int len) override;
    bool appendFloat(const float* buf, int len) override;
    bool appendDouble(const double* buf, int len) override;

    bool getBool(INDEX start, int len, char* buf) const override;
    bool getChar(INDEX start, int len, char* buf) const override;
    bool getShort(INDEX start, int len, short* buf) const override;
    bool getInt(INDEX start, int len, int* buf) const override;
    bool getLong(INDEX start, int len, long long* buf) const override;
    bool getFloat(INDEX start, int len, float* buf) const override;
    bool getDouble(INDEX start, int len, double* buf) const override;
    bool getString(INDEX start, int len, std::string* buf) const override;

    const char* getBoolConst(INDEX start, int len, char* buf) const override;
    const char* getCharConst(INDEX start, int len, char* buf) const override;
    const short* getShortConst(INDEX start, int len, short* buf) const override;
    const int* getIntConst(INDEX start, int len, int* buf) const override;
    const long long* getLongConst(INDEX start, int len, long long* buf) const override;
    const float* getFloatConst(INDEX start, int len, float* buf) const override;
    const double* getDoubleConst(INDEX start, int len, double* buf) const override;

    int* getIntBuffer(INDEX start, int len, int* buf) override;
    long long* getLongBuffer(INDEX start, int len, long long* buf) override;
    double* getDoubleBuffer(INDEX start, int len, double* buf) override;

    bool setBool(INDEX start, int len, const char* buf) override;
    bool setChar(INDEX start, int len, const char* buf) override;
    bool setShort(INDEX start, int len, const short* buf) override;
    bool setInt(INDEX start, int len, const int* buf) override;
    bool setLong(INDEX start, int len, const long long* buf) override;
    bool setFloat(INDEX start, int len, const float* buf) override;
    bool setDouble(INDEX start, int len, const double* buf) override;

    using Vector::getBool;
    using Vector::getChar;
    using Vector::getShort;
    using Vector::getInt;
    using Vector::getLong;
    using Vector::getFloat;
    using Vector::getDouble;
    using Vector::getString;
    using Vector::setBool;
    using Vector::setChar;
    using Vector::setShort;
    using Vector::setInt;
    using Vector::setLong;
    using Vector::setFloat;
    using Vector::setDouble;

protected:
    bool rawFromScalar(const Constant& value, T& out) const override;
    bool rawFromVector(const Vector& source, INDEX start, INDEX length, T* out) const override;
    ConstantSP makeElement(T unit) const override;

private:
    bool accepts(DATA_TYPE sourceType) const;
    template <class S> bool appendRun(const S* buf, int len);
    template <class D> bool readRun(INDEX start, int len, D* buf) const;
    template <class D> D* window(INDEX start, int len, D* buf) const;
    template <class S> bool writeRun(INDEX start, int len, const S* buf);
    template <class S> void writeOne(INDEX index, S v);
    template <class D> D readOne(INDEX index) const;
};

// DECIMAL32/64/128 with one scale. Whole and floating values are scaled to it;
// decimals of another scale are rescaled; overflow refuses.
template <class T>
class DecimalVector : public RawVector<T> {
public:
    // Throws RuntimeException for a scale outside the type's range.
    DecimalVector(DATA_TYPE type, int scale, INDEX size, INDEX capacity);

    int getExtraParamForType() const override { return scale_; }
    ConstantSP getInstance(INDEX capacity) const override;

    char getBool(INDEX index) const override;
    char getChar(INDEX index) const override;
    short getShort(INDEX index) const override;
    int getInt(INDEX index) const override;
    long long getLong(INDEX index) const override;
    float getFloat(INDEX index) const override;
    double getDouble(INDEX index) const override;
    std::string getString(INDEX index) const override;

    void setBool(INDEX index, char v) override;
    void setChar(INDEX index, char v) override;
    void setShort(INDEX index, short v) override;
    void setInt(INDEX index, int v) override;
    void setLong(INDEX index, long long v) override;
    void setFloat(INDEX index, float v) override;
    void setDouble(INDEX index, double v) override;
    void setString(INDEX index, const std::string& v) override;
    void setBinary(INDEX index, int unitLength, const unsigned char* data) override;

    bool appendBool(const char* buf, int len) override;
    bool appendChar(const char* buf, int len) override;
    bool appendShort(const short* buf, int len) override;
    bool appendInt(const int* buf, int len) override;
    bool appendLong(const long long* buf, int len) override;
    bool appendFloat(const float* buf, int len) override;
    bool appendDouble(const double* buf, int len) override;
    bool appendBinary(const unsigned char* buf, int len, int unitLength) override;

    bool getBool(INDEX start, int len, char* buf) const override;
    bool getChar(INDEX start, int len, char* buf) const override;
    bool getShort(INDEX start, int len, short* buf) const override;
    bool getInt(INDEX start, int len, int* buf) const override;
    bool getLong(INDEX start, int len, long long* buf) const override;
    bool getFloat(INDEX start, int len, float* buf) const override;
    bool getDouble(INDEX start, int len, double* buf) const override;
    bool getString(INDEX start, int len, std::string* buf) const override;
    bool getDecimal32(INDEX start, int len, int scale, int* buf) const override;
    bool getDecimal64(INDEX start, int len, int scale, long long* buf) const override;
    bool getDecimal128(INDEX start, int len, int scale, int128* buf) const override;

    const unsigned char* getBinaryConst(INDEX start, int len, int unitLength, unsigned char* buf) const override;
    const int* getDecimal32Const(INDEX start, int len, int scale, int* buf) const override;
    const long long* getDecimal64Const(INDEX start, int len, int scale, long long* buf) const override;
    const int128* getDecimal128Const(INDEX start, int len, int scale, int128* buf) const override;
    int* getDecimal32Buffer(INDEX start, int len, int scale, int* buf) override;
    long long* getDecimal64Buffer(INDEX start, int len, int scale, long long* buf) override;
    int128* getDecimal128Buffer(INDEX start, int len, int scale, int128* buf) override;

    bool setInt(INDEX start, int len, const int* buf) override;
    bool setLong(INDEX start, int len, const long long* buf) override;
    bool setDouble(INDEX start, int len, const double* buf) override;
    bool setBinary(INDEX start, int len, int unitLength, const unsigned char* buf) override;
    bool setDecimal32(INDEX start, int len, int scale, const int* buf) override;
    bool setDecimal64(INDEX start, int len, int scale, const long long* buf) override;
    bool setDecimal128(INDEX start, int len, int scale, const int128* buf) override;

    using Vector::getBool;
    using Vector::getChar;
    using Vector::getShort;
    using Vector::getInt;
    using Vector::getLong;
    using Vector::getFloat;
    using Vector::getDouble;
    using Vector::getString;
    using Vector::getDecimal32;
    using Vector::getDecimal64;
    using Vector::getDecimal128;
    using Vector::setBool;
    using Vector::setChar;
    using Vector::setShort;
    using Vector::setInt;
    using Vector::setLong;
    using Vector::setFloat;
    using Vector::setDouble;
    using Vector::setString;
    using Vector::setBinary;

protected:
    bool rawFromScalar(const Constant& value, T& out) const override;
    bool rawFromVector(const Vector& source, INDEX start, INDEX length, T* out) const override;
    ConstantSP makeElement(T unit) const override;

private:
    // Unit -> value at another scale / width; false on overflow.
    template <class D> bool readDecimals(INDEX start, int len, int scale, D* buf) const;
    template <class S> bool writeDecimals(INDEX start, int len, int scale, const S* buf);
    template <class D> bool readWhole(INDEX start, int len, D* buf, bool toBool) const;
    template <class S> bool wholeToUnits(const S* src, INDEX n, T* out) const;
    template <class S> bool floatingToUnits(const S* src, INDEX n, T* out) const;
    bool unitsFromRaw(const unsigned char* src, INDEX n, int unitLength, T* out) const;
    template <class S> bool appendConverted(const S* buf, int len);
    void storeOne(INDEX index, T unit);
    long long wholeAt(INDEX index) const;  // rounded to a whole number; NULL_LONG for null
    double doubleAt(INDEX index) const;    // NULL_DOUBLE for null
    int scale_;
};

// UUID, IPADDR and INT128: 16 bytes each, 16 zero bytes null.
class Binary16Vector : public RawVector<int128> {
public:
    Binary16Vector(DATA_TYPE type, INDEX size, INDEX capacity);

    ConstantSP getInstance(INDEX capacity) const override;
    std::string getString(INDEX index) const override;
    bool getString(INDEX start, int len, std::string* buf) const override;
    void setBinary(INDEX index, int unitLength, const unsigned char* data) override;
    bool appendBinary(const unsigned char* buf, int len, int unitLength) override;
    bool setBinary(INDEX start, int len, int unitLength, const unsigned char* buf) override;
    using Vector::getString;
    using Vector::setBinary;

protected:
    bool rawFromScalar(const Constant& value, int128& out) const override;
    bool rawFromVector(const Vector& source, INDEX start, INDEX length, int128* out) const override;
    ConstantSP makeElement(int128 unit) const override;
};

// SYMBOL: int32 positions into a SymbolBase; the null is NULL_INT and reads as
// the empty text. Texts append and set like STRING; INT reads give positions.
class SymbolVector : public RawVector<int> {
public:
    // `size` null elements; a new base when `base` is empty.
    SymbolVector(const SymbolBaseSP& base, INDEX size, INDEX capacity);

    ConstantSP getInstance(INDEX capacity) const override;
    SymbolBaseSP getSymbolBase() const override { return base_; }
    bool validIndex(INDEX start, INDEX length, INDEX bound) const override;
    INDEX find(INDEX start, INDEX length, const ConstantSP& target) const override;

    int getInt(INDEX index) const override;
    std::string getString(INDEX index) const override;
    void setString(INDEX index, const std::string& v) override;
    bool appendInt(const int* buf, int len) override;
    bool appendString(const std::string* buf, int len) override;
    bool appendString(const char** buf, int len) override;
    bool getInt(INDEX start, int len, int* buf) const override;
    const int* getIntConst(INDEX start, int len, int* buf) const override;
    bool getString(INDEX start, int len, std::string* buf) const override;
    char** getStringConst(INDEX start, int len, char** buf) const override;
    KalvString** getStringConst(INDEX start, int len, KalvString** buf) const override;
    bool setString(INDEX start, int len, const std::string* buf) override;
    using Vector::getInt;
    using Vector::getString;
    using Vector::setString;

protected:
    bool rawFromScalar(const Constant& value, int& out) const override;
    bool rawFromVector(const Vector& source, INDEX start, INDEX length, int* out) const override;
    ConstantSP makeElement(int unit) const override;

private:
    int positionOf(const std::string& text) const;  // inserts; "" is null
    SymbolBaseSP base_;
};

// STRING and BLOB: exact bytes per element (BLOB keeps NUL bytes); "" is null.
class StringVector : public Vector {
public:
    StringVector(bool blob, INDEX size, INDEX capacity);

    INDEX size() const override { return static_cast<INDEX>(data_.size()); }
    INDEX capacity() const override { return static_cast<INDEX>(data_.capacity()); }
    bool reserve(INDEX capacity) override;
    bool resize(INDEX size) override;
    void clear() override;
    ConstantSP getInstance(INDEX capacity) const override;

    bool isNull(INDEX index) const override;
    void setNull(INDEX index) override;
    bool hasNull(INDEX start, INDEX length) const override;
    bool hasNull() const override;
    ConstantSP get(INDEX index) const override;
    std::string getString(INDEX index) const override;
    bool set(INDEX index, const ConstantSP& value) override;
    void setString(INDEX index, const std::string& v) override;

    bool append(const ConstantSP& value) override;
    bool append(const ConstantSP& value, INDEX start, INDEX length) override;
    bool appendString(const std::string* buf, int len) override;
    bool appendString(const char** buf, int len) override;
    bool getString(INDEX start, int len, std::string* buf) const override;
    char** getStringConst(INDEX start, int len, char** buf) const override;
    KalvString** getStringConst(INDEX start, int len, KalvString** buf) const override;
    bool setString(INDEX start, int len, const std::string* buf) override;
    void fill(INDEX start, INDEX length, const ConstantSP& value) override;
    ConstantSP getSubVector(INDEX start, INDEX length) const override;
    INDEX find(INDEX start, INDEX length, const ConstantSP& target) const override;

    using Vector::get;
    using Vector::set;
    using Vector::isNull;
    using Vector::setNull;
    using Vector::getString;
    using Vector::setString;

private:
    // Texts of elements [start, start+length) of a literal vector or scalar.
    bool literalTexts(const Constant& value, INDEX start, INDEX length, std::vector<std::string>& out) const;
    bool appendLiteral(const ConstantSP& value, INDEX start, INDEX length, bool ranged);
    std::vector<std::string> data_;
};

// ANY: stores and returns the very objects given. In boxed mode (DURATION,
// POINT, COMPLEX) it holds scalars of that one type, copied in and out.
class AnyVector : public Vector {
public:
    // An ANY vector of `size` VOID nulls.
    AnyVector(INDEX size, INDEX capacity);
    // A boxed vector of `size` copies of `nullElement` (a null scalar of `type`).
    AnyVector(DATA_TYPE type, const ConstantSP& nullElement, INDEX size, INDEX capacity);
    // Frees nested ANY values in a loop, not one destructor inside the next.
    ~AnyVector() override;

    INDEX size() const override { return static_cast<INDEX>(data_.size()); }
    INDEX capacity() const override { return static_cast<INDEX>(data_.capacity()); }
    bool reserve(INDEX capacity) override;
    bool resize(INDEX size) override;
    void clear() override;
    ConstantSP getInstance(INDEX capacity) const override;

    bool isNull(INDEX index) const override;
    void setNull(INDEX index) override;
    bool hasNull(INDEX start, INDEX length) const override;
    bool hasNull() const override;
    ConstantSP get(INDEX index) const override;
    bool set(INDEX index, const ConstantSP& value) override;

    char getBool(INDEX index) const override;
    char getChar(INDEX index) const override;
    short getShort(INDEX index) const override;
    int getInt(INDEX index) const override;
    long long getLong(INDEX index) const override;
    float getFloat(INDEX index) const override;
    double getDouble(INDEX index) const override;
    std::string getString(INDEX index) const override;

    bool getBool(INDEX start, int len, char* buf) const override;
    bool getChar(INDEX start, int len, char* buf) const override;
    bool getShort(INDEX start, int len, short* buf) const override;
    bool getInt(INDEX start, int len, int* buf) const override;
    bool getLong(INDEX start, int len, long long* buf) const override;
    bool getFloat(INDEX start, int len, float* buf) const override;
    bool getDouble(INDEX start, int len, double* buf) const override;
    bool getString(INDEX start, int len, std::string* buf) const override;

    // ANY: `value` (whatever its form) becomes one element, the same object.
    bool append(const ConstantSP& value) override;
    // Elements [start, start+length) of a vector, one by one (a scalar: `length` times).
    bool append(const ConstantSP& value, INDEX start, INDEX length) override;
    void fill(INDEX start, INDEX length, const ConstantSP& value) override;
    ConstantSP getSubVector(INDEX start, INDEX length) const override;
    INDEX find(INDEX start, INDEX length, const ConstantSP& target) const override;

    using Vector::get;
    using Vector::set;
    using Vector::isNull;
    using Vector::setNull;
    using Vector::getBool;
    using Vector::getChar;
    using Vector::getShort;
    using Vector::getInt;
    using Vector::getLong;
    using Vector::getFloat;
    using Vector::getDouble;
    using Vector::getString;

private:
    bool boxed() const { return getType() != DT_ANY; }
    // The element to store for `value`, or empty when refused.
    ConstantSP admit(const ConstantSP& value) const;
    ConstantSP nullElement() const;
    template <class D, class Read> bool readRun(INDEX start, int len, D* buf, Read read) const;

    std::vector<ConstantSP> data_;
    ConstantSP null_;  // boxed mode: a null scalar of the type
};

// VOID: a count of null elements.
class VoidVector : public Vector {
public:
    VoidVector(INDEX size, INDEX capacity);

    INDEX size() const override { return size_; }
    INDEX capacity() const override { return capacity_; }
    bool reserve(INDEX capacity) override;
    bool resize(INDEX size) override;
    void clear() override;
    ConstantSP getInstance(INDEX capacity) const override;

    bool isNull(INDEX) const override { return true; }
    void setNull(INDEX) override {}
    bool hasNull(INDEX start, INDEX length) const override;
    bool hasNull() const override { return size_ > 0; }
    ConstantSP get(INDEX index) const override;
    bool set(INDEX index, const ConstantSP& value) override;
    char getBool(INDEX) const override { return NULL_BOOL; }
    char getChar(INDEX) const override { return NULL_CHAR; }
    short getShort(INDEX) const override { return NULL_SHORT; }
    int getInt(INDEX) const override { return NULL_INT; }
    long long getLong(INDEX) const override { return NULL_LONG; }
    float getFloat(INDEX) const override { return NULL_FLOAT; }
    double getDouble(INDEX) const override { return NULL_DOUBLE; }
    std::string getString(INDEX) const override { return std::string(); }

    bool append(const ConstantSP& value) override;
    bool append(const ConstantSP& value, INDEX start, INDEX length) override;
    bool getBool(INDEX start, int len, char* buf) const override;
    bool getChar(INDEX start, int len, char* buf) const override;
    bool getShort(INDEX start, int len, short* buf) const override;
    bool getInt(INDEX start, int len, int* buf) const override;
    bool getLong(INDEX start, int len, long long* buf) const override;
    bool getFloat(INDEX start, int len, float* buf) const override;
    bool getDouble(INDEX start, int len, double* buf) const override;
    bool getString(INDEX start, int len, std::string* buf) const override;
    bool getDecimal32(INDEX start, int len, int scale, int* buf) const override;
    bool getDecimal64(INDEX start, int len, int scale, long long* buf) const override;
    bool getDecimal128(INDEX start, int len, int scale, int128* buf) const override;
    char** getStringConst(INDEX start, int len, char** buf) const override;
    KalvString** getStringConst(INDEX start, int len, KalvString** buf) const override;
    const unsigned char* getBinaryConst(INDEX start, int len, int unitLength, unsigned char* buf) const override;
    void fill(INDEX start, INDEX length, const ConstantSP& value) override;
    ConstantSP getSubVector(INDEX start, INDEX length) const override;
    INDEX find(INDEX start, INDEX length, const ConstantSP& target) const override;

    using Vector::get;
    using Vector::set;
    using Vector::isNull;
    using Vector::setNull;
    using Vector::getBool;
    using Vector::getChar;
    using Vector::getShort;
    using Vector::getInt;
    using Vector::getLong;
    using Vector::getFloat;
    using Vector::getDouble;
    using Vector::getString;
    using Vector::getDecimal32;
    using Vector::getDecimal64;
    using Vector::getDecimal128;

private:
    INDEX size_;
    INDEX capacity_;
};

// ---- shared helpers --------------------------------------------------------------

// True when the two scalars hold the same value (nulls equal nulls); objects
// that are not scalars compare by identity.
bool sameValue(const Constant& a, const Constant& b);
// A new vector of `type` (no array types) with `size` default elements; empty
// when the type has no vector form. Throws for a bad scale.
VectorSP newVector(DATA_TYPE type, INDEX size, INDEX capacity, int extraParam);
// True when array vectors can hold values of `type`.
bool arrayElementSupported(DATA_TYPE type);
// "Incompatible" error for fill and setters.
[[noreturn]] void throwIncompatible(const Constant& target, const Constant& value);

}  // namespace vecimpl
}  // namespace krv

// ---- unit conversion kernels (used by the vector classes) ---------------------------

namespace krv {
namespace vecimpl {

// True for a unit that stands for null: the sentinel, and for floating units
// also NaN and the infinities.
template <class S>
inline bool isNullUnit(S v) {
    if constexpr (std::is_floating_point<S>::value) return v == nullOf<S>() || !__builtin_isfinite(v);
    else return v == nullOf<S>();
}

// One value of S as D, nulls mapped to D's sentinel. `toBool` gives 1 or 0 for
// a non-null value. Otherwise: widening is exact; narrowing integers keep the
// low bits; floating values round half away from zero into integers, and a
// value beyond D's range becomes null. With `strict`, a value that does not
// fit D (or would turn into D's sentinel) is refused instead.
template <class S, class D>
inline bool convertUnit(S v, D& out, bool strict, bool toBool) {
    if (isNullUnit(v)) {
        out = nullOf<D>();
        return true;
    }
    if (toBool) {
        out = static_cast<D>(v != 0 ? 1 : 0);
        return true;
    }
    if constexpr (std::is_integral<S>::value && std::is_integral<D>::value) {
        if constexpr (sizeof(D) >= sizeof(S)) {
            out = static_cast<D>(v);
        } else {
            D d = static_cast<D>(v);
            if (strict && (static_cast<S>(d) != v || d == nullOf<D>())) return false;
            out = d;
        }
    } else if constexpr (std::is_integral<S>::value) {
        out = static_cast<D>(v);
    } else if constexpr (std::is_integral<D>::value) {
        double r = __builtin_round(static_cast<double>(v));
        constexpr double lo = static_cast<double>(std::numeric_limits<D>::min());
        if (!(r > lo && r < -lo)) {
            if (strict) return false;
            out = nullOf<D>();
        } else {
            out = static_cast<D>(r);
        }
    } else if constexpr (sizeof(D) < sizeof(S)) {
        if (!(v >= -FLT_MAX && v <= FLT_MAX)) {
            if (strict) return false;
            out = nullOf<D>();
        } else {
            out = static_cast<D>(v);
        }
    } else {
        out = static_cast<D>(v);
    }
    return true;
}

template <class S, class D>
inline bool convertUnits(const S* src, INDEX n, D* dst, bool strict, bool toBool) {
    for (INDEX i = 0; i < n; ++i)
        if (!convertUnit(src[i], dst[i], strict, toBool)) return false;
    return true;
}

// The width-changing read of a vector that matches D.
inline bool readAs(const Vector& v, INDEX start, int len, char* out) { return v.getChar(start, len, out); }
inline bool readAs(const Vector& v, INDEX start, int len, short* out) { return v.getShort(start, len, out); }
inline bool readAs(const Vector& v, INDEX start, int len, int* out) { return v.getInt(start, len, out); }
inline bool readAs(const Vector& v, INDEX start, int len, long long* out) { return v.getLong(start, len, out); }
inline bool readAs(const Vector& v, INDEX start, int len, float* out) { return v.getFloat(start, len, out); }
inline bool readAs(const Vector& v, INDEX start, int len, double* out) { return v.getDouble(start, len, out); }

extern template class RawVector<char>;
extern template class RawVector<short>;
extern template class RawVector<int>;
extern template class RawVector<long long>;
extern template class RawVector<float>;
extern template class RawVector<double>;
extern template class RawVector<int128>;
extern template class FastVector<char>;
extern template class FastVector<short>;
extern template class FastVector<int>;
extern template class FastVector<long long>;
extern template class FastVector<float>;
extern template class FastVector<double>;
extern template class DecimalVector<int>;
extern template class DecimalVector<long long>;
extern template class DecimalVector<int128>;

}  // namespace vecimpl
}  // namespace krv
