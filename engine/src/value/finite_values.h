// No DOUBLE or FLOAT vector holds a NaN or an infinity: every write through
// a vector's setters and appends stores them as the null. Kernels that write
// a result's storage directly (a running sum that overflows, a ratio of two
// infinities) go around that rule; the results of built-in calls pass through
// nullNonFiniteResult, which restores it in one read of the floating storage.
#pragma once

#include "krv/constant.h"

namespace krv {

// Turns every NaN and infinity held by a DOUBLE or FLOAT vector of `value`
// into the null and sets the vector's null flag: a vector, pair or matrix,
// the values of an array vector, and inside a tuple, an in-memory table
// nobody shares or an ANY dictionary without a lock, their vectors (nested
// ones a few levels deep). Scalars, sets and shared or stored tables are
// left as they are (their writes store the null themselves). Reads the
// floating storage once; writes only the blocks that hold such a value.
void nullNonFiniteResult(const ConstantSP& value);

}  // namespace krv
