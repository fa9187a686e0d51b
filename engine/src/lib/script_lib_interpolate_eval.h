// Evaluating an interpolant at the elements of a numeric argument.
#pragma once

#include <cmath>

#include "krv/interrupt.h"
#include "lib/script_lib.h"

namespace krv {
namespace lib {

// eval at every element of `at` (named `what` in errors): a scalar gives a
// scalar, a null element and a non-finite result give null. An element's
// evaluation does about `work` steps (the interpolant's points, or their
// square): the run's interrupt is checked as they add up.
template <class Eval>
ConstantSP evaluateAll(const ConstantSP& at, const char* fn, const char* what, Eval eval, long long work = 1) {
    Doubles nx(at, fn, what);
    double* out;
    VectorSP result = doubleVector(nx.size(), out);
    InterruptBudget checks;
    for (INDEX i = 0; i < nx.size(); ++i) {
        checks.spend(work);
        const double r = nx[i] == NULL_DOUBLE ? NULL_DOUBLE : eval(nx[i]);
        out[i] = std::isfinite(r) ? r : NULL_DOUBLE;
    }
    if (at->isScalar()) return new Double(out[0]);
    return result;
}

}  // namespace lib
}  // namespace krv
