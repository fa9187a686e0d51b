// The element functions of integer and floating + - * (private to engine/src):
// the operators' block kernels run them, and the tests run every compiled
// form of the checked block (baseline, AVX2, AVX-512) over them.
#pragma once

#include <limits>
#include <type_traits>

#include "krv/types.h"
#include "ops/operator_simd.h"

namespace krv {
namespace opimpl {

// Integer + - * never wrap: an integer element function gives the wrapped
// result (computed unsigned, so never undefined) and, in its three-argument
// form, ORs into `bad` a value whose sign bit is set when that result is not
// the exact one or lands on the type's smallest value, which is its null. The
// kernels OR these over a block and check once per block, so detection costs
// no branch per element.

template <class T> using Unsigned = std::make_unsigned_t<T>;

// All bits set (the sign bit among them) when r is T's null, its smallest value.
template <class T>
inline T landsOnNull(T r) { return static_cast<T>(-static_cast<T>(r == std::numeric_limits<T>::min())); }

template <class T>
struct AddF {
    static constexpr DoubleArith simd = DoubleArith::ADD;  // the wide run when T is double
    static constexpr const char* overflowName = "add";
    static constexpr bool smallOperandsExact = false;
    T operator()(T x, T y) const {
        if constexpr (std::is_integral<T>::value) return static_cast<T>(static_cast<Unsigned<T>>(x) + static_cast<Unsigned<T>>(y));
        else return x + y;
    }
    T operator()(T x, T y, T& bad) const {
        const T r = (*this)(x, y);
        bad |= static_cast<T>((x ^ r) & (y ^ r)) | landsOnNull(r);  // both operands' signs differ from the sum's
        return r;
    }
};
template <class T>
struct SubF {
    static constexpr DoubleArith simd = DoubleArith::SUB;  // the wide run when T is double
    static constexpr const char* overflowName = "subtract";
    static constexpr bool smallOperandsExact = false;
    T operator()(T x, T y) const {
        if constexpr (std::is_integral<T>::value) return static_cast<T>(static_cast<Unsigned<T>>(x) - static_cast<Unsigned<T>>(y));
        else return x - y;
    }
    T operator()(T x, T y, T& bad) const {
        const T r = (*this)(x, y);
        bad |= static_cast<T>((x ^ y) & (x ^ r)) | landsOnNull(r);  // signs differ and the result took y's
        return r;
    }
};
template <class T>
struct MulF {
    static constexpr DoubleArith simd = DoubleArith::MUL;  // the wide run when T is double
    static constexpr const char* overflowName = "multiply";
    // Operands of small magnitudes are multiplied without the flags.
    static constexpr bool smallOperandsExact = true;
    T operator()(T x, T y) const {
        if constexpr (std::is_integral<T>::value) return static_cast<T>(static_cast<Unsigned<T>>(x) * static_cast<Unsigned<T>>(y));
        else return x * y;
    }
    T operator()(T x, T y, T& bad) const {
        if constexpr (sizeof(T) < sizeof(long long)) {
            // The exact product in 64 bits, narrowed.
            const long long wide = static_cast<long long>(x) * static_cast<long long>(y);
            const T r = static_cast<T>(wide);
            bad |= static_cast<T>(-static_cast<T>(wide != r)) | landsOnNull(r);
            return r;
        } else {
            T r;
            const bool over = __builtin_mul_overflow(x, y, &r);
            bad |= static_cast<T>(-static_cast<T>(over)) | landsOnNull(r);
            return r;
        }
    }
};

}  // namespace opimpl
}  // namespace krv
