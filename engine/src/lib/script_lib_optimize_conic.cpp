// The operator-splitting solver of the quadratic and conic built-ins (see
// script_lib_optimize_conic.h). Each step solves one linear system with a
// cached Cholesky factor of P + sigma I + A' diag(rho) A, projects onto the
// constraint set and updates the multipliers; rho follows the ratio of the
// primal and dual residuals, and the factor is rebuilt only when rho moves by
// more than five times.
#include "lib/script_lib_optimize_conic.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "lib/script_lib.h"
#include "lib/script_lib_linalg.h"
#include "lib/script_lib_optimize.h"

namespace krv {
namespace lib {
namespace optimize {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

double normInf(const VectorXd& v) { return v.size() ? v.cwiseAbs().maxCoeff() : 0.0; }

// Projection onto the second-order cone {(t, w): |w| <= t}.
void projectSoc(double* v, int size) {
    double nw = 0;
    for (int i = 1; i < size; ++i) nw += v[i] * v[i];
    nw = std::sqrt(nw);
    const double t = v[0];
    if (nw <= t) return;
    if (nw <= -t) {
        std::fill(v, v + size, 0.0);
        return;
    }
    const double a = 0.5 * (t + nw);
    v[0] = a;
    for (int i = 1; i < size; ++i) v[i] *= a / nw;
}

// Distance of v from the second-order cone.
double socDistance(const double* v, int size) {
    VectorXd w(size);
    for (int i = 0; i < size; ++i) w[i] = v[i];
    projectSoc(w.data(), size);
    double d = 0;
    for (int i = 0; i < size; ++i) d += (v[i] - w[i]) * (v[i] - w[i]);
    return std::sqrt(d);
}

// The Cholesky factor of the step's system, made in panels (the run's
// interrupt checked between them): a problem of some thousands of
// variables takes seconds to factor.
struct CheckedLlt {
    MatrixXd factor;  // lower
    bool ok = false;

    // A system whose numbers overflow (a row of 1e155 squares to infinity)
    // has no usable factor either.
    void compute(MatrixXd k) {
        factor = std::move(k);
        ok = linalg::blockedCholesky(factor);
        for (Index j = 0; ok && j < factor.cols(); ++j) ok = factor.col(j).tail(factor.rows() - j).allFinite();
    }
    Eigen::ComputationInfo info() const { return ok ? Eigen::Success : Eigen::NumericalIssue; }
    VectorXd solve(const VectorXd& b) const {
        VectorXd x = factor.triangularView<Eigen::Lower>().solve(b);
        factor.triangularView<Eigen::Lower>().adjoint().solveInPlace(x);
        return x;
    }
};

struct Solver {
    const ConicProblem& pr;
    Index n, m, mb;
    MatrixXd P;
    VectorXd rho;
    CheckedLlt llt;
    double sigma = 1e-6, alpha = 1.6;
    double scaleA = 1, scaleB = 1, scaleP = 1, scaleQ = 1;

    explicit Solver(const ConicProblem& p) : pr(p), n(p.q.size()), m(p.A.rows()), mb(p.l.size()) {
        // halved before the sum, which would overflow past 9e307
        P = pr.P.size() ? MatrixXd(0.5 * pr.P + 0.5 * pr.P.transpose()) : MatrixXd::Zero(n, n);
        scaleA = std::max(1.0, m ? pr.A.cwiseAbs().maxCoeff() : 0.0);
        scaleP = std::max(1.0, n ? P.cwiseAbs().maxCoeff() : 0.0);
        scaleQ = std::max(1.0, normInf(pr.q));
        for (Index i = 0; i < mb; ++i) {
            if (std::isfinite(pr.l[i])) scaleB = std::max(scaleB, std::fabs(pr.l[i]));
            if (std::isfinite(pr.u[i])) scaleB = std::max(scaleB, std::fabs(pr.u[i]));
        }
        if (pr.h.size()) scaleB = std::max(scaleB, normInf(pr.h));
    }

