// Cubic spline built-ins: cubicSpline fits the piecewise cubic through the
// samples under a boundary condition and returns it as a model dictionary
// (breakpoints x, coefficients c as scipy's CubicSpline.c: 4 rows, one column
// per interval, highest power first); cubicSplinePredict evaluates a model.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <Eigen/Sparse>
#include <Eigen/SparseLU>

#include "krv/dictionary.h"
#include "krv/interrupt.h"
#include "lib/script_lib.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace {

enum class Boundary { NotAKnot, Natural, Clamped, Periodic };

const char* boundaryName(Boundary b) {
    switch (b) {
        case Boundary::Natural: return "natural";
        case Boundary::Clamped: return "clamped";
        case Boundary::Periodic: return "periodic";
        default: return "not-a-knot";
    }
}

Boundary boundaryOf(const std::string& s, const char* fn) {
    if (s == "not-a-knot") return Boundary::NotAKnot;
    if (s == "natural") return Boundary::Natural;
    if (s == "clamped") return Boundary::Clamped;
    if (s == "periodic") return Boundary::Periodic;
    throw RuntimeException(std::string(fn) + ": bcType must be not-a-knot, natural, clamped or periodic.");
}

// cubicSpline(X, Y, [bcType='not-a-knot']): as scipy `CubicSpline(X, Y,
// bc_type)`; X strictly increasing, no nulls.
ConstantSP cubicSplineBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "cubicSpline";
    Doubles dx(args[0], fn, "X"), dy(args[1], fn, "Y");
    if (dx.size() != dy.size()) throw RuntimeException("cubicSpline: X and Y must have the same length.");
    const int n = static_cast<int>(dx.size());
    if (n < 2) throw RuntimeException("cubicSpline: at least 2 points are needed.");
    Boundary bc = Boundary::NotAKnot;
    if (args.size() > 2 && args[2]->getType() != DT_VOID) {
        if (args[2]->getType() != DT_STRING || !args[2]->isScalar())
            throw RuntimeException("cubicSpline: bcType must be a string.");
        bc = boundaryOf(args[2]->getString(), fn);
    }
    std::vector<double> x(dx.data(), dx.data() + n), y(dy.data(), dy.data() + n);
    for (int i = 0; i < n; ++i) {
        if (x[i] == NULL_DOUBLE || y[i] == NULL_DOUBLE) throw RuntimeException("cubicSpline: X and Y must not hold nulls.");
        if (i > 0 && !(x[i] > x[i - 1])) throw RuntimeException("cubicSpline: X must be strictly increasing.");
    }
    if (bc == Boundary::Periodic && y[0] != y[n - 1])
        throw RuntimeException("cubicSpline: a periodic spline needs Y's first and last values equal.");
    std::vector<double> h(n - 1), m(n - 1), s(n);
    for (int i = 0; i + 1 < n; ++i) h[i] = x[i + 1] - x[i], m[i] = (y[i + 1] - y[i]) / h[i];
    if (n == 2 || (n == 3 && bc == Boundary::NotAKnot)) {
        if (n == 2) {
            // a line, or the cubic with zero end slopes when clamped
            s[0] = s[1] = bc == Boundary::Clamped || bc == Boundary::Periodic ? 0.0 : m[0];
        } else {
            // the parabola through the three points
            const double a = (m[1] - m[0]) / (x[2] - x[0]);
            for (int i = 0; i < 3; ++i) s[i] = m[0] + a * ((x[i] - x[0]) + (x[i] - x[1]));
        }
    } else {
        // slopes at the knots: continuity of the second derivative inside,
        // the boundary condition in the end rows
        typedef Eigen::Triplet<double> T;
        std::vector<T> entries;
        Eigen::VectorXd rhs = Eigen::VectorXd::Zero(n);
        for (int i = 1; i + 1 < n; ++i) {
            entries.emplace_back(i, i - 1, h[i]);
            entries.emplace_back(i, i, 2 * (h[i - 1] + h[i]));
            entries.emplace_back(i, i + 1, h[i - 1]);
            rhs(i) = 3 * (h[i] * m[i - 1] + h[i - 1] * m[i]);
        }
        switch (bc) {
            case Boundary::NotAKnot: {
                const double d = x[2] - x[0];
                entries.emplace_back(0, 0, h[1]);
                entries.emplace_back(0, 1, d);
                rhs(0) = ((h[0] + 2 * d) * h[1] * m[0] + h[0] * h[0] * m[1]) / d;
                const double e = x[n - 1] - x[n - 3];
                entries.emplace_back(n - 1, n - 2, e);
                entries.emplace_back(n - 1, n - 1, h[n - 3]);
                rhs(n - 1) = (h[n - 2] * h[n - 2] * m[n - 3] + (2 * e + h[n - 2]) * h[n - 3] * m[n - 2]) / e;
                break;
            }
            case Boundary::Natural:
                entries.emplace_back(0, 0, 2.0);
                entries.emplace_back(0, 1, 1.0);
                rhs(0) = 3 * m[0];
                entries.emplace_back(n - 1, n - 2, 1.0);
                entries.emplace_back(n - 1, n - 1, 2.0);
                rhs(n - 1) = 3 * m[n - 2];
                break;
            case Boundary::Clamped:
                entries.emplace_back(0, 0, 1.0);
                entries.emplace_back(n - 1, n - 1, 1.0);
                break;
            case Boundary::Periodic:
                // the knot 0 joins the last interval and the first one
                entries.emplace_back(0, n - 2, h[0]);
                entries.emplace_back(0, 0, 2 * (h[n - 2] + h[0]));
                entries.emplace_back(0, 1, h[n - 2]);
                rhs(0) = 3 * (h[0] * m[n - 2] + h[n - 2] * m[0]);
                entries.emplace_back(n - 1, 0, 1.0);
                entries.emplace_back(n - 1, n - 1, -1.0);
                break;
        }
        Eigen::SparseMatrix<double> a(n, n);
        a.setFromTriplets(entries.begin(), entries.end());
        Eigen::SparseLU<Eigen::SparseMatrix<double>> lu;
        lu.compute(a);
        if (lu.info() != Eigen::Success) throw RuntimeException("cubicSpline: the spline system is singular.");
        Eigen::VectorXd sol = lu.solve(rhs);
        for (int i = 0; i < n; ++i) s[i] = sol(i);
    }
    VectorSP c = Util::createMatrix(DT_DOUBLE, n - 1, 4, n - 1);
    double* cd = static_cast<double*>(c->getDataArray());
    for (int i = 0; i + 1 < n; ++i) {
        const double t = (s[i] + s[i + 1] - 2 * m[i]) / h[i];
        double* col = cd + 4 * static_cast<size_t>(i);
        col[0] = t / h[i];
        col[1] = (m[i] - s[i]) / h[i] - t;
        col[2] = s[i];
        col[3] = y[i];
    }
    double* xo;
    VectorSP xs = doubleVector(n, xo);
    std::copy(x.begin(), x.end(), xo);
    DictionarySP model = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    model->set(new String("x"), xs);
    model->set(new String("c"), c);
    model->set(new String("bcType"), new String(boundaryName(bc)));
    return model;
}

