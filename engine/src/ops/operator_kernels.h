// Shared machinery of the operators (private to engine/src).
//
// Operators work on whole columns in blocks: each operand is read as a run of
// one computing type C (int, long long, double, int128 unscaled decimals, ...)
// through the vectors' block windows, which point into contiguous storage when
// the type matches and convert (nulls to C's sentinel) otherwise. A scalar
// operand is read once and repeated. Results are appended block by block to a
// new vector of the result type, so nothing is initialised twice and nothing
// is allocated per element.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "krv/exceptions.h"
#include "krv/type_traits.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "ops/operator_simd.h"
#include "runtime/worker_pool.h"
#include "vector/fast_vector.h"
#include "vector/fast_vector_base.h"

namespace krv {
namespace opimpl {

constexpr int BLOCK_SIZE = 1024;
// A text element: a view of its bytes (the null is empty), read like a
// pointer to the text (x->size(), *x), so kernels need no text objects.
struct Text {
    std::string_view text;
    const std::string_view* operator->() const { return &text; }
    const std::string_view& operator*() const { return text; }
};
static_assert(sizeof(Text) == sizeof(std::string_view) && std::is_standard_layout<Text>::value,
              "a run of Text is read as a run of views");

// ---- null sentinels of the computing types (the storage units' nulls) ----------------------

template <class T> inline bool isNullValue(T v) { return v == nullOf<T>(); }
inline bool isNullValue(Text v) { return v->empty(); }

// ---- arguments ----------------------------------------------------------------------------

// Argument i, which must be present and non-empty.
const ConstantSP& argument(const std::vector<ConstantSP>& args, size_t i, const char* op);
// True when argument i is absent, empty or the nothing mark.
bool isNothingArgument(const std::vector<ConstantSP>& args, size_t i);
std::string typeText(const Constant& v);
[[noreturn]] void throwIncompatible(const char* op, const Constant& a, const Constant& b);
[[noreturn]] void throwIncompatible(const char* op, const Constant& a);

// Kinds of element types as the operators see them.
enum Kind { K_VOID, K_BOOL, K_INTEGRAL, K_FLOATING, K_DECIMAL, K_TEMPORAL, K_LITERAL, K_BINARY, K_OTHER };
Kind kindOf(DATA_TYPE type);
inline bool isNumericKind(Kind k) { return k == K_BOOL || k == K_INTEGRAL || k == K_FLOATING; }
// Rank of the decimal types by width (0 for other types).
int decimalWidthRank(DATA_TYPE type);

// An operand of an element-wise operator: a scalar, or a vector, pair or
// matrix of a plain (not array, not ANY) type.
struct Operand {
    const Constant* value = nullptr;
    const Vector* vec = nullptr;  // null for a scalar
    DATA_TYPE type = DT_VOID;
    int scale = 0;
    INDEX size = 1;
    bool mayHaveNull = false;
    // The operand vector itself when the caller handed it over, so that the
    // result may be written into it (see operand_reuse.h); null otherwise.
    Vector* reusable = nullptr;
};
// Refuses other forms and types with IncompatibleTypeException. `handed`:
// the caller hands the value over (operand_reuse.h).
Operand operandOf(const char* op, const ConstantSP& value, bool handed = false);

// The shape of an element-wise result.
struct Shape {
    bool scalar = true;
    INDEX size = 1;
    DATA_FORM form = DF_SCALAR;
    INDEX columns = 1;
};
Shape shapeOf(const Operand& a);
// Two operands: scalars broadcast; two non-scalars must have the same size
// (RuntimeException otherwise); a matrix operand makes a matrix result.
Shape shapeOf(const char* op, const Operand& a, const Operand& b);
// Gives a finished result vector the shape's form.
void applyForm(Vector& v, const Shape& shape);

// ---- temporal units ----------------------------------------------------------------------------

// 1: a date (with or without a time of day); 2: a time of day; 0: not temporal.
int temporalKind(DATA_TYPE type);
// Fineness of the unit within its kind; larger is finer.
int temporalRank(DATA_TYPE type);
// A count of `from` as a count of `to`, a type of the same kind with a unit no
// coarser (exact). NULL_LONG stays NULL_LONG.
long long temporalToFiner(long long v, DATA_TYPE from, DATA_TYPE to);

// ---- scalars and casts ------------------------------------------------------------------------

ConstantSP makeIntegral(DATA_TYPE type, long long v);
ConstantSP makeFloating(DATA_TYPE type, double v);
// A decimal scalar of `type` from an unscaled value (NULL_INT128_DECIMAL = null).
ConstantSP makeDecimal(DATA_TYPE type, int scale, int128 raw);
// `value` (a scalar, vector, pair, matrix or array vector) converted to `type`
// at `scale`; throws RuntimeException when it does not convert.
ConstantSP castTo(const char* op, const ConstantSP& value, DATA_TYPE type, int scale);

// ---- block readers -------------------------------------------------------------------------------

// How an operand is read: decimals as unscaled values at `scale` (int128
// readers), temporal counts in the unit of `unit` (long long readers).
struct ReadSpec {
    int scale = 0;
    DATA_TYPE unit = DT_VOID;
};

// Reads an operand as runs of C. A scalar is read once; its run is reused.
template <class C>
class Column {
public:
    Column(const Operand& op, INDEX n, ReadSpec spec = ReadSpec()) : op_(op), spec_(spec) {
        for (int i = 0; i < spec.scale; ++i) unit_ *= 10;
        if (op.vec) return;
        C v = scalarValue();
        std::fill(buf_, buf_ + std::min<INDEX>(n, BLOCK_SIZE), v);
    }

