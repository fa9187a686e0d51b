// Numerical calculus built-ins: dividedDifference (Newton's coefficients),
// derivative (central finite differences) and integral (adaptive
// Gauss-Kronrod quadrature from Boost.Math) of engine functions.
#include <boost/math/quadrature/exp_sinh.hpp>
#include <boost/math/quadrature/gauss_kronrod.hpp>
#include <boost/math/quadrature/sinh_sinh.hpp>
#include <boost/math/quadrature/tanh_sinh.hpp>
#include <cmath>
#include <limits>

#include "krv/function_def.h"
#include "krv/interrupt.h"
#include "lib/script_lib_linalg.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace linalg {
namespace {

constexpr double EPS = std::numeric_limits<double>::epsilon();

FunctionDefSP functionArgument(const ConstantSP& value, const char* function) {
    auto* def = value && value->getType() == DT_FUNCTIONDEF && value->isScalar()
                    ? dynamic_cast<FunctionDef*>(value.get())
                    : nullptr;
    if (!def) fail(function, "the first argument must be a function.");
    return FunctionDefSP(def);
}

// dividedDifference(X, Y): the coefficients f[x0], f[x0, x1], ...,
// f[x0, ..., xn-1] of Newton's interpolating polynomial through the points
// (X, Y), so that p(t) = sum of c[k] (t - x0) ... (t - x(k-1)).
ConstantSP dividedDifferenceBody(Heap*, std::vector<ConstantSP>& args) {
    const char* function = "dividedDifference";
    if (!args[0]->isVector() || !args[1]->isVector()) fail(function, "X and Y must be numeric vectors.");
    Doubles x(args[0], function, "X");
    Doubles y(args[1], function, "Y");
    stat::checkSameSize(x.size(), y.size(), function);
    const INDEX n = x.size();
    double* c;
    VectorSP out = doubleVector(n, c);
    for (INDEX i = 0; i < n; ++i) {
        if (x[i] == NULL_DOUBLE || y[i] == NULL_DOUBLE) fail(function, "X and Y must not contain nulls.");
        c[i] = y[i];
    }
    // The differences take the square of the points: a check at each order.
    const BlockChecks checks;
    for (INDEX k = 1; k < n; ++k) {
        checks.check();
        for (INDEX i = n - 1; i >= k; --i) {
            const double h = x[i] - x[i - k];
            if (h == 0) fail(function, "the values of X must be distinct.");
            c[i] = (c[i] - c[i - 1]) / h;
        }
    }
    finishDoubles(*out);
    return out;
}

// The weights of the `points`-point central difference of the n-th
// derivative (at offsets -h..h in steps of 1), as scipy `central_diff_weights`.
VectorXd centralWeights(int points, int n) {
    const int half = points / 2;
    MatrixXd v(points, points);
    for (int i = 0; i < points; ++i)
        for (int k = 0; k < points; ++k) v(i, k) = std::pow(static_cast<double>(i - half), k);
    double factorial = 1;
    for (int k = 2; k <= n; ++k) factorial *= k;
    return factorial * v.inverse().row(n).transpose();
}

// derivative(func, X, [dx], [n=1], [order=3]): the n-th derivative of func at
// X (a scalar or vector, func called on the same form) by the central
// difference over `order` points spaced dx apart, as scipy
// `misc.derivative(func, x0, dx, n, order)`. Without dx the step is
// eps^(1/(n+2)) * max(1, |x|), which balances truncation against rounding.
ConstantSP derivativeBody(Heap* heap, std::vector<ConstantSP>& args) {
    const char* function = "derivative";
    FunctionDefSP f = functionArgument(args[0], function);
    const ConstantSP& x0 = args[1];
    if (!x0 || !(x0->isScalar() || x0->isVector()) || x0->isMatrix() || !isNumeric(*x0))
        fail(function, "X must be a numeric scalar or vector.");
    const bool stepGiven = isGiven(args, 2);
    const double dx = stepGiven ? stat::numberArgument(args[2], function, "step dx") : 0;
    if (stepGiven && !(dx > 0)) fail(function, "the step dx must be positive.");
    const long long n = isGiven(args, 3) ? stat::integerArgument(args[3], function, "order of the derivative") : 1;
    const long long order = isGiven(args, 4) ? stat::integerArgument(args[4], function, "number of points") : 3;
    if (n < 1 || n > 10) fail(function, "the order of the derivative must be between 1 and 10.");
    if (order < n + 1 || order % 2 == 0 || order > 21)
        fail(function, "the number of points must be odd, larger than the order of the derivative and at most 21.");
    Doubles x(x0, function, "X");
    const INDEX size = x.size();
    std::vector<double> h(static_cast<size_t>(size)), acc(static_cast<size_t>(size), 0.0), pt(static_cast<size_t>(size));
    for (INDEX i = 0; i < size; ++i)
        h[i] = stepGiven ? dx : std::pow(EPS, 1.0 / static_cast<double>(n + 2)) * std::max(1.0, std::fabs(x[i]));
    const VectorXd w = centralWeights(static_cast<int>(order), static_cast<int>(n));
    const int half = static_cast<int>(order / 2);
    for (int k = 0; k < order; ++k) {
        if (w(k) == 0) continue;
        ConstantSP at;
        if (x0->isScalar()) {
            at = new Double(x[0] + (k - half) * h[0]);
        } else {
            double* p;
            VectorSP v = doubleVector(size, p);
            for (INDEX i = 0; i < size; ++i) p[i] = x[i] == NULL_DOUBLE ? NULL_DOUBLE : x[i] + (k - half) * h[i];
            at = v;
        }
        std::vector<ConstantSP> callArgs{at};
        ConstantSP r = f->call(heap, callArgs);
        if (!r || !isNumeric(*r) || (x0->isScalar() ? !r->isScalar() : !r->isVector() || r->size() != size))
            fail(function, "the function must give a number for each point.");
        Doubles fv(r, function, "function value");
        for (INDEX i = 0; i < size; ++i)
            acc[i] = fv[i] == NULL_DOUBLE || acc[i] == NULL_DOUBLE ? NULL_DOUBLE : acc[i] + w(k) * fv[i];
    }
    for (INDEX i = 0; i < size; ++i)
        acc[i] = acc[i] == NULL_DOUBLE || x[i] == NULL_DOUBLE ? NULL_DOUBLE : acc[i] / std::pow(h[i], static_cast<double>(n));
    if (x0->isScalar()) return doubleOrNull(acc[0]);
    return toVector(Eigen::Map<const VectorXd>(acc.data(), size));
}

// A bound of integration: a number, or "inf" / "-inf".
double boundArgument(const ConstantSP& v, const char* function, const char* what) {
    if (v && v->isScalar() && v->getCategory() == LITERAL) {
        const std::string s = v->getString();
        if (s == "inf") return std::numeric_limits<double>::infinity();
        if (s == "-inf") return -std::numeric_limits<double>::infinity();
        fail(function, std::string("the ") + what + " must be a number, \"inf\" or \"-inf\".");
    }
    return stat::numberArgument(v, function, what);
}

// The refusal of an integral whose error estimate proved wrong.
const char* const NOT_MET =
    "the integral does not reach the tolerance: its estimates disagree (the function may oscillate too fast "
    "over the interval, or the integral may be divergent).";

// The adaptive Gauss-Kronrod integral of g over [lo, hi] as the sum of two
// parts split at a point the halvings of the interval never reach (the
// golden section of a finite interval; beyond a finite bound of an infinite
// one, or near 0 on the whole line), with their error estimates and L1 norms
// added.
template <class G>
double splitCheck(G& g, double lo, double hi, double tol, double& error, double& l1) {
    namespace q = boost::math::quadrature;
    constexpr double GOLDEN = 0.6180339887498949;
    double at;
    if (std::isinf(lo) && std::isinf(hi)) {
        at = GOLDEN;
    } else if (std::isinf(lo)) {
        at = hi - GOLDEN * std::max(1.0, std::fabs(hi));
    } else if (std::isinf(hi)) {
        at = lo + GOLDEN * std::max(1.0, std::fabs(lo));
    } else {
        at = lo + (hi - lo) * (1 - GOLDEN);
    }
    double e1 = 0, n1 = 0, e2 = 0, n2 = 0;
    const double v = q::gauss_kronrod<double, 15>::integrate(g, lo, at, 30, tol, &e1, &n1) +
                     q::gauss_kronrod<double, 15>::integrate(g, at, hi, 30, tol, &e2, &n2);
    error = e1 + e2;
    l1 = n1 + n2;
    return v;
}

// integral(func, a, b, [tolerance=1.49e-8]): the integral of func over
// [a, b] ("inf" and "-inf" for infinite bounds) to the relative tolerance,
// as scipy `integrate.quad(func, a, b)[0]`; func is called with one number at
// a time. Adaptive 15-point Gauss-Kronrod quadrature (Boost.Math) runs
// first: it handles kinks and jumps inside the interval. When its error
// estimate stays above the tolerance the double-exponential rule of the
// interval's kind (tanh-sinh, exp-sinh, sinh-sinh), which handles
// singularities at the ends, runs too, and the better estimate is kept. A
// result whose error stays far above the tolerance (a divergent integral)
// is refused, and so is one that the same integral split at another point
// contradicts (an error estimate that passed on a wrong value).
ConstantSP integralBody(Heap* heap, std::vector<ConstantSP>& args) {
    namespace q = boost::math::quadrature;
    const char* function = "integral";
    FunctionDefSP f = functionArgument(args[0], function);
    const double a = boundArgument(args[1], function, "lower bound");
    const double b = boundArgument(args[2], function, "upper bound");
    if (std::isinf(a) && a == b) fail(function, "the bounds must not be the same infinity.");
    const double tol = isGiven(args, 3) ? stat::numberArgument(args[3], function, "tolerance") : 1.49e-8;
    if (!(tol > 0 && tol < 1)) fail(function, "the tolerance must be between 0 and 1.");
    if (a == b) return new Double(0.0);
    auto g = [&](double t) {
        std::vector<ConstantSP> callArgs{ConstantSP(new Double(t))};
        ConstantSP r = f->call(heap, callArgs);
        if (!r || !r->isScalar() || !isNumeric(*r)) fail(function, "the function must give a number for each point.");
        if (r->isNull() || !std::isfinite(r->getDouble()))
            fail(function, "the function has no finite value at " + std::to_string(t) + ".");
        return r->getDouble();
    };
    // Bounds in decreasing order give the negated integral, as scipy's.
    const double lo = std::min(a, b), hi = std::max(a, b), sign = a < b ? 1.0 : -1.0;
    double error = 0, l1 = 0;
    double value = q::gauss_kronrod<double, 15>::integrate(g, lo, hi, 30, tol, &error, &l1);
    // The same integral split at a point no power of two of the interval
    // lands on: a function that oscillates faster than the rule samples it
    // can look smooth to one grid of points (the rule's error estimate then
    // passes on a wrong value), hardly to two grids at once.
    double checkError = 0, checkL1 = 0;
    const double checkValue = splitCheck(g, lo, hi, tol, checkError, checkL1);
    // Within the tolerance, or within what the two estimates say of their own errors.
    auto agrees = [&](double v, double e, double l) {
        return std::fabs(v - checkValue) <= 100 * tol * std::max(l, checkL1) + e + checkError;
    };
    if (error <= tol * l1) {
        if (!agrees(value, error, l1)) fail(function, NOT_MET);
        return doubleOrNull(sign * value);
    }
    double error2 = 0, l1b = 0, value2 = 0;
    try {
        if (std::isinf(lo) && std::isinf(hi)) {
            q::sinh_sinh<double> rule;
            value2 = rule.integrate(g, tol, &error2, &l1b);
        } else if (std::isinf(lo) || std::isinf(hi)) {
            q::exp_sinh<double> rule;
            value2 = rule.integrate(g, lo, hi, tol, &error2, &l1b);
        } else {
            q::tanh_sinh<double> rule;
            value2 = rule.integrate(g, lo, hi, tol, &error2, &l1b);
        }
    } catch (const std::domain_error&) {
        error2 = std::numeric_limits<double>::infinity();
    } catch (const std::overflow_error&) {
        error2 = std::numeric_limits<double>::infinity();
    }
    if (error2 < error) {
        value = value2;
        error = error2;
        l1 = l1b;
    }
    if (!(error <= 100 * tol * l1)) fail(function, "the integral does not converge; it may be divergent.");
    // A check that finds another value shows the estimate wrong.
    if (!agrees(value, error, l1)) fail(function, NOT_MET);
    return doubleOrNull(sign * value);
}

const bool registeredLinalgCalculus = [] {
    const BuiltinEntry entries[] = {
        {"dividedDifference", &dividedDifferenceBody, 2, 2},  // Newton's divided differences f[x0..xk]
        {"derivative", &derivativeBody, 2, 5},                // as scipy `misc.derivative(func, x0, dx, n, order)`
        {"integral", &integralBody, 3, 4},                    // as scipy `integrate.quad(func, a, b)[0]`
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace linalg
}  // namespace lib
}  // namespace krv