// cubicSplinePredict(model, X): the model of cubicSpline at X, extrapolating
// the end pieces (periodic splines wrap), as calling scipy's CubicSpline.
ConstantSP cubicSplinePredictBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "cubicSplinePredict";
    const ConstantSP& model = args[0];
    if (model->getForm() != DF_DICTIONARY)
        throw RuntimeException("cubicSplinePredict: the model must be a dictionary given by cubicSpline.");
    ConstantSP xs = model->getMember(new String("x"));
    ConstantSP cs = model->getMember(new String("c"));
    ConstantSP bs = model->getMember(new String("bcType"));
    if (!xs || !cs || !bs || !xs->isVector() || !cs->isMatrix() || cs->getType() != DT_DOUBLE || cs->rows() != 4 ||
        cs->columns() + 1 != xs->size() || bs->getType() != DT_STRING)
        throw RuntimeException("cubicSplinePredict: the model must be a dictionary given by cubicSpline.");
    Doubles knots(xs, fn, "model's x");
    const Boundary bc = boundaryOf(bs->getString(), fn);
    const INDEX pieces = cs->columns();
    std::vector<double> c(static_cast<size_t>(4 * pieces));
    if (!static_cast<Vector*>(cs.get())->getDouble(0, 4 * pieces, c.data()))
        throw RuntimeException("cubicSplinePredict: the model's coefficients cannot be read.");
    const double* k = knots.data();
    const double lo = k[0], hi = k[pieces], period = hi - lo;
    Doubles x(args[1], fn, "X");
    double* out;
    VectorSP result = doubleVector(x.size(), out);
    const BlockChecks checks;
    for (INDEX i = 0; i < x.size(); ++i) {
        if (i % INTERRUPT_BLOCK == 0) checks.check();
        double v = x[i];
        if (v == NULL_DOUBLE) {
            out[i] = NULL_DOUBLE;
            continue;
        }
        if (bc == Boundary::Periodic && (v < lo || v > hi)) v = lo + std::fmod(std::fmod(v - lo, period) + period, period);
        INDEX j = static_cast<INDEX>(std::upper_bound(k, k + pieces + 1, v) - k) - 1;
        j = std::min<INDEX>(std::max<INDEX>(j, 0), pieces - 1);
        const double d = v - k[j];
        const double* p = c.data() + 4 * j;
        const double r = ((p[0] * d + p[1]) * d + p[2]) * d + p[3];
        out[i] = std::isfinite(r) ? r : NULL_DOUBLE;
    }
    if (args[1]->isScalar()) return new Double(out[0]);
    return result;
}

// spline(X, Y, newX, [bcType='not-a-knot']): the cubic spline through (X, Y)
// at newX, as scipy `CubicSpline(X, Y, bc_type)(newX)`.
ConstantSP splineBody(Heap* heap, std::vector<ConstantSP>& args) {
    std::vector<ConstantSP> fit{args[0], args[1]};
    if (args.size() > 3) fit.push_back(args[3]);
    std::vector<ConstantSP> at{cubicSplineBody(heap, fit), args[2]};
    return cubicSplinePredictBody(heap, at);
}

const BuiltinEntry entries[] = {
    {"spline", splineBody, 3, 4},                          // as scipy `CubicSpline(X, Y, bc_type)(newX)`
    {"cubicSpline", cubicSplineBody, 2, 3},                // as scipy `CubicSpline(X, Y, bc_type)`
    {"cubicSplinePredict", cubicSplinePredictBody, 2, 2},  // as scipy `CubicSpline(...)(X)`
};

const bool registeredInterpolateSpline = registerBuiltins(entries);

}  // namespace
}  // namespace lib
}  // namespace krv
