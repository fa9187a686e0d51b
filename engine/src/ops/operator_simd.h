// Wide-instruction runs of the commonest element-wise kernels (DOUBLE plus,
// minus and times), used when the processor has AVX2.
#pragma once

#include "krv/types.h"

namespace krv {
namespace opimpl {

enum class DoubleArith { ADD, SUB, MUL };

// True when the runs below can be used.
bool simdDoubleRuns();
// out[k] = x[k] op y[k] for k < len, stored as appending stores doubles: a
// null operand (with `nulls`) gives the null, and NaN and infinities become
// the null. out may be x or y (element for element). Returns true when the
// run holds a null.
bool doubleArithRun(DoubleArith op, const double* x, const double* y, double* out, int len, bool nulls);

}  // namespace opimpl
}  // namespace krv
