// Quadratic and conic programming: quadprog, osqp, qclp, socp and scs, all
// solved by the operator-splitting solver of script_lib_optimize_conic.cpp.
// Results are dictionaries shaped as scipy's OptimizeResult (x, fun, nit,
// status, success, message; status 0 solved, 1 iteration limit, 2
// infeasible, 3 unbounded, as `linprog`); an infeasible or unbounded
// problem is reported there, not raised.
#include <cmath>
#include <limits>

#include "krv/dictionary.h"
#include "lib/script_lib.h"
#include "lib/script_lib_linalg.h"
#include "lib/script_lib_optimize.h"
#include "lib/script_lib_optimize_conic.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace optimize {
namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;
constexpr double INF = std::numeric_limits<double>::infinity();
constexpr long long MAX_ITER = 200000;

[[noreturn]] void fail(const char* function, const std::string& message) {
    throw RuntimeException(std::string(function) + ": " + message);
}

VectorXd objectiveVector(const ConstantSP& v, const char* function, const char* what) {
    std::vector<double> c = startingPoint(v, function, what);
    return Eigen::Map<VectorXd>(c.data(), static_cast<Index>(c.size()));
}

MatrixXd squareArgument(const ConstantSP& v, Index n, const char* function, const char* what) {
    linalg::DenseMatrix dm(v, function, false, false, what);
    if (dm.rows() != n || dm.cols() != n)
        fail(function, std::string(what) + " must be a square matrix with one row per variable.");
    MatrixXd m = dm.map();
    requirePsd(m, function, what);
    return m;
}

// Collects box rows l <= a x <= u, then cone rows.
struct Builder {
    Index n;
    std::vector<VectorXd> rows;
    std::vector<double> lo, hi;
    void add(const MatrixXd& a, const VectorXd& l, const VectorXd& u) {
        for (Index i = 0; i < a.rows(); ++i) rows.emplace_back(a.row(i).transpose()), lo.push_back(l[i]), hi.push_back(u[i]);
    }
    void bounds(const VectorXd& lb, const VectorXd& ub) {
        for (Index j = 0; j < n; ++j)
            if (std::isfinite(lb[j]) || std::isfinite(ub[j])) {
                VectorXd e = VectorXd::Zero(n);
                e[j] = 1;
                rows.push_back(e), lo.push_back(lb[j]), hi.push_back(ub[j]);
            }
    }
    // Fills p's box part; `cone` rows (with offsets h) follow.
    void into(ConicProblem& p, const MatrixXd& cone = MatrixXd(), const VectorXd& h = VectorXd()) const {
        const Index mb = static_cast<Index>(rows.size()), mc = cone.rows();
        p.A.resize(mb + mc, n);
        p.l.resize(mb), p.u.resize(mb);
        for (Index i = 0; i < mb; ++i) p.A.row(i) = rows[i].transpose(), p.l[i] = lo[i], p.u[i] = hi[i];
        if (mc) p.A.bottomRows(mc) = cone;
        p.h = mc ? h : VectorXd();
    }
};

// A right side must come with its matrix.
void pairUp(const std::vector<ConstantSP>& args, size_t matrix, size_t side, const char* function, const char* names) {
    if (given(args, matrix) != given(args, side)) fail(function, names);
}

VectorXd sideArgument(const std::vector<ConstantSP>& args, size_t i, Index rows, const char* function, const char* what) {
    VectorXd v = valuesArgument(args, i, rows, 0, NULL_DOUBLE, function, what);
    for (Index k = 0; k < v.size(); ++k)
        if (v[k] == NULL_DOUBLE || std::isnan(v[k])) fail(function, std::string(what) + " must not hold nulls.");
    return v;
}

ConstantSP reportInfeasible(Index n, const char* message) {
    ConicSolution s;
    s.x = VectorXd::Constant(n, std::nan(""));
    s.y = VectorXd();
    s.status = INFEASIBLE;
    s.fun = INF;
    s.message = message;
    return conicResult(s, false);
}

