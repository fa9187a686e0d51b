// Decimal arithmetic in the width of DECIMAL32 and DECIMAL64 units.
#pragma once

#include "ops/operator_kernels.h"

namespace krv {
namespace opimpl {

enum class UnitOp { ADD, SUB, MUL, RATIO };

// n / y rounded half away from zero (y is not zero), the rounding of every
// decimal quotient.
template <class N>
N roundedQuotient(N n, N y) {
    N q = n / y, rem = n % y;
    if (rem != 0) {
        const N ar = rem < 0 ? -rem : rem, ay = y < 0 ? -y : y;
        if (ar >= ay - ar) q += ((n < 0) != (y < 0)) ? -1 : 1;
    }
    return q;
}

// a + b, a - b, a * b or a / b of two decimal operands, not both scalars
// and neither a null scalar, into a vector of `type` (DECIMAL32 or
// DECIMAL64, the wider of the two) at `scale`: for + - /, the operands'
// common scale; for *, the sum of their scales, which `type` holds. The
// units are computed in the result's width as they are stored, with the
// general decimal path's rules: a null on either side (and a zero divisor)
// gives the null, a quotient is rounded half away from zero, and a result
// the type cannot hold raises the decimal overflow error.
ConstantSP unitDecimalArith(UnitOp op, const Operand& a, const Operand& b, const Shape& shape, DATA_TYPE type,
                            int scale);

}  // namespace opimpl
}  // namespace krv