    const C* read(INDEX start, int len) {
        if (!op_.vec) return buf_;
        return vectorRun(start, len);
    }

private:
    C scalarValue() const;
    const C* vectorRun(INDEX start, int len);
    [[noreturn]] void decimalOverflow() const {
        throw RuntimeException("A value of type " + Util::getDataTypeString(op_.type) +
                               " does not fit a decimal of scale " + std::to_string(spec_.scale) + ".");
    }
    int128 scaleWhole(long long v) const {
        if (v == NULL_LONG) return nullOf<int128>();
        int128 out;
        if (__builtin_mul_overflow(static_cast<int128>(v), unit_, &out)) decimalOverflow();
        return out;
    }
    bool convertsUnit() const { return spec_.unit != DT_VOID && spec_.unit != op_.type; }

    const Operand& op_;
    ReadSpec spec_;
    int128 unit_ = 1;  // 10^scale: whole numbers read as decimals
    C buf_[BLOCK_SIZE];
};

template <class C>
C Column<C>::scalarValue() const {
    const Constant& v = *op_.value;
    bool null = v.isNull();
    if constexpr (std::is_same<C, char>::value) return null ? NULL_BOOL : v.getBool();
    else if constexpr (std::is_same<C, short>::value) return null ? NULL_SHORT : v.getShort();
    else if constexpr (std::is_same<C, int>::value) return null ? NULL_INT : v.getInt();
    else if constexpr (std::is_same<C, float>::value) return null ? NULL_FLOAT : v.getFloat();
    else if constexpr (std::is_same<C, double>::value) return null ? NULL_DOUBLE : v.getDouble();
    else if constexpr (std::is_same<C, long long>::value) {
        if (null) return NULL_LONG;
        long long x = v.getLong();
        return convertsUnit() ? temporalToFiner(x, op_.type, spec_.unit) : x;
    } else if constexpr (std::is_same<C, int128>::value) {
        if (null) return nullOf<int128>();
        if (kindOf(op_.type) == K_DECIMAL) return v.getDecimal128(spec_.scale);
        return scaleWhole(v.getLong());
    } else if constexpr (std::is_same<C, uint128>::value) {
        return null ? nullOf<uint128>() : static_cast<uint128>(v.getInt128());
    } else {
        static_assert(std::is_same<C, Text>::value, "unsupported computing type");
        return Text{v.getStringRef()};
    }
}

template <class C>
const C* Column<C>::vectorRun(INDEX start, int len) {
    const Vector& v = *op_.vec;
    if constexpr (std::is_same<C, char>::value) return v.getBoolConst(start, len, buf_);
    else if constexpr (std::is_same<C, short>::value) return v.getShortConst(start, len, buf_);
    else if constexpr (std::is_same<C, int>::value) return v.getIntConst(start, len, buf_);
    else if constexpr (std::is_same<C, float>::value) return v.getFloatConst(start, len, buf_);
    else if constexpr (std::is_same<C, double>::value) return v.getDoubleConst(start, len, buf_);
    else if constexpr (std::is_same<C, long long>::value) {
        const long long* p = v.getLongConst(start, len, buf_);
        if (!convertsUnit()) return p;
        for (int k = 0; k < len; ++k) buf_[k] = temporalToFiner(p[k], op_.type, spec_.unit);
        return buf_;
    } else if constexpr (std::is_same<C, int128>::value) {
        if (kindOf(op_.type) == K_DECIMAL) return v.getDecimal128Const(start, len, spec_.scale, buf_);
        long long whole[BLOCK_SIZE];
        const long long* p = v.getLongConst(start, len, whole);
        for (int k = 0; k < len; ++k) buf_[k] = scaleWhole(p[k]);
        return buf_;
    } else if constexpr (std::is_same<C, uint128>::value) {
        const unsigned char* p = v.getBinaryConst(start, len, 16, reinterpret_cast<unsigned char*>(buf_));
        if (p != reinterpret_cast<const unsigned char*>(buf_)) std::memcpy(buf_, p, static_cast<size_t>(len) * 16);
        return buf_;
    } else {
        if (!v.getStringView(start, len, reinterpret_cast<std::string_view*>(buf_)))
            throw RuntimeException("Cannot read the texts of a " + Util::getDataTypeString(v.getType()) + " vector.");
        return buf_;
    }
}

// ---- result writers ----------------------------------------------------------------------------------

// Collects the result runs of C into a new value of `type` (a scalar for a
// scalar shape). int128 runs are unscaled decimals narrowed to the type.
//
// When the result's storage unit is R, runs are written straight into the
// result's storage (put() stores there in order; a kernel may store runs
// at direct(start) itself), and the null flag is worked
// out from the runs written; an operand the caller handed over (reuseA,
// reuseB: Operand::reusable) with the result's type, length and form is that
// storage, instead of a new vector.
template <class R>
class Output {
public:
    Output(const char* op, const Shape& shape, DATA_TYPE type, int scale, const Operand* reuseA = nullptr,
           const Operand* reuseB = nullptr)
        : op_(op), shape_(shape), type_(type), scale_(scale) {
        if (shape.scalar) return;
        if constexpr (!std::is_same<R, int128>::value) {
            for (const Operand* o : {reuseA, reuseB}) {
                if (o && o->reusable && !direct_ && shape.form == DF_VECTOR && o->type == type && o->scale == scale &&
                    o->size == shape.size && o->reusable->getForm() == DF_VECTOR) {
                    if (auto* raw = dynamic_cast<vecimpl::FastVector<R>*>(o->reusable)) {
                        direct_ = static_cast<R*>(raw->getDataArray());
                        vec_ = VectorSP(o->reusable);
                        inPlace_ = direct_ != nullptr;
                    }
                }
            }
        }
        if (direct_) return;
        vec_ = Util::createVector(type, 0, shape.size, true, scale);
        if (!vec_) throw RuntimeException(std::string(op) + ": cannot make a vector of " + Util::getDataTypeString(type) + ".");
        if constexpr (!std::is_same<R, int128>::value) {
            if (auto* raw = dynamic_cast<vecimpl::FastVector<R>*>(vec_.get())) {
                if (shape.size > 0) direct_ = raw->extendUnfilled(shape.size);
            }
        }
    }