// The linear rows shared by quadprog and qclp: A x <= b (args a, a+1),
// Aeq x = beq (a+2, a+3), lb <= x <= ub (a+4, a+5; null: no bound).
// False when a lower bound is above its upper bound.
bool linearRows(const std::vector<ConstantSP>& args, size_t a, Index n, const char* function, Builder& rows) {
    pairUp(args, a, a + 1, function, "A goes with b and Aeq with beq.");
    pairUp(args, a + 2, a + 3, function, "A goes with b and Aeq with beq.");
    MatrixXd ain = rowsArgument(args, a, n, function, "A"), aeq = rowsArgument(args, a + 2, n, function, "Aeq");
    VectorXd b = sideArgument(args, a + 1, ain.rows(), function, "b");
    VectorXd beq = sideArgument(args, a + 3, aeq.rows(), function, "beq");
    VectorXd lb = valuesArgument(args, a + 4, n, -INF, -INF, function, "lb");
    VectorXd ub = valuesArgument(args, a + 5, n, INF, INF, function, "ub");
    rows.add(ain, VectorXd::Constant(ain.rows(), -INF), b);
    rows.add(aeq, beq, beq);
    for (Index j = 0; j < n; ++j)
        if (lb[j] > ub[j]) return false;
    rows.bounds(lb, ub);
    return true;
}

// quadprog(H, f, [A], [b], [Aeq], [beq], [lb], [ub]): the minimum of
// 0.5 x'Hx + f'x under A x <= b, Aeq x = beq and lb <= x <= ub (null or
// left out: no bound), as MATLAB `quadprog` for a positive semidefinite H.
ConstantSP quadprogBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "quadprog";
    ConicProblem p;
    p.q = objectiveVector(args[1], fn, "f");
    const Index n = p.q.size();
    p.P = squareArgument(args[0], n, fn, "H");
    Builder rows{n, {}, {}, {}};
    if (!linearRows(args, 2, n, fn, rows))
        return reportInfeasible(n, "The problem is infeasible: a lower bound is above its upper bound.");
    rows.into(p);
    return conicResult(solveConic(p, MAX_ITER, 1e-7, true), false);
}

// osqp(P, q, [A], [l], [u], [maxIter=200000], [eps=1e-7]): the minimum of
// 0.5 x'Px + q'x under l <= A x <= u (null elements: no bound), as the
// OSQP solver's `setup(P, q, A, l, u)` and `solve()`; P may be null for a
// linear objective. The result also holds the row multipliers `y`.
ConstantSP osqpBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "osqp";
    ConicProblem p;
    p.q = objectiveVector(args[1], fn, "q");
    const Index n = p.q.size();
    if (given(args, 0)) p.P = squareArgument(args[0], n, fn, "P");
    if (!given(args, 2) && (given(args, 3) || given(args, 4))) fail(fn, "l and u need A.");
    p.A = rowsArgument(args, 2, n, fn, "A");
    const Index m = p.A.rows();
    p.l = valuesArgument(args, 3, m, -INF, -INF, fn, "l");
    p.u = valuesArgument(args, 4, m, INF, INF, fn, "u");
    const long long maxIter = optionalCount(args, 5, MAX_ITER, fn, "maxIter");
    const double eps = optionalPositive(args, 6, 1e-7, fn, "eps");
    for (Index i = 0; i < m; ++i)
        if (p.l[i] > p.u[i]) {
            ConicSolution s;
            s.x = VectorXd::Constant(n, std::nan(""));
            s.y = VectorXd::Constant(m, std::nan(""));
            s.status = INFEASIBLE;
            s.fun = INF;
            s.message = "The problem is infeasible: a lower bound is above its upper bound.";
            return conicResult(s, true);
        }
    return conicResult(solveConic(p, maxIter, eps, true), true);
}

// The second-order cone rows (t, F x) with |F x| <= t of x'Vx <= k, where
// V = F'F.
void quadraticConstraint(const MatrixXd& v, double k, Index n, MatrixXd& cone, VectorXd& h) {
    Eigen::SelfAdjointEigenSolver<MatrixXd> es(0.5 * (v + v.transpose()));
    const VectorXd& lambda = es.eigenvalues();
    const double top = std::max(0.0, lambda.size() ? lambda.maxCoeff() : 0.0);
    std::vector<Index> keep;
    for (Index i = 0; i < lambda.size(); ++i)
        if (lambda[i] > 1e-14 * top) keep.push_back(i);
    const Index r = static_cast<Index>(keep.size());
    cone = MatrixXd::Zero(r + 1, n);
    h = VectorXd::Zero(r + 1);
    h[0] = std::sqrt(k);
    for (Index j = 0; j < r; ++j) cone.row(j + 1) = -std::sqrt(lambda[keep[j]]) * es.eigenvectors().col(keep[j]).transpose();
}

