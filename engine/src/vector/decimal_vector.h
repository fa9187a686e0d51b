// DecimalVector: DECIMAL32/64/128 vectors, one scale per vector.
#pragma once

#include <string>

#include "vector/fast_vector_base.h"

namespace krv {
namespace vecimpl {

// DECIMAL32/64/128 with one scale. Whole and floating values are scaled to it;
// decimals of another scale are rescaled; overflow refuses.
template <class T>
class DecimalVector : public RawVector<T> {
public:
    // Throws RuntimeException for a scale outside the type's range.
    DecimalVector(DATA_TYPE type, int scale, INDEX size, INDEX capacity);

    // A stored unit is the value times ten to the power of this scale, so unit 1234 at scale 2
    // reads as 12.34. The type alone does not tell where the point goes.
    int getExtraParamForType() const override { return scale_; }
    ConstantSP getInstance(INDEX capacity) const override;

    // The single numeric reads do not throw for an index outside the vector; they give the null of
    // the type they return, just as for a null element.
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

    // The run reads return false, with buf untouched, when the range is not inside the vector. A
    // whole value too large for the buffer's type becomes a null there and does not fail the run.
    bool getBool(INDEX start, int len, char* buf) const override;
    bool getChar(INDEX start, int len, char* buf) const override;
    bool getShort(INDEX start, int len, short* buf) const override;
    bool getInt(INDEX start, int len, int* buf) const override;
    bool getLong(INDEX start, int len, long long* buf) const override;
    bool getFloat(INDEX start, int len, float* buf) const override;
    bool getDouble(INDEX start, int len, double* buf) const override;
    bool getString(INDEX start, int len, std::string* buf) const override;
    // The decimal reads are stricter than the whole ones: a scale the target width cannot have, or
    // one value that does not fit, gives false. Elements before the failing one are already in buf
    // by then.
    bool getDecimal32(INDEX start, int len, int scale, int* buf) const override;
    bool getDecimal64(INDEX start, int len, int scale, long long* buf) const override;
    bool getDecimal128(INDEX start, int len, int scale, int128* buf) const override;

    const unsigned char* getBinaryConst(INDEX start, int len, int unitLength, unsigned char* buf) const override;
    // The result may point into the vector's own storage and leave buf unfilled, so callers must
    // use the returned pointer and not buf. Failure is an exception here, not a null pointer.
    const int* getDecimal32Const(INDEX start, int len, int scale, int* buf) const override;
    const long long* getDecimal64Const(INDEX start, int len, int scale, long long* buf) const override;
    const int128* getDecimal128Const(INDEX start, int len, int scale, int128* buf) const override;
    // Writing through the result changes the vector only when width and scale both match.
    // Otherwise the result is buf, a converted copy, and changes stay there until the caller
    // writes them back.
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
    // With toBool the raw unit is tested for zero instead of being rounded, so 0.40 counts as true
    // although it rounds to 0.
    template <class D> bool readWhole(INDEX start, int len, D* buf, bool toBool) const;
    template <class S> bool wholeToUnits(const S* src, INDEX n, T* out) const;
    template <class S> bool floatingToUnits(const S* src, INDEX n, T* out) const;
    bool unitsFromRaw(const unsigned char* src, INDEX n, int unitLength, T* out) const;
    template <class S> bool appendConverted(const S* buf, int len);
    void storeOne(INDEX index, T unit);
    // NULL_LONG also stands for a value beyond long long, so callers cannot tell that from a null.
    // The index is not checked here.
    long long wholeAt(INDEX index) const;  // rounded to a whole number; NULL_LONG for null
    // Does not check the index either; callers do.
    double doubleAt(INDEX index) const;    // NULL_DOUBLE for null
    // Every stored unit is counted in this scale. Changing it without rescaling the units would
    // change all values: 1234 is 12.34 at scale 2 but 1.234 at scale 3.
    int scale_;
};

// The member bodies are not in this header, so another unit type would need its own instantiations
// in the source files, including the list that ends the file of reads.
extern template class DecimalVector<int>;
extern template class DecimalVector<long long>;
extern template class DecimalVector<int128>;

}  // namespace vecimpl
}  // namespace krv
