// The distinct values of a column (the built-ins distinct and nunique): one
// pass over the column in blocks, each value looked up in a flat table of
// its kind with no allocation per element, the run's interrupt checked
// between blocks (krv/interrupt.h).
//
// Values are equal as the type compares them: integral, temporal and BOOL
// values and decimals by their units; DOUBLE and FLOAT with -0.0 equal to
// 0.0 (their vectors hold no NaN and no infinity: those are the null); texts
// (STRING, SYMBOL, BLOB) by their text, the null being the empty text;
// other types by their text form, the null as the empty text.
#pragma once

#include <vector>

#include "krv/vector.h"

namespace krv {
namespace lib {

struct DistinctValues {
    std::vector<INDEX> firsts;  // each value's first position, in order (when asked for)
    long long count = 0;        // distinct values, the null one of them when it occurs
    bool null = false;          // the null occurs
};

// The distinct values of `v` (a vector or pair, not an ANY or array
// vector). Reads only; throws InterruptedException when the run was
// interrupted.
DistinctValues distinctValues(const Vector& v, bool positions);

}  // namespace lib
}  // namespace krv
