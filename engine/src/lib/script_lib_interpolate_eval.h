// Evaluating an interpolant at the elements of a numeric argument.
#pragma once

#include <cmath>

#include "lib/script_lib.h"

namespace krv {
namespace lib {

// eval at every element of `at` (named `what` in errors): a scalar gives a
// scalar, a null element and a non-finite result give null.
template <class Eval>
ConstantSP evaluateAll(const ConstantSP& at, const char* fn, const char* what, Eval eval) {
    Doubles nx(at, fn, what);
    double* out;
    VectorSP result = doubleVector(nx.size(), out);
    for (INDEX i = 0; i < nx.size(); ++i) {
        const double r = nx[i] == NULL_DOUBLE ? NULL_DOUBLE : eval(nx[i]);
        out[i] = std::isfinite(r) ? r : NULL_DOUBLE;
    }
    if (at->isScalar()) return new Double(out[0]);
    return result;
}

}  // namespace lib
}  // namespace krv
