// Interpolating polynomials: the one polynomial of degree n-1 through n
// distinct points, evaluated at new abscissae by Newton's divided
// differences (kroghInterpolate) or Neville's scheme (neville).
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "lib/script_lib.h"
#include "lib/script_lib_interpolate_eval.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace {

void points(const std::vector<ConstantSP>& args, const char* fn, std::vector<double>& x, std::vector<double>& y) {
    Doubles dx(args[0], fn, "X"), dy(args[1], fn, "Y");
    if (dx.size() != dy.size()) throw RuntimeException(std::string(fn) + ": X and Y must have the same length.");
    if (dx.size() == 0) throw RuntimeException(std::string(fn) + ": X and Y must not be empty.");
    x.assign(dx.data(), dx.data() + dx.size());
    y.assign(dy.data(), dy.data() + dy.size());
    for (size_t i = 0; i < x.size(); ++i)
        if (x[i] == NULL_DOUBLE || y[i] == NULL_DOUBLE)
            throw RuntimeException(std::string(fn) + ": X and Y must not hold nulls.");
    std::vector<double> sorted = x;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
        throw RuntimeException(std::string(fn) + ": X must not repeat a value.");
}

// kroghInterpolate(X, Y, newX): the interpolating polynomial at newX, as
// scipy `krogh_interpolate(X, Y, newX)` for distinct X.
ConstantSP kroghInterpolateBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "kroghInterpolate";
    std::vector<double> x, c;
    points(args, fn, x, c);
    const size_t n = x.size();
    // The divided differences take the square of the points: a pass of them a block.
    const BlockChecks checks;
    for (size_t j = 1; j < n; ++j) {
        checks.check();
        for (size_t i = n - 1; i >= j; --i) c[i] = (c[i] - c[i - 1]) / (x[i] - x[i - j]);
    }
    return evaluateAll(
        args[2], fn, "newX",
        [&](double v) {
            double s = c[n - 1];
            for (size_t k = n - 1; k-- > 0;) s = s * (v - x[k]) + c[k];
            return s;
        },
        static_cast<long long>(n));
}

// neville(X, Y, newX): the interpolating polynomial at newX by Neville's
// scheme (the same values as kroghInterpolate).
ConstantSP nevilleBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "neville";
    std::vector<double> x, y;
    points(args, fn, x, y);
    const size_t n = x.size();
    std::vector<double> p(n);
    // A point takes the square of the points: a pass of its scheme a block.
    const BlockChecks checks;
    return evaluateAll(args[2], fn, "newX", [&](double v) {
        std::copy(y.begin(), y.end(), p.begin());
        for (size_t j = 1; j < n; ++j) {
            checks.check();
            for (size_t i = 0; i + j < n; ++i)
                p[i] = ((v - x[i + j]) * p[i] + (x[i] - v) * p[i + 1]) / (x[i] - x[i + j]);
        }
        return p[0];
    });
}

const BuiltinEntry entries[] = {
    {"kroghInterpolate", kroghInterpolateBody, 3, 3},  // as scipy `interpolate.krogh_interpolate(X, Y, newX)`
    {"neville", nevilleBody, 3, 3},                    // as scipy `BarycentricInterpolator(X, Y)(newX)`
};

const bool registeredInterpolatePolynomial = registerBuiltins(entries);

}  // namespace
}  // namespace lib
}  // namespace krv
