// FastVector: the fixed-width numeric and temporal vectors.
#pragma once

#include <string>

#include "vector/fast_vector_base.h"

namespace krv {
namespace vecimpl {

// Fixed-width numeric and temporal vectors.
template <class T>
class FastVector : public RawVector<T> {
public:
    // `size` zero elements, room for max(size, capacity).
    FastVector(DATA_TYPE type, INDEX size, INDEX capacity);

    // The result has to be an empty RawVector<T> with the same unit type: getSubVector() casts it
    // to RawVector<T>*, extends it and copies units bit for bit, taking what it wrote as elements
    // 0 to length - 1.
    ConstantSP getInstance(INDEX capacity) const override;

    // Declaring these names here hides every Vector overload of the same name, so the using
    // declarations further down bring the inherited ones back into overload resolution.
    char getBool(INDEX index) const override;
    char getChar(INDEX index) const override;
    short getShort(INDEX index) const override;
    int getInt(INDEX index) const override;
    long long getLong(INDEX index) const override;
    float getFloat(INDEX index) const override;
    double getDouble(INDEX index) const override;
    std::string getString(INDEX index) const override;

    // A setter that stores the null unit has to raise containNull_ as well, because hasNull()
    // answers false without looking at the elements while that flag is down.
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
    // Turns one scalar into a unit for set(), append(), fill() and find(). On false those callers
    // give up without using `out`, so it need not be written then.
    bool rawFromScalar(const Constant& value, T& out) const override;
    // Writes `length` converted units to `out`, which the caller has already sized. On false the
    // caller discards what was written: append() cuts the vector back to its old size and fill()
    // drops its temporary. A length of 0 is also passed, just to learn whether the source's type
    // is accepted.
    bool rawFromVector(const Vector& source, INDEX start, INDEX length, T* out) const override;
    // Wraps a raw unit as a scalar. It has to accept the null unit too, since get() passes it for
    // an index outside the vector, and find() compares the result with its target to detect a
    // lossy conversion.
    ConstantSP makeElement(T unit) const override;

private:
    bool accepts(DATA_TYPE sourceType) const;
    // These member templates have no body here, so they can be instantiated only in a source file
    // that also sees their definitions.
    template <class S> bool appendRun(const S* buf, int len);
    template <class D> bool readRun(INDEX start, int len, D* buf) const;
    template <class D> D* window(INDEX start, int len, D* buf) const;
    template <class S> bool writeRun(INDEX start, int len, const S* buf);
    template <class S> void writeOne(INDEX index, S v);
    template <class D> D readOne(INDEX index) const;
};

// Keeps including files from instantiating the members themselves; one source file has to hold the
// matching explicit instantiations. RawVector also exists for int128, but FastVector is not
// declared for it here.
extern template class FastVector<char>;
extern template class FastVector<short>;
extern template class FastVector<int>;
extern template class FastVector<long long>;
extern template class FastVector<float>;
extern template class FastVector<double>;

}  // namespace vecimpl
}  // namespace krv