    // Takes r as the step's penalty and factors its system; false, leaving
    // the penalty and the factor as they were, when that cannot be factored.
    bool setRho(double r) {
        VectorXd next(m);
        for (Index i = 0; i < m; ++i) {
            if (i >= mb) next[i] = r;
            else if (pr.l[i] == pr.u[i]) next[i] = 1e3 * r;
            else if (!std::isfinite(pr.l[i]) && !std::isfinite(pr.u[i])) next[i] = 1e-6;
            else next[i] = r;
        }
        MatrixXd k = P;
        k.diagonal().array() += sigma;
        if (m) {
            const MatrixXd weighted = next.asDiagonal() * pr.A;
            linalg::tiledProduct(pr.A.transpose(), weighted, k, 1.0, true);
        }
        CheckedLlt factored;
        factored.compute(std::move(k));
        if (factored.info() != Eigen::Success) return false;
        rho.swap(next);
        llt = std::move(factored);
        return true;
    }

    // Projection onto {l <= z <= u} x (h - K).
    void project(VectorXd& v) const {
        for (Index i = 0; i < mb; ++i) v[i] = std::min(pr.u[i], std::max(pr.l[i], v[i]));
        Index at = mb;
        for (int size : pr.cones) {
            for (int j = 0; j < size; ++j) v[at + j] = pr.h[at - mb + j] - v[at + j];
            projectSoc(v.data() + at, size);
            for (int j = 0; j < size; ++j) v[at + j] = pr.h[at - mb + j] - v[at + j];
            at += size;
        }
    }

    // y (scaled to a largest element of 1) proves the constraints cannot
    // hold together: A'y = 0 while y's support value on the set is negative.
    bool provesInfeasible(const VectorXd& dy) const {
        const double size = normInf(dy);
        if (!(size > 1e-12) || !std::isfinite(size)) return false;
        const VectorXd d = dy / size;
        if (normInf(pr.A.transpose() * d) > 1e-9 * scaleA) return false;
        double support = 0;
        for (Index i = 0; i < mb; ++i) {
            if (d[i] > 1e-9) {
                if (!std::isfinite(pr.u[i])) return false;
                support += pr.u[i] * d[i];
            } else if (d[i] < -1e-9) {
                if (!std::isfinite(pr.l[i])) return false;
                support += pr.l[i] * d[i];
            }
        }
        Index at = mb;
        for (int size : pr.cones) {
            if (socDistance(d.data() + at, size) > 1e-9) return false;
            for (int j = 0; j < size; ++j) support += pr.h[at - mb + j] * d[at + j];
            at += size;
        }
        return support < -1e-6 * scaleB;
    }

    // x (scaled to a largest element of 1) is a direction along which the
    // objective falls without end while every constraint keeps holding.
    bool provesUnbounded(const VectorXd& dx) const {
        const double size = normInf(dx);
        if (!(size > 1e-12) || !std::isfinite(size)) return false;
        const VectorXd d = dx / size;
        if (pr.q.dot(d) > -1e-6 * scaleQ) return false;
        if (normInf(P * d) > 1e-9 * scaleP) return false;
        const VectorXd ad = pr.A * d;
        const double tol = 1e-9 * scaleA;
        for (Index i = 0; i < mb; ++i) {
            if (std::isfinite(pr.u[i]) && ad[i] > tol) return false;
            if (std::isfinite(pr.l[i]) && ad[i] < -tol) return false;
        }
        Index at = mb;
        for (int size : pr.cones) {
            VectorXd w = -ad.segment(at, size);
            if (socDistance(w.data(), size) > tol) return false;
            at += size;
        }
        return true;
    }

    struct Residuals {
        double prim, dual, primTol, dualTol;
    };
    Residuals residuals(const VectorXd& x, const VectorXd& z, const VectorXd& y, double eps) const {
        const VectorXd ax = pr.A * x, px = P * x, aty = pr.A.transpose() * y;
        Residuals r;
        r.prim = m ? normInf(ax - z) : 0.0;
        r.dual = normInf(px + pr.q + aty);
        r.primTol = eps + eps * std::max(normInf(ax), normInf(z));
        r.dualTol = eps + eps * std::max({normInf(px), normInf(aty), normInf(pr.q)});
        return r;
    }

