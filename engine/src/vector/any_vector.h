// AnyVector (ANY and boxed scalar types) and VoidVector (VOID).
#pragma once

#include <string>
#include <vector>

#include "vector/fast_vector_base.h"

namespace krv {
namespace vecimpl {

// ANY: stores and returns the very objects given. In boxed mode (DURATION,
// POINT, COMPLEX) it holds scalars of that one type, copied in and out.
// A packed tuple (read from bytes: a tuple whose elements are all scalars of
// one fixed-width type) holds them as a vector of that type, a few bytes an
// element, and makes each element's scalar as it is read; a scalar of that
// type set or appended is copied in, and a change of any other kind first
// makes the elements scalars of their own.
class AnyVector : public Vector {
public:
    // An ANY vector of `size` VOID nulls.
    AnyVector(INDEX size, INDEX capacity);
    // An ANY vector of `elements` (none empty), taken over without a copy.
    explicit AnyVector(std::vector<ConstantSP>&& elements);
    // A boxed vector of `size` copies of `nullElement` (a null scalar of `type`).
    AnyVector(DATA_TYPE type, const ConstantSP& nullElement, INDEX size, INDEX capacity);
    // Makes this empty tuple hold the elements of `values` (a vector of a
    // fixed-width type that nothing else holds) packed.
    void pack(const VectorSP& values);
    // Frees nested ANY values in a loop, not one destructor inside the next.
    ~AnyVector() override;

    INDEX size() const override { return packed_ ? packed_->size() : static_cast<INDEX>(data_.size()); }
    INDEX capacity() const override { return packed_ ? packed_->size() : static_cast<INDEX>(data_.capacity()); }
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
    // The elements of a packed tuple as scalars of their own, before a change.
    void unpack();
    // The element to store for `value`, or empty when refused.
    ConstantSP admit(const ConstantSP& value) const;
    ConstantSP nullElement() const;
    template <class D, class Read> bool readRun(INDEX start, int len, D* buf, Read read) const;

    std::vector<ConstantSP> data_;  // empty while packed
    ConstantSP null_;  // boxed mode: a null scalar of the type
    VectorSP packed_;  // a packed tuple's elements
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

}  // namespace vecimpl
}  // namespace krv
