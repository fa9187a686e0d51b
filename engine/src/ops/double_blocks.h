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

// out[k] = -x[k] for k < len, as neg gives it: the null stays null (always
// looked for), and NaN and the infinities become the null. Returns true
// when out holds a null.
inline bool negateBlock(const double* __restrict x, double* __restrict out, int len) {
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
    if (s == 0 && !vecimpl::hasNullUnit(x, len)) return false;
    bool any = false;
    for (k = 0; k < len; ++k) {
        if (x[k] == NULL_DOUBLE || !(std::fabs(x[k]) <= DBL_MAX)) out[k] = NULL_DOUBLE;
        any = any || out[k] == NULL_DOUBLE;
    }
    return any;
}

}  // namespace opimpl
}  // namespace krv