    // Solves the KKT system of the constraints guessed active at (z, y);
    // true when the polished point is at least as good as the iterate, or,
    // when `strict`, when it meets the optimality conditions to 1e-10
    // relative (then it is the optimum: the problem is convex).
    bool polishBox(VectorXd& x, VectorXd& z, VectorXd& y, double eps, bool strict) const {
        std::vector<Index> active;
        VectorXd target(mb);
        for (Index i = 0; i < mb; ++i) {
            if (pr.l[i] == pr.u[i] || z[i] - pr.l[i] < -y[i]) active.push_back(i), target[i] = pr.l[i];
            else if (pr.u[i] - z[i] < y[i]) active.push_back(i), target[i] = pr.u[i];
        }
        const Index k = static_cast<Index>(active.size());
        MatrixXd kkt = MatrixXd::Zero(n + k, n + k);
        kkt.topLeftCorner(n, n) = P;
        VectorXd rhs(n + k);
        rhs.head(n) = -pr.q;
        for (Index j = 0; j < k; ++j) {
            kkt.block(n + j, 0, 1, n) = pr.A.row(active[j]);
            kkt.block(0, n + j, n, 1) = pr.A.row(active[j]).transpose();
            rhs[n + j] = target[active[j]];
        }
        VectorXd sol;
        // Factored in panels (a stop checked between them): the system has
        // as many rows as variables and active constraints. Invertible as a
        // full-pivoting LU would rank it: no pivot within rounding of zero
        // against the largest.
        const linalg::CheckedLu exact(linalg::ConstMap(kkt.data(), n + k, n + k));
        const VectorXd pivots = exact.matrixLU().diagonal().cwiseAbs();
        const bool invertible = n + k == 0 || pivots.minCoeff() > std::numeric_limits<double>::epsilon() *
                                                                  static_cast<double>(n + k) * pivots.maxCoeff();
        if (invertible) {
            sol = exact.solve(rhs);
            for (int it = 0; it < 3; ++it) sol += exact.solve(rhs - kkt * sol);
        } else {
            // dependent active rows: a slightly regularised system, refined
            // against the exact one while that keeps helping
            MatrixXd reg = kkt;
            const double delta = 1e-10 * std::max(scaleA, scaleP);
            reg.diagonal().head(n).array() += delta;
            reg.diagonal().tail(k).array() -= delta;
            const linalg::CheckedLu lu(linalg::ConstMap(reg.data(), n + k, n + k));
            sol = lu.solve(rhs);
            double last = normInf(rhs - kkt * sol);
            for (int it = 0; it < 50 && last > 0; ++it) {
                VectorXd next = sol + lu.solve(rhs - kkt * sol);
                const double now = normInf(rhs - kkt * next);
                if (!(now < last)) break;
                sol.swap(next), last = now;
            }
        }
        if (!sol.allFinite()) return false;
        VectorXd px = sol.head(n), py = VectorXd::Zero(m);
        for (Index j = 0; j < k; ++j) {
            const Index i = active[j];
            py[i] = sol[n + j];
            const double tol = 1e-7 * std::max(1.0, normInf(sol.tail(k)));
            if (pr.l[i] != pr.u[i] && ((target[i] == pr.l[i] && py[i] > tol) || (target[i] == pr.u[i] && py[i] < -tol)))
                return false;
        }
        VectorXd pz = pr.A * px;
        project(pz);
        if (strict) {
            const Residuals after = residuals(px, pz, py, 1e-10);
            if (!(after.prim <= after.primTol && after.dual <= after.dualTol)) return false;
        } else {
            const Residuals before = residuals(x, z, y, eps), after = residuals(px, pz, py, eps);
            const double floor = 1e-9 * std::max(scaleA, scaleB);
            if (after.prim > std::max(before.prim, floor) ||
                after.dual > std::max(before.dual, 1e-9 * std::max(scaleP, scaleQ)))
                return false;
        }
        x = px, z = pz, y = py;
        return true;
    }

