// Interpolation models and point-sequence simplification: linearInterpolateFit
// and kroghInterpolateFit fit the interpolant once and return a model
// dictionary (modelName, the points, the fitted coefficients) that `predict`
// evaluates; poly1d is numpy's polynomial object; rdp simplifies a path by
// the Ramer-Douglas-Peucker algorithm.
#include "lib/script_lib_interpolate_fit.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "krv/dictionary.h"
#include "lib/script_lib.h"
#include "lib/script_lib_interpolate_eval.h"
#include "lib/script_lib_linalg.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace {

[[noreturn]] void fail(const char* fn, const std::string& message) {
    throw RuntimeException(std::string(fn) + ": " + message);
}

void readPoints(const std::vector<ConstantSP>& args, const char* fn, std::vector<double>& x, std::vector<double>& y) {
    Doubles dx(args[0], fn, "X"), dy(args[1], fn, "Y");
    if (dx.size() != dy.size()) fail(fn, "X and Y must have the same length.");
    if (dx.size() == 0) fail(fn, "X and Y must not be empty.");
    x.assign(dx.data(), dx.data() + dx.size());
    y.assign(dy.data(), dy.data() + dy.size());
    for (size_t i = 0; i < x.size(); ++i)
        if (x[i] == NULL_DOUBLE || y[i] == NULL_DOUBLE) fail(fn, "X and Y must not hold nulls.");
}

// Sorts the points by x; X must not repeat a value.
void sortPoints(std::vector<double>& x, std::vector<double>& y, const char* fn) {
    std::vector<size_t> order(x.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return x[a] < x[b]; });
    std::vector<double> sx(x.size()), sy(y.size());
    for (size_t i = 0; i < order.size(); ++i) sx[i] = x[order[i]], sy[i] = y[order[i]];
    if (std::adjacent_find(sx.begin(), sx.end()) != sx.end()) fail(fn, "X must not repeat a value.");
    x.swap(sx), y.swap(sy);
}

ConstantSP doubles(const std::vector<double>& v) {
    double* out;
    VectorSP r = doubleVector(static_cast<INDEX>(v.size()), out);
    std::copy(v.begin(), v.end(), out);
    return r;
}

std::vector<double> member(const ConstantSP& model, const char* key, const char* fn) {
    ConstantSP v = model->get(ConstantSP(new String(key)));
    if (!v || v->isNothing() || v->isScalar() || !isNumeric(*v)) fail(fn, std::string("the model must hold \"") + key + "\".");
    Doubles d(v, fn, key);
    return std::vector<double>(d.data(), d.data() + d.size());
}

// linearInterpolateFit(X, Y, [fillValue]): the piecewise-linear interpolant
// of (X, Y) as a model for `predict`, as scipy `interp1d(X, Y,
// bounds_error=False, fill_value=fillValue)`: outside [min X, max X] it
// gives fillValue (null when left out), or extends the end segments when
// fillValue is "extrapolate".
ConstantSP linearInterpolateFitBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "linearInterpolateFit";
    std::vector<double> x, y;
    readPoints(args, fn, x, y);
    sortPoints(x, y, fn);
    ConstantSP fill(new Double(NULL_DOUBLE));
    if (args.size() > 2 && !(args[2]->isScalar() && args[2]->isNull())) {
        const ConstantSP& f = args[2];
        if (f->isScalar() && f->getCategory() == LITERAL && f->getString() == "extrapolate") fill = new String("extrapolate");
        else if (f->isScalar() && isNumeric(*f)) fill = new Double(f->getDouble());
        else fail(fn, "fillValue must be a number or \"extrapolate\".");
    }
    if (x.size() < 2 && fill->getCategory() == LITERAL) fail(fn, "extrapolation needs at least two points.");
    DictionarySP m = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    m->set(new String("modelName"), new String("linearInterpolate"));
    m->set(new String("X"), doubles(x));
    m->set(new String("Y"), doubles(y));
    m->set(new String("fillValue"), fill);
    return m;
}

// kroghInterpolateFit(X, Y): the interpolating polynomial through (X, Y) as
// a model for `predict`, as scipy `KroghInterpolator(X, Y)`; the model holds
// the Newton coefficients (divided differences) over X.
ConstantSP kroghInterpolateFitBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "kroghInterpolateFit";
    std::vector<double> x, c;
    readPoints(args, fn, x, c);
    std::vector<double> sorted = x;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) fail(fn, "X must not repeat a value.");
    const size_t n = x.size();
    // The divided differences take the square of the points: a pass of them a block.
    const BlockChecks checks;
    for (size_t j = 1; j < n; ++j) {
        checks.check();
        for (size_t i = n - 1; i >= j; --i) c[i] = (c[i] - c[i - 1]) / (x[i] - x[i - j]);
    }
    DictionarySP m = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    m->set(new String("modelName"), new String("kroghInterpolate"));
    m->set(new String("X"), doubles(x));
    m->set(new String("coefficients"), doubles(c));
    return m;
}

// poly1d(coeffs, [X]): numpy's `poly1d(coeffs)`: without X its coefficients
// (highest power first, leading zeros dropped), with X its values there.
ConstantSP poly1dBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "poly1d";
    Doubles d(args[0], fn, "coefficients");
    std::vector<double> c(d.data(), d.data() + d.size());
    for (double e : c)
        if (e == NULL_DOUBLE) fail(fn, "the coefficients must not be null.");
    if (c.empty()) fail(fn, "the coefficients must not be empty.");
    size_t lead = 0;
    while (lead + 1 < c.size() && c[lead] == 0) ++lead;
    c.erase(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(lead));
    if (args.size() < 2 || (args[1]->isScalar() && args[1]->getType() == DT_VOID)) return doubles(c);
    return evaluateAll(
        args[1], fn, "X",
        [&](double v) {
            double s = c[0];
            for (size_t k = 1; k < c.size(); ++k) s = s * v + c[k];
            return s;
        },
        static_cast<long long>(c.size()));
}

