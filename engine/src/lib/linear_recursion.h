// The linear recursion of iterate(init, coeffs, X) over a series' own
// outputs,
//     y_i = x_i + coeffs[0] * y_{i-m} + ... + coeffs[m-1] * y_{i-1},
// kept as a ring of the m previous outputs that starts as init. The batch
// built-in steps one ring over X; the reactive state engine one ring per
// key, fed the key's rows append after append. Both step it here, so they
// give the same values.
#pragma once

#include "krv/types.h"

namespace krv {
namespace lib {

// The output for a value x that is not null, from the ring `window` of m
// outputs whose oldest is at `head`; the newest output takes the oldest's
// slot and `head` moves on.
inline double linearStep(double x, const double* coeffs, double* window, INDEX m, INDEX& head) {
    double y = x;
    if (m == 1) {
        y += coeffs[0] * window[0];
        window[0] = y;
        return y;
    }
    for (INDEX k = 0, slot = head; k < m; ++k, slot = slot + 1 == m ? 0 : slot + 1) y += coeffs[k] * window[slot];
    window[head] = y;  // the oldest leaves, the newest takes its place
    head = head + 1 == m ? 0 : head + 1;
    return y;
}

}  // namespace lib
}  // namespace krv
