// Sums, differences, products and quotients of DECIMAL32 and DECIMAL64
// operands whose result stays in their width: the common case of decimal
// arithmetic (prices, amounts, quantities) needs no rescaling and no 128-bit
// step. + - * run as the checked runs of integer + - * (one overflow test
// per block, no branch per element); the results go straight into the
// result's storage.
#include "ops/operator_arith_decimal.h"

#include <algorithm>

#include "krv/decimal.h"
#include "krv/interrupt.h"
#include "ops/operator_arith_funcs.h"
#include "vector/fast_vector_base.h"

namespace krv {
namespace opimpl {

namespace {

// The units of v's elements [start, start + len) at `scale`, in T.
template <class T>
const T* unitsOf(const Vector& v, INDEX start, int len, int scale, T* buf) {
    if constexpr (sizeof(T) == 4) return v.getDecimal32Const(start, len, scale, buf);
    else return v.getDecimal64Const(start, len, scale, buf);
}

// A scalar's unit at `scale`, in T (the scalar is not null, and its type is
// no wider than T's).
template <class T>
T unitOf(const Constant& c, int scale) {
    if constexpr (sizeof(T) == 4) return c.getDecimal32(scale);
    else return c.getDecimal64(scale);
}

// The quotients of a run: x 10^scale / y at one scale, rounded as the
// general path rounds; a null operand or a zero divisor gives the null. The
// numerator is taken in 128 bits where it leaves 64 (|x| < 2^63 and
// 10^scale <= 10^18 keep it within 2^123).
template <class T>
struct QuotientRun {
    long long unit;  // 10^scale
    unsigned operator()(const T* x, const T* y, T* out, int len) const {
        unsigned found = 0;
        for (int k = 0; k < len; ++k) {
            if (x[k] == nullOf<T>() || y[k] == nullOf<T>() || y[k] == 0) {
                out[k] = nullOf<T>();
                found |= RUN_NULL;
                continue;
            }
            long long n;
            const int128 q = __builtin_mul_overflow(static_cast<long long>(x[k]), unit, &n)
                                 ? roundedQuotient<int128>(static_cast<int128>(x[k]) * unit, y[k])
                                 : roundedQuotient<long long>(n, y[k]);
            if (!fitsUnit<T>(q)) return RUN_OVERFLOW;
            out[k] = static_cast<T>(q);
        }
        return found;
    }
};

// The checked runs of integer + - *.
template <class T, class F>
struct CheckedRun {
    bool nulls;  // an operand may hold nulls
    F f;
    unsigned operator()(const T* x, const T* y, T* out, int len) {
        return nulls ? applyCheckedRun<true>(x, y, out, len, f) : applyCheckedRun<false>(x, y, out, len, f);
    }
};

template <class T, class Run>
ConstantSP units(const Operand& a, const Operand& b, const Shape& shape, DATA_TYPE type, int scale, Run run) {
    VectorSP vec = Util::createVector(type, 0, shape.size, true, scale);
    auto* raw = dynamic_cast<vecimpl::RawVector<T>*>(vec.get());
    if (!raw) throw RuntimeException("Cannot make a vector of " + Util::getDataTypeString(type) + ".");
    T* out = shape.size > 0 ? raw->extendUnfilled(shape.size) : nullptr;
    T xs[BLOCK_SIZE], ys[BLOCK_SIZE];
    const int first = static_cast<int>(std::min<INDEX>(BLOCK_SIZE, shape.size));
    if (!a.vec) std::fill(xs, xs + first, unitOf<T>(*a.value, a.scale));
    if (!b.vec) std::fill(ys, ys + first, unitOf<T>(*b.value, b.scale));
    bool anyNull = false;
    const BlockChecks checks;
    for (INDEX start = 0; start < shape.size; start += BLOCK_SIZE) {
        if (start % INTERRUPT_BLOCK == 0) checks.check();
        const int len = static_cast<int>(std::min<INDEX>(BLOCK_SIZE, shape.size - start));
        T xb[BLOCK_SIZE], yb[BLOCK_SIZE];
        const T* x = a.vec ? unitsOf<T>(*a.vec, start, len, a.scale, xb) : xs;
        const T* y = b.vec ? unitsOf<T>(*b.vec, start, len, b.scale, yb) : ys;
        const unsigned found = run(x, y, out + start, len);
        if (found & RUN_OVERFLOW) decimal_util::throwOverflow(type, scale);
        anyNull = anyNull || (found & RUN_NULL);
    }
    raw->setNullFlag(anyNull);
    applyForm(*vec, shape);
    return vec;
}

template <class T>
ConstantSP withOp(UnitOp op, const Operand& a, const Operand& b, const Shape& shape, DATA_TYPE type, int scale) {
    const bool nulls = a.mayHaveNull || b.mayHaveNull;
    switch (op) {
        case UnitOp::ADD: return units<T>(a, b, shape, type, scale, CheckedRun<T, AddF<T>>{nulls, {}});
        case UnitOp::SUB: return units<T>(a, b, shape, type, scale, CheckedRun<T, SubF<T>>{nulls, {}});
        case UnitOp::MUL: return units<T>(a, b, shape, type, scale, CheckedRun<T, MulF<T>>{nulls, {}});
        default: return units<T>(a, b, shape, type, scale, QuotientRun<T>{decimal_util::pow10_64(scale)});
    }
}

}  // namespace

ConstantSP unitDecimalArith(UnitOp op, const Operand& a, const Operand& b, const Shape& shape, DATA_TYPE type,
                            int scale) {
    if (type == DT_DECIMAL32) return withOp<int>(op, a, b, shape, type, scale);
    return withOp<long long>(op, a, b, shape, type, scale);
}

}  // namespace opimpl
}  // namespace krv