// rdp(points, epsilon): the points (rows of a matrix, one column per
// coordinate) kept by the Ramer-Douglas-Peucker simplification with
// tolerance epsilon, in their order, as the `rdp` package's `rdp(M,
// epsilon)`: a point stays when it lies farther than epsilon from the line
// through the ends of its stretch.
ConstantSP rdpBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "rdp";
    linalg::DenseMatrix pts(args[0], fn, false, false, "points");
    if (!args[1]->isScalar() || !isNumeric(*args[1]) || args[1]->isNull() || !(args[1]->getDouble() >= 0))
        fail(fn, "epsilon must be a non-negative number.");
    const double eps = args[1]->getDouble();
    const Eigen::Index n = pts.rows(), dim = pts.cols();
    if (dim < 1) fail(fn, "the points must have at least one coordinate.");
    const auto p = pts.map();
    std::vector<char> keep(static_cast<size_t>(n), 0);
    if (n > 0) keep[0] = keep[static_cast<size_t>(n - 1)] = 1;
    std::vector<std::pair<Eigen::Index, Eigen::Index>> stack;
    if (n > 2) stack.emplace_back(0, n - 1);
    Eigen::VectorXd dir(dim), rel(dim);
    // A stretch goes over all its points; the stretches of a curve that keeps
    // nearly every point add up to the square of them.
    InterruptBudget budget;
    while (!stack.empty()) {
        const auto [a, b] = stack.back();
        stack.pop_back();
        budget.spend(b - a);
        dir = (p.row(b) - p.row(a)).transpose();
        const double len = dir.norm();
        if (len > 0) dir /= len;
        double best = -1;
        Eigen::Index at = a;
        for (Eigen::Index i = a + 1; i < b; ++i) {
            rel = (p.row(i) - p.row(a)).transpose();
            const double dist = len > 0 ? (rel - rel.dot(dir) * dir).norm() : rel.norm();
            if (dist > best) best = dist, at = i;
        }
        if (best > eps) {
            keep[static_cast<size_t>(at)] = 1;
            if (at - a > 1) stack.emplace_back(a, at);
            if (b - at > 1) stack.emplace_back(at, b);
        }
    }
    const Eigen::Index kept = std::count(keep.begin(), keep.end(), 1);
    double* out;
    VectorSP result = linalg::newMatrix(kept, dim, fn, out);
    Eigen::Index r = 0;
    for (Eigen::Index i = 0; i < n; ++i) {
        if (!keep[static_cast<size_t>(i)]) continue;
        for (Eigen::Index j = 0; j < dim; ++j) out[j * kept + r] = p(i, j);
        ++r;
    }
    return result;
}

const BuiltinEntry entries[] = {
    {"linearInterpolateFit", linearInterpolateFitBody, 2, 3},  // as scipy `interp1d(X, Y, fill_value=...)`, for predict
    {"kroghInterpolateFit", kroghInterpolateFitBody, 2, 2},    // as scipy `KroghInterpolator(X, Y)`, for predict
    {"poly1d", poly1dBody, 1, 2},                              // as numpy `poly1d(coeffs)` (its coeffs, or its values at X)
    {"rdp", rdpBody, 2, 2},                                    // as the rdp package's `rdp(M, epsilon)`
};

const bool registeredInterpolateFit = registerBuiltins(entries);

}  // namespace

bool isInterpolationModel(const std::string& kind) { return kind == "linearInterpolate" || kind == "kroghInterpolate"; }

ConstantSP predictInterpolation(const std::string& kind, const ConstantSP& model, const ConstantSP& at) {
    const char* fn = "predict";
    if (kind == "kroghInterpolate") {
        const std::vector<double> x = member(model, "X", fn), c = member(model, "coefficients", fn);
        if (x.size() != c.size() || x.empty()) fail(fn, "the model's X and coefficients must have the same length.");
        const size_t n = x.size();
        return evaluateAll(
            at, fn, "X",
            [&](double v) {
                double s = c[n - 1];
                for (size_t k = n - 1; k-- > 0;) s = s * (v - x[k]) + c[k];
                return s;
            },
            static_cast<long long>(n));
    }
    const std::vector<double> x = member(model, "X", fn), y = member(model, "Y", fn);
    if (x.size() != y.size() || x.empty()) fail(fn, "the model's X and Y must have the same length.");
    ConstantSP f = model->get(ConstantSP(new String("fillValue")));
    const bool extrapolate = f && f->isScalar() && f->getCategory() == LITERAL && f->getString() == "extrapolate";
    const double fill = f && f->isScalar() && isNumeric(*f) && !f->isNull() ? f->getDouble() : NULL_DOUBLE;
    const size_t n = x.size();
    return evaluateAll(at, fn, "X", [&](double v) {
        if ((v < x.front() || v > x.back()) && !extrapolate) return fill;
        if (n == 1) return y[0];
        size_t j = std::upper_bound(x.begin(), x.end(), v) - x.begin();
        j = std::min(std::max<size_t>(j, 1), n - 1);
        return y[j - 1] + (y[j] - y[j - 1]) * ((v - x[j - 1]) / (x[j] - x[j - 1]));
    });
}

}  // namespace lib
}  // namespace krv