// qclp(r, V, k, [A], [b], [Aeq], [beq], [lb], [ub]): the minimum of r'x
// under the quadratic constraint x'Vx <= k (V positive semidefinite) and
// the linear constraints of quadprog; solved as a second-order cone
// program (|F x| <= sqrt(k) with V = F'F).
ConstantSP qclpBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "qclp";
    ConicProblem p;
    p.q = objectiveVector(args[0], fn, "r");
    const Index n = p.q.size();
    MatrixXd v = squareArgument(args[1], n, fn, "V");
    if (!args[2]->isScalar() || !isNumeric(*args[2]) || args[2]->isNull() || !std::isfinite(args[2]->getDouble()))
        fail(fn, "k must be a finite number.");
    const double k = args[2]->getDouble();
    Builder rows{n, {}, {}, {}};
    if (!linearRows(args, 3, n, fn, rows))
        return reportInfeasible(n, "The problem is infeasible: a lower bound is above its upper bound.");
    if (k < 0) return reportInfeasible(n, "The problem is infeasible: x'Vx <= k cannot hold for a negative k.");
    MatrixXd cone;
    VectorXd h;
    quadraticConstraint(v, k, n, cone, h);
    rows.into(p, cone, h);
    p.cones.push_back(static_cast<int>(cone.rows()));
    return conicResult(solveConic(p, MAX_ITER, 1e-9, false), false);
}

// The cone sizes: a vector of positive integers.
std::vector<int> coneSizes(const ConstantSP& v, const char* function, const char* what) {
    std::vector<int> sizes;
    if (!v || v->isNothing() || (v->isScalar() && v->isNull())) return sizes;
    if (v->getCategory() != INTEGRAL) fail(function, std::string(what) + " must be positive integers.");
    for (INDEX i = 0; i < v->size(); ++i) {
        const long long s = v->isScalar() ? v->getLong() : v->getLong(i);
        if (s < 1 || s > (1LL << 30) || s == NULL_LONG) fail(function, std::string(what) + " must be positive integers.");
        sizes.push_back(static_cast<int>(s));
    }
    return sizes;
}

// The rows of h - G x in {0}^z x R+^l x SOC(q1) x ... and the objective c:
// the common form of socp and scs.
ConstantSP coneProgram(const char* fn, const VectorXd& c, const MatrixXd& g, const VectorXd& h, Index zero, Index linear,
                       const std::vector<int>& cones, const MatrixXd& aeq, const VectorXd& beq, const MatrixXd* quad,
                       long long maxIter, double eps) {
    const Index n = c.size();
    Index total = zero + linear;
    for (int s : cones) total += s;
    if (total != g.rows()) fail(fn, "the cone sizes must add up to the rows of the constraint matrix.");
    ConicProblem p;
    p.q = c;
    if (quad) p.P = *quad;
    Builder rows{n, {}, {}, {}};
    rows.add(g.topRows(zero), h.head(zero), h.head(zero));
    rows.add(g.middleRows(zero, linear), VectorXd::Constant(linear, -INF), h.segment(zero, linear));
    rows.add(aeq, beq, beq);
    rows.into(p, g.bottomRows(total - zero - linear), h.tail(total - zero - linear));
    p.cones = cones;
    return conicResult(solveConic(p, maxIter, eps, cones.empty()), false);
}

