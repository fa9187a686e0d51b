// The decimal type in which two values meet when a new value is made from
// both (iif, join, append!, nullFill, the set operations, ...): the widest
// decimal type of the two and the greater scale, so that every value of
// either is kept exactly; a whole number or BOOL counts as a decimal of
// scale 0 (and of no width). Arithmetic (`+`), the row-wise folds and the
// window functions give their decimal results by the same rule.
#pragma once

#include <vector>

#include "krv/constant.h"
#include "krv/types.h"

namespace krv {
namespace opimpl {

// Rank of the decimal types by width (0 for other types).
int decimalWidthRank(DATA_TYPE type);

// The decimal type and scale `a` and `b` meet in. False when neither is a
// decimal, or when the other holds values of no exact decimal form (a
// floating, temporal or text value): those keep their own rules. VOID (a
// plain null) meets a decimal in the decimal's type and scale.
bool decimalMeet(const Constant& a, const Constant& b, DATA_TYPE& type, int& scale);

// `value` (a decimal, whole, BOOL or VOID scalar or vector) at the decimal
// `type` and `scale`, where every value is exact (the scale is never below
// the value's own): a value that does not fit there raises the decimal
// overflow error. `value` itself when it is already of that type and scale.
ConstantSP decimalAt(const char* op, const ConstantSP& value, DATA_TYPE type, int scale);

// Per element the first non-null of `values` (decimal, whole, BOOL or VOID
// scalars, and vectors of one length), in the decimal `type` at `scale`
// (their meeting type): a scalar when all are scalars. A value taken that
// does not fit there raises the decimal overflow error; values not taken do
// not matter. The result has the form (vector or matrix) of the first
// non-scalar value. coalesce, ifNull and nullFill of decimals.
ConstantSP firstValidDecimal(const std::vector<ConstantSP>& values, DATA_TYPE type, int scale);

// x where it is valid, else y, when x and y (scalars, or vectors of one
// length) meet as decimals (see firstValidDecimal); null otherwise, for the
// caller's own rules. nullFill and ifNull of two values.
ConstantSP fillDecimalNulls(const ConstantSP& x, const ConstantSP& y);

}  // namespace opimpl
}  // namespace krv
