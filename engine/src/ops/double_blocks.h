// DOUBLE arithmetic on one block of values at a time, with the results the
// operators give (operator_arith.cpp) element for element: a null operand
// gives the null, a ratio by zero gives the null, and NaN and the
// infinities become the null. For expressions evaluated a block at a time
// (a query's aggregate over an arithmetic expression) without a temporary
// vector of the whole column.
//
// The common case runs as a plain loop the compiler turns into wide
// instructions, noting on the way whether any result is NaN or infinite
// (r - r is 0 exactly for finite r); only a block with such a result, or
// with a null operand, is gone over again element by element.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "krv/types.h"
#include "vector/unit_scan.h"

namespace krv {
namespace opimpl {

enum class BlockOp { Add, Sub, Mul, Ratio };

namespace blockimpl {

constexpr int LANES = 8;

template <BlockOp op>
inline double apply(double x, double y) {
    if constexpr (op == BlockOp::Add) return x + y;
    else if constexpr (op == BlockOp::Sub) return x - y;
    else if constexpr (op == BlockOp::Mul) return x * y;
    else return x / y;
}

template <BlockOp op>
inline bool run(const double* __restrict x, const double* __restrict y, double* __restrict out, int len, bool nulls) {
    double special[LANES] = {};
    int k = 0;
    for (; k + LANES <= len; k += LANES) {
        vecimpl::prefetchAhead(x + k);
        vecimpl::prefetchAhead(y + k);
#pragma GCC unroll 8
        for (int j = 0; j < LANES; ++j) {
            const double r = apply<op>(x[k + j], y[k + j]);
            out[k + j] = r;
            special[j] += r - r;
        }
    }
    for (; k < len; ++k) {
        const double r = apply<op>(x[k], y[k]);
        out[k] = r;
        special[0] += r - r;
    }
    const double s = ((special[0] + special[1]) + (special[2] + special[3])) +
                     ((special[4] + special[5]) + (special[6] + special[7]));
    const bool nullIn = nulls && (vecimpl::hasNullUnit(x, len) || vecimpl::hasNullUnit(y, len));
    if (s == 0 && !nullIn) return false;
    // Element by element: a null operand, a zero divisor, NaN or an
    // infinity gives the null.
    bool any = false;
    for (k = 0; k < len; ++k) {
        double r = out[k];
        if ((nulls && (x[k] == NULL_DOUBLE || y[k] == NULL_DOUBLE)) || !(std::fabs(r) <= DBL_MAX) ||
            (op == BlockOp::Ratio && y[k] == 0)) {
            r = NULL_DOUBLE;
        }
        any = any || r == NULL_DOUBLE;
        out[k] = r;
    }
    return any;
}

}  // namespace blockimpl

// out[k] = x[k] op y[k] for k < len; out must not overlap x or y. `nulls`:
// whether x or y may hold the null (NULL_DOUBLE); runs said to hold none
// are taken as they are, as the operators take vectors whose has-null flags
// are clear. Returns true when out holds a null.
inline bool doubleBlock(BlockOp op, const double* x, const double* y, double* out, int len, bool nulls) {
    switch (op) {
        case BlockOp::Add: return blockimpl::run<BlockOp::Add>(x, y, out, len, nulls);
        case BlockOp::Sub: return blockimpl::run<BlockOp::Sub>(x, y, out, len, nulls);
        case BlockOp::Mul: return blockimpl::run<BlockOp::Mul>(x, y, out, len, nulls);
        default: return blockimpl::run<BlockOp::Ratio>(x, y, out, len, nulls);
    }
}

// out[k] = -x[k] for k < len, as neg gives it: the null stays null, and NaN
// and the infinities become the null. `nulls`: whether x may hold the null
// (a run said to hold none is taken as it is). Returns true when out holds
// a null.
inline bool negateBlock(const double* __restrict x, double* __restrict out, int len, bool nulls = true) {
    double special[blockimpl::LANES] = {};
    int k = 0;
    for (; k + blockimpl::LANES <= len; k += blockimpl::LANES) {
#pragma GCC unroll 8
        for (int j = 0; j < blockimpl::LANES; ++j) {
            out[k + j] = -x[k + j];
            special[j] += x[k + j] - x[k + j];
        }
    }
    for (; k < len; ++k) {
        out[k] = -x[k];
        special[0] += x[k] - x[k];
    }
    double s = 0;
    for (int j = 0; j < blockimpl::LANES; ++j) s += special[j];
    if (s == 0 && !(nulls && vecimpl::hasNullUnit(x, len))) return false;
    bool any = false;
    for (k = 0; k < len; ++k) {
        if (x[k] == NULL_DOUBLE || !(std::fabs(x[k]) <= DBL_MAX)) out[k] = NULL_DOUBLE;
        any = any || out[k] == NULL_DOUBLE;
    }
    return any;
}

// The comparisons of a block: 1 where x[k] compares to y[k] as the
// operator says, else 0. DOUBLE values compared as the comparison operators
// compare them: the null (NULL_DOUBLE, below every value) lower than every
// value and equal to another null.
enum class BlockCompare { Lt, Le, Eq, Ne, Gt, Ge };

namespace blockimpl {

template <BlockCompare op>
inline bool compare(double x, double y) {
    if constexpr (op == BlockCompare::Lt) return x < y;
    else if constexpr (op == BlockCompare::Le) return x <= y;
    else if constexpr (op == BlockCompare::Eq) return x == y;
    else if constexpr (op == BlockCompare::Ne) return x != y;
    else if constexpr (op == BlockCompare::Gt) return x > y;
    else return x >= y;
}

template <BlockCompare op>
inline void compareRun(const double* __restrict x, const double* __restrict y, double* __restrict out, int len) {
    int k = 0;
    for (; k + LANES <= len; k += LANES) {
#pragma GCC unroll 8
        for (int j = 0; j < LANES; ++j) out[k + j] = compare<op>(x[k + j], y[k + j]) ? 1.0 : 0.0;
    }
    for (; k < len; ++k) out[k] = compare<op>(x[k], y[k]) ? 1.0 : 0.0;
}

}  // namespace blockimpl

inline void compareBlock(BlockCompare op, const double* x, const double* y, double* out, int len) {
    switch (op) {
        case BlockCompare::Lt: return blockimpl::compareRun<BlockCompare::Lt>(x, y, out, len);
        case BlockCompare::Le: return blockimpl::compareRun<BlockCompare::Le>(x, y, out, len);
        case BlockCompare::Eq: return blockimpl::compareRun<BlockCompare::Eq>(x, y, out, len);
        case BlockCompare::Ne: return blockimpl::compareRun<BlockCompare::Ne>(x, y, out, len);
        case BlockCompare::Gt: return blockimpl::compareRun<BlockCompare::Gt>(x, y, out, len);
        default: return blockimpl::compareRun<BlockCompare::Ge>(x, y, out, len);
    }
}

// out[k] = x[k] where c[k] is not 0, else y[k], as iif chooses between two
// DOUBLE values (a condition of compareBlock is never null): the null stays
// the null, and a NaN or an infinity chosen becomes the null, as after
// every built-in's call. Returns true when out holds a null.
//
// Both values are read at every element and the choice is made by masks,
// never a branch: on a condition of mixed values a branch mispredicts about
// every other element, which made the choice of 1M random conditions take
// four times what it does here. The compiler keeps a ternary of doubles as a
// branch, so the SSE2 form (every x86-64 processor has it) is written out;
// other processors take the same masks a value at a time.
inline bool chooseBlock(const double* __restrict c, const double* __restrict x, const double* __restrict y,
                        double* __restrict out, int len) {
    int k = 0;
    double s = 0;
    bool chosenNull = false;
#if defined(__SSE2__)
    {
        const __m128d zero = _mm_setzero_pd(), null = _mm_set1_pd(NULL_DOUBLE);
        __m128d special = zero, found = zero;
        for (; k + 2 <= len; k += 2) {
            const __m128d m = _mm_cmpneq_pd(_mm_loadu_pd(c + k), zero);
            const __m128d r = _mm_or_pd(_mm_and_pd(m, _mm_loadu_pd(x + k)), _mm_andnot_pd(m, _mm_loadu_pd(y + k)));
            _mm_storeu_pd(out + k, r);
            special = _mm_add_pd(special, _mm_sub_pd(r, r));  // 0 unless r is NaN or infinite
            found = _mm_or_pd(found, _mm_cmpeq_pd(r, null));
        }
        double lanes[2];
        _mm_storeu_pd(lanes, special);
        s = lanes[0] + lanes[1];
        chosenNull = _mm_movemask_pd(found) != 0;
    }
#endif
    for (; k < len; ++k) {
        std::uint64_t ux, uy;
        std::memcpy(&ux, x + k, sizeof ux);
        std::memcpy(&uy, y + k, sizeof uy);
        const std::uint64_t m = std::uint64_t(0) - static_cast<std::uint64_t>(c[k] != 0);
        const std::uint64_t ur = (ux & m) | (uy & ~m);
        double r;
        std::memcpy(&r, &ur, sizeof r);
        out[k] = r;
        s += r - r;
        chosenNull = chosenNull || r == NULL_DOUBLE;
    }
    if (s == 0) return chosenNull;
    bool any = false;
    for (k = 0; k < len; ++k) {
        if (!(std::fabs(out[k]) <= DBL_MAX)) out[k] = NULL_DOUBLE;
        any = any || out[k] == NULL_DOUBLE;
    }
    return any;
}

}  // namespace opimpl
}  // namespace krv