    // Where the run of the results from `start` goes, or null when runs go
    // through put().
    R* direct(INDEX start) const { return direct_ ? direct_ + start : nullptr; }
    // True when the storage is an operand's (runs must be computed apart
    // and then copied in).
    bool inPlace() const { return inPlace_; }
    // A run the kernel stored at direct(start) itself, holding a null or not.
    void noteStored(bool anyNull) { anyNull_ = anyNull_ || anyNull; }
    // Stores a run at d (from direct()) as appending it would: floating
    // NaN and infinities become the null; notes whether it holds a null.
    // For integral units the run may already be at d.
    void store(const R* run, R* d, int len) { anyNull_ = storeRun(run, d, len, anyNull_) || anyNull_; }
    // store() for runs written from several threads at once: returns
    // whether the run holds a null (`known`: a null was seen already, so
    // integral runs are not searched), for noteStored() afterwards.
    static bool storeRun(const R* run, R* d, int len, bool known) {
        if constexpr (std::is_floating_point<R>::value) {
            return vecimpl::copyFloatingRun(run, d, len);
        } else {
            if (run != d) std::memcpy(d, run, static_cast<size_t>(len) * sizeof(R));
            return !known && vecimpl::containsUnit(d, len, nullOf<R>());
        }
    }

    void put(const R* buf, int len) {
        if (shape_.scalar) {
            first_ = buf[0];
            return;
        }
        if (direct_) {
            store(buf, direct_ + put_, len);
            put_ += len;
            return;
        }
        if (!append(buf, len))
            throw RuntimeException(std::string(op_) + ": a result does not fit " + Util::getDataTypeString(type_) + ".");
    }

