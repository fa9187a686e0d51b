// Shared base of the engine's concrete vector classes. Private to
// engine/src: everything outside creates vectors through the Util helpers and
// sees krv::Vector. Each class has its own header:
//
//   RawVector<T>       contiguous units of T: storage, nulls, windows, copies (here)
//     FastVector<T>    BOOL, CHAR, SHORT, INT, LONG, temporal, FLOAT, DOUBLE (fast_vector.h)
//     DecimalVector<T> DECIMAL32/64/128, one scale per vector (decimal_vector.h)
//     Binary16Vector   UUID, IPADDR, INT128 (null = 16 zero bytes) (binary_vector.h)
//     SymbolVector     int32 positions into a shared SymbolBase (symbol_vector.h)
//   StringVector       STRING and BLOB (exact bytes) (string_vector.h)
//   AnyVector          ANY (the very objects given), and boxed scalar types
//                      without a fixed-width form (DURATION, POINT, COMPLEX) (any_vector.h)
//   VoidVector         VOID: every element null (any_vector.h)
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>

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

// Copies n floating units as appending them stores them, and tells whether
// the copy holds a null, in one pass: DOUBLE and FLOAT take NaN and the
// infinities for the null. No vector holds a NaN or an infinity, so no
// function can take one for a number while another takes it for the null. `stream` bypasses the cache (for large runs into memory
// already touched, as memcpy does).
bool copyFloatingRun(const double* src, double* dst, INDEX n, bool stream = false);
bool copyFloatingRun(const float* src, float* dst, INDEX n, bool stream = false);
// The kernels copyFloatingRun picks between: SSE2 (every x86-64 machine) or
// AVX2 (only where hasAvx2()).
bool copyFloatingRunSse2(const double* src, double* dst, INDEX n, bool stream);
bool copyFloatingRunSse2(const float* src, float* dst, INDEX n, bool stream);
bool copyFloatingRunAvx2(const double* src, double* dst, INDEX n, bool stream);
bool copyFloatingRunAvx2(const float* src, float* dst, INDEX n, bool stream);

// Whether the machine runs AVX2 instructions (asked once).
inline bool hasAvx2() {
    static const bool avx2 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return avx2;
}

// Elements of `dst` before its first 32-byte aligned one (at most n).
template <class F>
INDEX alignedStart(const F* dst, INDEX n) {
    auto misalign = reinterpret_cast<uintptr_t>(dst) & 31;
    INDEX k = misalign == 0 ? 0 : static_cast<INDEX>((32 - misalign) / sizeof(F));
    return k < n ? k : n;
}

// Throws RuntimeException unless [start, start+length) lies within [0, size).
void checkRange(INDEX start, INDEX length, INDEX size);
bool validRange(INDEX start, INDEX length, INDEX size);
// Throws RuntimeException for an index outside [0, size).
[[noreturn]] void throwIndex(INDEX index, INDEX size);
inline void checkIndex(INDEX index, INDEX size) {
    if (index < 0 || index >= size) throwIndex(index, size);
}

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
    // Lets the block go: no units, no capacity.
    void release();
    // A counted handle on the current block; once shared, the handles own the
    // block and growth moves to a new one.
    std::shared_ptr<void> share() {
        if (!shared_ && data_) shared_ = std::shared_ptr<void>(data_, [](void* p) { std::free(p); });
        return shared_;
    }

private:
    void reallocate(INDEX capacity);
    // Growth of a shared block: a new block with a copy of the units; the old
    // one is left to its handles.
    void reallocateShared(INDEX capacity) {
        std::shared_ptr<void> old = std::move(shared_);
        T* units = data_;
        const INDEX size = size_;
        data_ = nullptr;
        size_ = 0;
        capacity_ = 0;
        reallocate(capacity);
        if (size > 0) std::memcpy(static_cast<void*>(data_), units, static_cast<size_t>(size) * sizeof(T));
        size_ = size;
    }
    std::shared_ptr<void> shared_;  // set once the block is shared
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
    // Extends the size by n and returns the first new unit, unwritten: the
    // caller writes all n and then sets the null flag.
    T* extendUnfilled(INDEX n) { return extend(n); }
    void clear() override;
    void* getDataArray() const override { return buf_.data(); }
    std::shared_ptr<void> shareStorage() override { return buf_.share(); }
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
    void findEach(const Vector& targets, INDEX* out) const override;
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
    // Appends raw units, scanning for the null in the same pass (floating
    // units as copyFloatingRun stores them); copies first when `units` points
    // into own storage.
    bool appendUnits(const T* units, INDEX n);
    bool appendValue(const ConstantSP& value, INDEX start, INDEX length, bool ranged);

    PodBuffer<T> buf_;
    T null_;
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

extern template class RawVector<char>;
extern template class RawVector<short>;
extern template class RawVector<int>;
extern template class RawVector<long long>;
extern template class RawVector<float>;
extern template class RawVector<double>;
extern template class RawVector<int128>;

}  // namespace vecimpl
}  // namespace krv