    ConicSolution run(long long maxIter, double eps, bool polish) {
        ConicSolution s;
        VectorXd x = VectorXd::Zero(n), z = VectorXd::Zero(m), y = VectorXd::Zero(m);
        double r0 = 0.1;
        // Ends a run that cannot go on: no point, nulls of the problem's shape.
        auto givenUp = [&](long long iterations, const char* message) {
            s.iterations = iterations;
            s.status = ITERATION_LIMIT;
            s.x = VectorXd::Constant(n, std::nan(""));
            s.y = VectorXd::Constant(m, std::nan(""));
            s.fun = std::nan("");
            s.message = message;
            return s;
        };
        if (!setRho(r0)) return givenUp(0, "The linear system of the problem could not be factored.");
        VectorXd rhs(n), xt(n), zt(m), zr(m), zn(m), yn(m), xn(n), w(m), dx(n), dy(m);
        long long k = 0;
        int status = ITERATION_LIMIT;
        const bool canPolish = polish && pr.cones.empty() && m;
        const BlockChecks checks;
        for (; k < maxIter; ++k) {
            checks.check();
            rhs = sigma * x - pr.q;
            if (m) {
                w = rho.cwiseProduct(z) - y;
                rhs.noalias() += pr.A.transpose() * w;
            }
            xt = llt.solve(rhs);
            zt.noalias() = pr.A * xt;
            xn = alpha * xt + (1 - alpha) * x;
            zr = alpha * zt + (1 - alpha) * z;
            zn = zr + y.cwiseQuotient(rho);
            project(zn);
            yn = y + rho.cwiseProduct(zr - zn);
            // the residuals and certificates are looked at every fifth step
            if (k % 5 != 4 && k + 1 != maxIter) {
                x.swap(xn), z.swap(zn), y.swap(yn);
                continue;
            }
            dx = xn - x, dy = yn - y;
            x.swap(xn), z.swap(zn), y.swap(yn);
            // Past the range of DOUBLE (a cost of 1e308 overflows the first
            // step) no later step comes back: the run ends here.
            if (!x.allFinite() || !z.allFinite() || !y.allFinite())
                return givenUp(k + 1, "The iterates overflowed: the problem's numbers are too large for the solver.");
            const Residuals r = residuals(x, z, y, eps);
            // the multipliers settle on the active set long before the
            // splitting steps converge (slowly on linear programs): its KKT
            // system, solved now and then, ends the search at the optimum
            const bool near = r.prim <= 1e4 * r.primTol && r.dual <= 1e4 * r.dualTol;
            if (canPolish && ((k % 25 == 24 && near) || k % 250 == 249) && polishBox(x, z, y, eps, true)) {
                status = SOLVED;
                s.polished = true;
                ++k;
                break;
            }
            if (r.prim <= r.primTol && r.dual <= r.dualTol) {
                status = SOLVED;
                ++k;
                break;
            }
            if (k >= 10 && provesInfeasible(dy)) {
                status = INFEASIBLE;
                ++k;
                break;
            }
            if (k >= 10 && provesUnbounded(dx)) {
                status = UNBOUNDED;
                ++k;
                break;
            }
            if (k % 25 == 24 && m) {
                const VectorXd ax = pr.A * x, px = P * x, aty = pr.A.transpose() * y;
                const double p = r.prim / (std::max(normInf(ax), normInf(z)) + 1e-30);
                const double d = r.dual / (std::max({normInf(px), normInf(aty), normInf(pr.q)}) + 1e-30);
                double r1 = std::min(1e6, std::max(1e-6, r0 * std::sqrt(p / (d + 1e-30))));
                // a penalty whose system cannot be factored is not taken
                if (std::isfinite(r1) && (r1 > 5 * r0 || r1 < 0.2 * r0) && setRho(r1)) r0 = r1;
            }
        }
        s.iterations = k;
        s.status = status;
        if (status == SOLVED && canPolish && !s.polished) s.polished = polishBox(x, z, y, eps, false);
        if (status == INFEASIBLE || status == UNBOUNDED) {
            s.x = VectorXd::Constant(n, std::nan(""));
            s.y = VectorXd::Constant(m, std::nan(""));
            s.fun = status == UNBOUNDED ? -INF : INF;
            s.message = status == UNBOUNDED ? "The problem is unbounded." : "The problem is infeasible.";
            return s;
        }
        s.x = x;
        s.y = y;
        s.fun = 0.5 * x.dot(P * x) + pr.q.dot(x);
        s.message = status == SOLVED ? "Optimization terminated successfully." : "The iteration limit was reached.";
        return s;
    }
};

}  // namespace

ConicSolution solveConic(const ConicProblem& p, long long maxIter, double eps, bool polish) {
    Solver solver(p);
    return solver.run(maxIter, eps, polish);
}

void requirePsd(const MatrixXd& m, const char* function, const char* what) {
    if (m.size() == 0) return;
    if (!m.allFinite()) throw RuntimeException(std::string(function) + ": " + what + " must hold finite numbers.");
    const MatrixXd s = 0.5 * m + 0.5 * m.transpose();  // halved first: the sum may overflow
    const double scale = std::max(1e-300, s.cwiseAbs().maxCoeff());
    // No eigenvalue below -1e-10 scale n: the matrix shifted up by that much
    // has a Cholesky factor (made in panels, a stop checked between them).
    MatrixXd shifted = s;
    shifted.diagonal().array() += 1e-10 * scale * static_cast<double>(s.rows());
    if (!linalg::blockedCholesky(shifted))
        throw RuntimeException(std::string(function) + ": " + what + " must be positive semidefinite.");
}

MatrixXd rowsArgument(const std::vector<ConstantSP>& args, size_t i, Index cols, const char* function, const char* what) {
    if (!given(args, i)) return MatrixXd(0, cols);
    const ConstantSP& v = args[i];
    if (!v->isMatrix() && (v->isVector() || v->isPair()) && isNumeric(*v) && v->getType() != DT_ANY) {
        Doubles d(v, function, what);
        if (d.size() != cols)
            throw RuntimeException(std::string(function) + ": " + what + " must have one column per variable.");
        MatrixXd row(1, cols);
        for (Index j = 0; j < cols; ++j) {
            if (d[j] == NULL_DOUBLE) throw RuntimeException(std::string(function) + ": " + what + " must not hold nulls.");
            row(0, j) = d[j];
        }
        return row;
    }
    linalg::DenseMatrix dm(v, function, false, false, what);
    if (dm.cols() != cols)
        throw RuntimeException(std::string(function) + ": " + what + " must have one column per variable.");
    return dm.map();
}

VectorXd valuesArgument(const std::vector<ConstantSP>& args, size_t i, Index n, double fallback, double nullAs,
                        const char* function, const char* what) {
    if (!given(args, i)) return VectorXd::Constant(n, fallback);
    Doubles d(args[i], function, what);
    VectorXd out(n);
    if (d.size() == 1 && args[i]->isScalar()) out.setConstant(d[0] == NULL_DOUBLE ? nullAs : d[0]);
    else if (d.size() == n)
        for (Index k = 0; k < n; ++k) out[k] = d[k] == NULL_DOUBLE ? nullAs : d[k];
    else
        throw RuntimeException(std::string(function) + ": " + what + " has the wrong length.");
    return out;
}

ConstantSP conicResult(const ConicSolution& s, bool withDuals) {
    auto std_ = [](const VectorXd& v) { return std::vector<double>(v.data(), v.data() + v.size()); };
    Result r;
    r.vector("x", std_(s.x)).number("fun", s.fun).integer("nit", s.iterations).integer("status", s.status)
        .flag("success", s.status == SOLVED).text("message", s.message);
    if (withDuals) r.vector("y", std_(s.y));
    return r.done();
}

}  // namespace optimize
}  // namespace lib
}  // namespace krv