    ConstantSP result() {
        if (!shape_.scalar) {
            if (direct_) vec_->setNullFlag(anyNull_);
            applyForm(*vec_, shape_);
            return vec_;
        }
        if constexpr (std::is_same<R, int128>::value) return makeDecimal(type_, scale_, first_);
        else if constexpr (std::is_floating_point<R>::value) {
            if (first_ == nullOf<R>()) return Util::createNullConstant(type_);
            return makeFloating(type_, first_);
        } else {
            if (first_ == nullOf<R>()) return Util::createNullConstant(type_);
            return makeIntegral(type_, first_);
        }
    }

private:
    bool append(const R* buf, int len) {
        Vector& v = *vec_;
        if constexpr (std::is_same<R, char>::value) return type_ == DT_BOOL ? v.appendBool(buf, len) : v.appendChar(buf, len);
        else if constexpr (std::is_same<R, short>::value) return v.appendShort(buf, len);
        else if constexpr (std::is_same<R, int>::value) return v.appendInt(buf, len);
        else if constexpr (std::is_same<R, long long>::value) return v.appendLong(buf, len);
        else if constexpr (std::is_same<R, float>::value) return v.appendFloat(buf, len);
        else if constexpr (std::is_same<R, double>::value) return v.appendDouble(buf, len);
        else {
            static_assert(std::is_same<R, int128>::value, "unsupported result type");
            return appendDecimals(buf, len);
        }
    }

    bool appendDecimals(const int128* buf, int len);