// socp(f, G, h, [l], [q], [Aeq], [beq]): the minimum of f'x under
// h - G x in R+^l x SOC(q1) x SOC(q2) x ... and Aeq x = beq, as ECOS's
// `solve(c, G, h, dims={l, q}, A, b)` and cvxopt's `conelp`; without l and q
// every row of G is linear.
ConstantSP socpBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "socp";
    VectorXd c = objectiveVector(args[0], fn, "f");
    const Index n = c.size();
    MatrixXd g = rowsArgument(args, 1, n, fn, "G");
    if (!given(args, 1) || !given(args, 2)) fail(fn, "G and h must be given.");
    VectorXd h = sideArgument(args, 2, g.rows(), fn, "h");
    std::vector<int> cones = coneSizes(given(args, 4) ? args[4] : ConstantSP(), fn, "q");
    Index linear = g.rows();
    if (given(args, 3)) {
        if (!args[3]->isScalar() || args[3]->getCategory() != INTEGRAL || args[3]->getLong() < 0)
            fail(fn, "l must be a non-negative integer.");
        linear = args[3]->getLong();
    } else {
        for (int s : cones) linear -= s;
        if (linear < 0) fail(fn, "the cone sizes must add up to the rows of the constraint matrix.");
    }
    pairUp(args, 5, 6, fn, "Aeq goes with beq.");
    MatrixXd aeq = rowsArgument(args, 5, n, fn, "Aeq");
    VectorXd beq = sideArgument(args, 6, aeq.rows(), fn, "beq");
    return coneProgram(fn, c, g, h, 0, linear, cones, aeq, beq, nullptr, MAX_ITER, 1e-9);
}

// scs(c, A, b, cone, [P], [maxIter=200000], [eps=1e-9]): the minimum of
// 0.5 x'Px + c'x under b - A x in K, where the dictionary `cone` gives K's
// parts in row order as SCS does: "z" rows of the zero cone (equalities),
// "l" rows of the non-negative cone, "q" the sizes of second-order cones.
ConstantSP scsBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "scs";
    VectorXd c = objectiveVector(args[0], fn, "c");
    const Index n = c.size();
    if (!given(args, 1) || !given(args, 2)) fail(fn, "A and b must be given.");
    MatrixXd a = rowsArgument(args, 1, n, fn, "A");
    VectorXd b = sideArgument(args, 2, a.rows(), fn, "b");
    const ConstantSP& cone = args[3];
    if (!cone || !cone->isDictionary()) fail(fn, "cone must be a dictionary of \"z\", \"l\" and \"q\".");
    auto entry = [&](const char* key) -> ConstantSP {
        ConstantSP v = cone->get(ConstantSP(new String(key)));
        if (!v || v->isNothing() || (v->isScalar() && v->isNull())) return ConstantSP();
        return v;
    };
    auto count = [&](const char* key) -> Index {
        ConstantSP v = entry(key);
        if (!v) return 0;
        if (!v->isScalar() || v->getCategory() != INTEGRAL || v->getLong() < 0)
            fail(fn, std::string("cone[\"") + key + "\"] must be a non-negative integer.");
        return v->getLong();
    };
    const Index zero = count("z"), linear = count("l");
    std::vector<int> cones = coneSizes(entry("q"), fn, "cone[\"q\"]");
    MatrixXd quad;
    if (given(args, 4)) quad = squareArgument(args[4], n, fn, "P");
    const long long maxIter = optionalCount(args, 5, MAX_ITER, fn, "maxIter");
    const double eps = optionalPositive(args, 6, 1e-9, fn, "eps");
    return coneProgram(fn, c, a, b, zero, linear, cones, MatrixXd(0, n), VectorXd(), given(args, 4) ? &quad : nullptr,
                       maxIter, eps);
}

const BuiltinEntry entries[] = {
    {"quadprog", quadprogBody, 2, 8},  // as MATLAB `quadprog(H, f, A, b, Aeq, beq, lb, ub)`
    {"osqp", osqpBody, 2, 7},          // as OSQP `setup(P, q, A, l, u); solve()`
    {"qclp", qclpBody, 3, 9},          // min r'x under x'Vx <= k and linear constraints (as a cone program)
    {"socp", socpBody, 3, 7},          // as ECOS `solve(c, G, h, dims={l, q}, A, b)`
    {"scs", scsBody, 4, 7},            // as SCS `solve(data={P, A, b, c}, cone={z, l, q})`
};

const bool registeredOptimizeQuadratic = registerBuiltins(entries);

}  // namespace
}  // namespace optimize
}  // namespace lib
}  // namespace krv