    const char* op_;
    Shape shape_;
    DATA_TYPE type_;
    int scale_;
    VectorSP vec_;
    R first_{};
    R* direct_ = nullptr;
    INDEX put_ = 0;  // units put() has written at direct_
    bool inPlace_ = false;
    bool anyNull_ = false;
};

// Narrows unscaled decimals to the vector's unit; an overflow throws.
void narrowDecimals(DATA_TYPE type, int scale, const int128* in, int len, void* out);

template <class R>
bool Output<R>::appendDecimals(const int128* buf, int len) {
    if (type_ == DT_DECIMAL128)
        return vec_->appendBinary(reinterpret_cast<const unsigned char*>(buf), len, 16);
    long long narrow[BLOCK_SIZE];
    narrowDecimals(type_, scale_, buf, len, narrow);
    return vec_->appendBinary(reinterpret_cast<const unsigned char*>(narrow), len, type_ == DT_DECIMAL32 ? 4 : 8);
}

// ---- kernels ------------------------------------------------------------------------------------------

// out[k] = f(x[k], y[k]) for k < len. Unrolled by four over pointers that do
// not alias, so the compiler can use vector instructions at -O2.
template <class C, class R, class F>
inline void applyRun(const C* __restrict x, const C* __restrict y, R* __restrict out, int len, F& f) {
    int k = 0;
    for (; k + 4 <= len; k += 4) {
        out[k] = f(x[k], y[k]);
        out[k + 1] = f(x[k + 1], y[k + 1]);
        out[k + 2] = f(x[k + 2], y[k + 2]);
        out[k + 3] = f(x[k + 3], y[k + 3]);
    }
    for (; k < len; ++k) out[k] = f(x[k], y[k]);
}

// The wide run of an element function, when it has one (F::simd).
template <class F, class = void>
struct HasSimdRun : std::false_type {};
template <class F>
struct HasSimdRun<F, std::void_t<decltype(F::simd)>> : std::true_type {};

// Whether F checks integer overflow (F::overflowName, and a three-argument
// form that ORs a value with the sign bit set into its last argument when a
// result is not exact): integer + - * computed in their own type.
template <class F, class C, class R, class = void>
struct ChecksOverflow : std::false_type {};
template <class F, class C, class R>
struct ChecksOverflow<F, C, R, std::void_t<decltype(F::overflowName)>>
    : std::bool_constant<std::is_integral<C>::value && std::is_same<C, R>::value> {};

// Checked runs: out[k] = f(x[k], y[k]) for k < len, returning whether a
// result overflowed. No branch per element: the flags are ORed over the run
// and read once. A whole block is a loop of a known count, which the
// compiler turns into vector instructions at -O2 (it does not for a count
// known only when running), compiled twice: for the baseline processor and,
// chosen when running, for one with AVX2 (eight INT lanes, and the compares
// of 64-bit lanes the baseline lacks).

// All bits set when x is T's null (its smallest value), else 0, in plain
// integer operations.
template <class T>
inline T nullMask(T x) {
    return static_cast<T>(-static_cast<T>(x == nullOf<T>()));
}
// f(x, y) with its overflow flag, or the null (and no flag) where x or y
// is null; `nulls` gets all bits set by a null.
template <class T, class F>
inline T checkedOrNull(T x, T y, T& bad, T& nulls, F& f) {
    const T drop = static_cast<T>(nullMask(x) | nullMask(y));  // all ones for a null
    T over = 0;
    const T r = f(x, y, over);
    bad |= over & ~drop;
    nulls |= drop;
    return static_cast<T>((r & ~drop) | (nullOf<T>() & drop));
}

// What a checked run found.
enum CheckedRun : unsigned { RUN_OVERFLOW = 1, RUN_NULL = 2 };

// A magnitude bound of x: |x| - 1 for a negative x, x otherwise.
template <class T>
inline std::make_unsigned_t<T> magnitudeBits(T x) {
    using U = std::make_unsigned_t<T>;
    return static_cast<U>(x) ^ static_cast<U>(-static_cast<T>(static_cast<U>(x) >> (sizeof(T) * 8 - 1)));
}
// Whether every product of operands of these magnitude bounds fits T above
// its null: bit lengths adding to at most two below T's width.
template <class T>
inline bool smallProducts(std::make_unsigned_t<T> mx, std::make_unsigned_t<T> my) {
    auto bits = [](unsigned long long m) { return m == 0 ? 0 : 64 - __builtin_clzll(m); };
    return bits(mx) + bits(my) <= static_cast<int>(sizeof(T) * 8) - 2;
}

template <bool kNulls, class T, class F>
[[gnu::always_inline]] inline unsigned checkedBody(const T* __restrict x, const T* __restrict y, T* __restrict out,
                                                   int len, F& f) {
    if constexpr (F::smallOperandsExact) {
        // One pass computing the products as they come and the operands'
        // magnitudes: when these are small every product is exact, else
        // the run is computed again with the flags.
        using U = std::make_unsigned_t<T>;
        U mx = 0, my = 0;
        T nulls = 0;
        for (int k = 0; k < len; ++k) {
            if constexpr (kNulls) {
                const T drop = static_cast<T>(nullMask(x[k]) | nullMask(y[k]));
                nulls |= drop;
                mx |= magnitudeBits(x[k]) & static_cast<U>(~drop);
                my |= magnitudeBits(y[k]) & static_cast<U>(~drop);
                out[k] = static_cast<T>((f(x[k], y[k]) & ~drop) | (nullOf<T>() & drop));
            } else {
                mx |= magnitudeBits(x[k]);
                my |= magnitudeBits(y[k]);
                out[k] = f(x[k], y[k]);
            }
        }
        if (smallProducts<T>(mx, my)) return nulls != 0 ? RUN_NULL : 0u;
    }
    T bad = 0, nulls = 0;
    for (int k = 0; k < len; ++k) out[k] = kNulls ? checkedOrNull(x[k], y[k], bad, nulls, f) : f(x[k], y[k], bad);
    return (bad < 0 ? RUN_OVERFLOW : 0u) | (nulls != 0 ? RUN_NULL : 0u);
}
template <bool kNulls, class T, class F>
unsigned checkedBlock(const T* __restrict x, const T* __restrict y, T* __restrict out, F& f) {
    return checkedBody<kNulls>(x, y, out, BLOCK_SIZE, f);
}
template <bool kNulls, class T, class F>
__attribute__((target("avx2"))) unsigned checkedBlockAvx2(const T* __restrict x, const T* __restrict y,
                                                          T* __restrict out, F& f) {
    return checkedBody<kNulls>(x, y, out, BLOCK_SIZE, f);
}
// With AVX-512 (DQ and VL): a multiplication of 64-bit lanes in one instruction.
template <bool kNulls, class T, class F>
__attribute__((target("avx2,avx512f,avx512dq,avx512vl,avx512bw"))) unsigned checkedBlockAvx512(
    const T* __restrict x, const T* __restrict y, T* __restrict out, F& f) {
    return checkedBody<kNulls>(x, y, out, BLOCK_SIZE, f);
}
// The widest of the clones the processor runs: 2 AVX-512, 1 AVX2, 0 neither.
int checkedRunWidth();

// The checked run of len elements (kNulls: an operand may hold nulls): a
// set of CheckedRun flags. Without nulls in the operands a result is never
// the null (landing on it is an overflow), so no run needs searching.
template <bool kNulls, class T, class F>
inline unsigned applyCheckedRun(const T* __restrict x, const T* __restrict y, T* __restrict out, int len, F& f) {
    if (len == BLOCK_SIZE) {
        static const int width = checkedRunWidth();
        if constexpr (sizeof(T) == 8 && F::smallOperandsExact) {
            if (width == 2) return checkedBlockAvx512<kNulls>(x, y, out, f);
        }
        if (width >= 1) return checkedBlockAvx2<kNulls>(x, y, out, f);
        return checkedBlock<kNulls>(x, y, out, f);
    }
    return checkedBody<kNulls>(x, y, out, len, f);
}

[[noreturn]] void throwOverflowOf(const char* op, DATA_TYPE type);

// The error of a checked run that overflowed: F's own (f.rangeError())
// when it has one, else the integer overflow error of F's operation.
template <class F, class = void>
struct HasRangeError : std::false_type {};
template <class F>
struct HasRangeError<F, std::void_t<decltype(std::declval<const F&>().rangeError())>> : std::true_type {};
template <class F>
[[noreturn]] void failCheckedRun(const F& f, DATA_TYPE type) {
    if constexpr (HasRangeError<F>::value) f.rangeError();
    throwOverflowOf(F::overflowName, type);
}

// A vector operand whose elements are read in place (or a scalar): its
// blocks may be read from several threads at once.
inline bool readsInPlace(const Operand& a) { return !a.vec || a.vec->getDataArray() != nullptr; }

// The results of the elements [start, end) of a and b into `out`'s storage
// (direct) or through put(); returns whether a stored run holds a null.
template <class C, class R, bool kNulls, class F>
bool binaryRuns(Column<C>& ca, Column<C>& cb, Output<R>& out, bool noNull, INDEX start, INDEX end, F& f) {
    R buf[BLOCK_SIZE];
    bool anyNull = false;
    for (; start < end; start += BLOCK_SIZE) {
        const int len = static_cast<int>(std::min<INDEX>(BLOCK_SIZE, end - start));
        const C* x = ca.read(start, len);
        const C* y = cb.read(start, len);
        R* d = out.direct(start);
        if constexpr (std::is_same<C, double>::value && std::is_same<R, double>::value && HasSimdRun<F>::value) {
            if (d && simdDoubleRuns()) {
                anyNull = doubleArithRun(F::simd, x, y, d, len, kNulls && !noNull) || anyNull;
                continue;
            }
        }
        // Integral results go straight to their place; floating ones (whose
        // NaN and infinities become the null on the way) and results into
        // an operand go through the buffer.
        R* run = d && !out.inPlace() && !std::is_floating_point<R>::value ? d : buf;
        if constexpr (ChecksOverflow<F, C, R>::value) {
            const unsigned found = !kNulls || noNull ? applyCheckedRun<false>(x, y, run, len, f)
                                                     : applyCheckedRun<true>(x, y, run, len, f);
            if (found & RUN_OVERFLOW) failCheckedRun(f, sizeof(R) == 8 ? DT_LONG : DT_INT);
            if (!d) {
                out.put(buf, len);
                continue;
            }
            if (run != d) std::memcpy(d, run, static_cast<size_t>(len) * sizeof(R));
            anyNull = anyNull || (found & RUN_NULL);
            continue;
        } else if (!kNulls || noNull) {
            applyRun(x, y, run, len, f);
        } else if constexpr (std::is_floating_point<C>::value && std::is_floating_point<R>::value) {
            // f is harmless on the null sentinels: computed for every
            // element, then replaced where an operand is null (no branch).
            auto one = [&](int k) {
                R r = f(x[k], y[k]);
                run[k] = (isNullValue(x[k]) | isNullValue(y[k])) ? nullOf<R>() : r;
            };
            int k = 0;
            for (; k + 4 <= len; k += 4) {
                one(k);
                one(k + 1);
                one(k + 2);
                one(k + 3);
            }
            for (; k < len; ++k) one(k);
        } else {
            for (int k = 0; k < len; ++k)
                run[k] = (isNullValue(x[k]) || isNullValue(y[k])) ? nullOf<R>() : f(x[k], y[k]);
        }
        if (d) {
            anyNull = Output<R>::storeRun(run, d, len, anyNull) || anyNull;
        } else {
            out.put(buf, len);
        }
    }
    return anyNull;
}

// Applies f to the elements of a and b read as C, giving R. With kNulls an
// element where either operand is null gives R's null without calling f.
// Long results written in place are computed a morsel per task on the
// query worker pool (each element's result is the same either way).
template <class C, class R, bool kNulls, class F>
ConstantSP binaryKernel(const char* op, const Operand& a, const Operand& b, const Shape& shape, ReadSpec ra,
                        ReadSpec rb, DATA_TYPE type, int scale, F f) {
    Column<C> ca(a, shape.size, ra);
    Column<C> cb(b, shape.size, rb);
    Output<R> out(op, shape, type, scale, &a, &b);
    const bool noNull = !a.mayHaveNull && !b.mayHaveNull;
    if (!shape.scalar && out.direct(0) && pool::parallel(shape.size) && readsInPlace(a) && readsInPlace(b)) {
        std::atomic<bool> anyNull{false};
        pool::forMorsels(shape.size, [&](INDEX start, INDEX end) {
            Column<C> ma(a, shape.size, ra);
            Column<C> mb(b, shape.size, rb);
            F g = f;
            if (binaryRuns<C, R, kNulls>(ma, mb, out, noNull, start, end, g)) anyNull.store(true, std::memory_order_relaxed);
        });
        out.noteStored(anyNull.load());
        return out.result();
    }
    out.noteStored(binaryRuns<C, R, kNulls>(ca, cb, out, noNull, 0, shape.size, f));
    return out.result();
}

// Applies f to the non-null elements of a read as C; nulls stay null.
template <class C, class R, class F>
ConstantSP unaryKernel(const char* op, const Operand& a, DATA_TYPE type, int scale, ReadSpec ra, F f) {
    Shape shape = shapeOf(a);
    Column<C> ca(a, shape.size, ra);
    Output<R> out(op, shape, type, scale);
    R buf[BLOCK_SIZE];
    // The result is a vector of its own: an interrupted run stops between blocks.
    const BlockChecks checks;
    for (INDEX start = 0; start < shape.size; start += BLOCK_SIZE) {
        if (start % INTERRUPT_BLOCK == 0) checks.check();
        const int len = static_cast<int>(std::min<INDEX>(BLOCK_SIZE, shape.size - start));
        const C* x = ca.read(start, len);
        for (int k = 0; k < len; ++k) buf[k] = isNullValue(x[k]) ? nullOf<R>() : f(x[k]);
        out.put(buf, len);
    }
    return out.result();
}

// ---- comparison plans (shared by the comparisons and `in`) -------------------------------------------

enum Domain { D_INT, D_LONG, D_DOUBLE, D_DECIMAL, D_BINARY, D_TEXT };

struct ComparePlan {
    Domain domain = D_INT;
    ReadSpec ra, rb;
};
// How two operands compare; refuses types that do not compare with IncompatibleTypeException.
ComparePlan planCompare(const char* op, const Operand& a, const Operand& b);

}  // namespace opimpl
}  // namespace krv
