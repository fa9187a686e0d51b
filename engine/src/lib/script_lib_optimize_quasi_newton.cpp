// Quasi-Newton minimisation: fminBFGS, the BFGS update of an inverse Hessian
// with a line search meeting the strong Wolfe conditions, as scipy's
// `fmin_bfgs`. The gradient is the caller's function or forward differences.
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "lib/script_lib.h"
#include "lib/script_lib_optimize.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace optimize {
namespace {

using Vec = std::vector<double>;

double dot(const Vec& a, const Vec& b) {
    double s = 0;
    for (size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
    return s;
}

struct Problem {
    Objective& f;
    Objective* grad;
    double eps;
    long long gradCalls = 0;
    Vec gradient(const Vec& x, double fx) {
        ++gradCalls;
        if (grad) return grad->vectorAt(x, x.size());
        Vec g(x.size()), xe = x;
        for (size_t i = 0; i < x.size(); ++i) {
            xe[i] = x[i] + eps;
            g[i] = (f(xe) - fx) / eps;
            xe[i] = x[i];
        }
        return g;
    }
};

// Line search along p from x (value fx, slope d0 = g.p < 0) for a step
// meeting the strong Wolfe conditions (c1 = 1e-4, c2 = 0.9): bracketing
// then zooming by safeguarded cubic interpolation. Returns the step (0 when
// none was found) with the new point's value and gradient.
double wolfeSearch(Problem& pr, const Vec& x, const Vec& p, double fx, double d0, double a1, double& fNew, Vec& gNew) {
    const double c1 = 1e-4, c2 = 0.9;
    Vec xt(x.size());
    auto eval = [&](double a, double& fa, Vec& ga, double& da) {
        for (size_t i = 0; i < x.size(); ++i) xt[i] = x[i] + a * p[i];
        fa = pr.f(xt);
        ga = pr.gradient(xt, fa);
        da = dot(ga, p);
    };
    double aPrev = 0, fPrev = fx, dPrev = d0;
    double a = a1;
    auto zoom = [&](double lo, double flo, double dlo, double hi, double fhi, double dhi) -> double {
        for (int it = 0; it < 30; ++it) {
            // cubic interpolation between lo and hi, safeguarded to the inner 80%
            const double d1 = dlo + dhi - 3 * (flo - fhi) / (lo - hi);
            const double disc = d1 * d1 - dlo * dhi;
            double aj;
            if (disc >= 0 && hi != lo) {
                const double d2 = (hi > lo ? 1 : -1) * std::sqrt(disc);
                aj = hi - (hi - lo) * (dhi + d2 - d1) / (dhi - dlo + 2 * d2);
            } else {
                aj = 0.5 * (lo + hi);
            }
            const double left = std::min(lo, hi), right = std::max(lo, hi), w = right - left;
            if (!std::isfinite(aj) || aj < left + 0.1 * w || aj > right - 0.1 * w) aj = 0.5 * (lo + hi);
            double fj, dj;
            Vec gj;
            eval(aj, fj, gj, dj);
            if (fj > fx + c1 * aj * d0 || fj >= flo) {
                hi = aj, fhi = fj, dhi = dj;
            } else {
                if (std::fabs(dj) <= -c2 * d0) {
                    fNew = fj, gNew = gj;
                    return aj;
                }
                if (dj * (hi - lo) >= 0) hi = lo, fhi = flo, dhi = dlo;
                lo = aj, flo = fj, dlo = dj;
            }
            if (std::fabs(hi - lo) < 1e-16 * std::max(1.0, std::fabs(lo))) break;
        }
        return 0.0;
    };
    for (int it = 0; it < 30; ++it) {
        double fa, da;
        Vec ga;
        eval(a, fa, ga, da);
        if (fa > fx + c1 * a * d0 || (it > 0 && fa >= fPrev)) return zoom(aPrev, fPrev, dPrev, a, fa, da);
        if (std::fabs(da) <= -c2 * d0) {
            fNew = fa, gNew = ga;
            return a;
        }
        if (da >= 0) return zoom(a, fa, da, aPrev, fPrev, dPrev);
        aPrev = a, fPrev = fa, dPrev = da;
        a *= 2;
    }
    return 0.0;
}

double normOf(const Vec& g, double ord) {
    if (std::isinf(ord)) {
        double m = 0;
        for (double e : g) m = std::max(m, std::fabs(e));
        return m;
    }
    double s = 0;
    for (double e : g) s += std::pow(std::fabs(e), ord);
    return std::pow(s, 1.0 / ord);
}

// fminBFGS(f, x0, [fprime], [gtol=1e-5], [norm=inf], [epsilon=1.49e-8],
// [maxIter=200*n]): the minimum of f by BFGS, as scipy `fmin_bfgs`; stops
// when the gradient's norm is at most gtol.
ConstantSP fminBFGSBody(Heap* heap, std::vector<ConstantSP>& args) {
    const char* fn = "fminBFGS";
    Objective f(args[0], heap, fn);
    Vec x = startingPoint(args[1], fn);
    const size_t n = x.size();
    std::unique_ptr<Objective> grad;
    if (given(args, 2)) grad.reset(new Objective(args[2], heap, fn, "third"));
    const double gtol = optionalPositive(args, 3, 1e-5, fn, "gtol");
    double ord = std::numeric_limits<double>::infinity();
    if (given(args, 4)) {
        if (!args[4]->isScalar() || !isNumeric(*args[4]) || !(args[4]->getDouble() > 0))
            throw RuntimeException("fminBFGS: norm must be a positive number.");
        ord = args[4]->getDouble();
    }
    const double eps = optionalPositive(args, 5, 1.4901161193847656e-08, fn, "epsilon");
    const long long maxIter = optionalCount(args, 6, 200 * static_cast<long long>(n), fn, "maxIter");
    Problem pr{f, grad.get(), eps};
    double fx = f(x);
    Vec g = pr.gradient(x, fx);
    std::vector<Vec> h(n, Vec(n, 0.0));
    for (size_t i = 0; i < n; ++i) h[i][i] = 1.0;
    double fOld = fx + normOf(g, 2) / 2;  // first step guess as scipy's
    long long k = 0;
    int status = 0;
    std::string message = "Optimization terminated successfully.";
    Vec p(n), s(n), y(n), hy(n), gNew;
    double gnorm = normOf(g, ord);
    while (gnorm > gtol && k < maxIter) {
        for (size_t i = 0; i < n; ++i) {
            double v = 0;
            for (size_t j = 0; j < n; ++j) v -= h[i][j] * g[j];
            p[i] = v;
        }
        double d0 = dot(g, p);
        if (!(d0 < 0)) {  // not a descent direction: restart from steepest descent
            for (size_t i = 0; i < n; ++i) {
                std::fill(h[i].begin(), h[i].end(), 0.0);
                h[i][i] = 1.0;
                p[i] = -g[i];
            }
            d0 = dot(g, p);
        }
        double a1 = std::min(1.0, 1.01 * 2 * (fx - fOld) / d0);
        if (!(a1 > 0)) a1 = 1.0;
        double fNew = fx;
        const double alpha = wolfeSearch(pr, x, p, fx, d0, a1, fNew, gNew);
        if (alpha == 0.0) {
            status = 2;
            message = "Desired error not necessarily achieved due to precision loss.";
            break;
        }
        for (size_t i = 0; i < n; ++i) s[i] = alpha * p[i], x[i] += s[i], y[i] = gNew[i] - g[i];
        fOld = fx;
        fx = fNew;
        g = gNew;
        ++k;
        gnorm = normOf(g, ord);
        if (gnorm <= gtol) break;
        if (!std::isfinite(fx)) {
            status = 2;
            message = "Desired error not necessarily achieved due to precision loss.";
            break;
        }
        const double sy = dot(y, s);
        const double rho = sy != 0 ? 1.0 / sy : 1000.0;
        // H <- (I - rho s y') H (I - rho y s') + rho s s'
        for (size_t i = 0; i < n; ++i) {
            double v = 0;
            for (size_t j = 0; j < n; ++j) v += h[i][j] * y[j];
            hy[i] = v;
        }
        const double yhy = dot(y, hy);
        for (size_t i = 0; i < n; ++i)
            for (size_t j = 0; j < n; ++j)
                h[i][j] += -rho * (hy[i] * s[j] + s[i] * hy[j]) + (rho * rho * yhy + rho) * s[i] * s[j];
    }
    if (status == 0 && gnorm > gtol && k >= maxIter) {
        status = 1;
        message = "Maximum number of iterations has been exceeded.";
    }
    return Result()
        .vector("x", x)
        .number("fun", fx)
        .vector("jac", g)
        .integer("nit", k)
        .integer("nfev", f.calls())
        .integer("njev", pr.gradCalls)
        .integer("status", status)
        .flag("success", status == 0)
        .text("message", message)
        .done();
}

// fminLBFGSB(f, x0, [fprime], [bounds], [factr=1e7], [pgtol=1e-5],
// [epsilon=1e-8], [maxIter=15000]): the minimum of f inside the box of
// bounds (a tuple of (low, high) pairs, null for no bound) by projected
// quasi-Newton steps: BFGS directions over the variables not held at a
// bound, a backtracking search along the projection onto the box. Stops as
// scipy's `fmin_l_bfgs_b`: when the projected gradient's largest element is
// at most pgtol, or the relative reduction of f is at most factr * eps.
ConstantSP fminLBFGSBBody(Heap* heap, std::vector<ConstantSP>& args) {
    const char* fn = "fminLBFGSB";
    Objective f(args[0], heap, fn);
    Vec x = startingPoint(args[1], fn);
    const size_t n = x.size();
    std::unique_ptr<Objective> grad;
    if (given(args, 2)) grad.reset(new Objective(args[2], heap, fn, "third"));
    Vec lo(n, -std::numeric_limits<double>::infinity()), hi(n, std::numeric_limits<double>::infinity());
    if (given(args, 3)) {
        const ConstantSP& b = args[3];
        if (!b->isVector() || b->getType() != DT_ANY || static_cast<size_t>(b->size()) != n)
            throw RuntimeException("fminLBFGSB: bounds must be a tuple of one (low, high) pair per variable.");
        for (size_t j = 0; j < n; ++j) {
            ConstantSP pair = b->get(static_cast<INDEX>(j));
            if (!(pair->isVector() || pair->isPair()) || pair->size() != 2)
                throw RuntimeException("fminLBFGSB: bounds must be a tuple of one (low, high) pair per variable.");
            for (INDEX e = 0; e < 2; ++e) {
                ConstantSP v = pair->get(e);
                if (v->isNull()) continue;  // no bound on that side
                if (!v->isScalar() || !isNumeric(*v))
                    throw RuntimeException("fminLBFGSB: bounds must be numbers or null.");
                (e == 0 ? lo : hi)[j] = v->getDouble();
            }
            if (lo[j] > hi[j]) throw RuntimeException("fminLBFGSB: a lower bound is above its upper bound.");
        }
    }
    const double factr = optionalPositive(args, 4, 1e7, fn, "factr");
    const double pgtol = optionalPositive(args, 5, 1e-5, fn, "pgtol");
    const double eps = optionalPositive(args, 6, 1e-8, fn, "epsilon");
    const long long maxIter = optionalCount(args, 7, 15000, fn, "maxIter");
    auto project = [&](Vec& v) {
        for (size_t j = 0; j < n; ++j) v[j] = std::min(hi[j], std::max(lo[j], v[j]));
    };
    project(x);
    Problem pr{f, grad.get(), eps};
    double fx = f(x);
    Vec g = pr.gradient(x, fx);
    auto projectedGradient = [&]() {
        double m = 0;
        for (size_t j = 0; j < n; ++j) m = std::max(m, std::fabs(std::min(hi[j], std::max(lo[j], x[j] - g[j])) - x[j]));
        return m;
    };
    std::vector<Vec> h(n, Vec(n, 0.0));
    for (size_t i = 0; i < n; ++i) h[i][i] = 1.0;
    std::vector<char> held(n);
    Vec d(n), xn(n), s(n), y(n), hy(n);
    long long k = 0;
    int status = 0;
    std::string message = "CONVERGENCE: NORM OF PROJECTED GRADIENT <= PGTOL";
    const double ftol = factr * std::numeric_limits<double>::epsilon();
    while (projectedGradient() > pgtol) {
        if (k >= maxIter) {
            status = 1;
            message = "STOP: TOTAL NO. OF ITERATIONS REACHED LIMIT";
            break;
        }
        // variables held at a bound the gradient pushes against; a change of
        // that set starts the curvature estimate afresh
        bool changed = false;
        for (size_t j = 0; j < n; ++j) {
            const double room = 1e-10 * std::max(1.0, std::fabs(x[j]));
            const char now = (x[j] <= lo[j] + room && g[j] > 0) || (x[j] >= hi[j] - room && g[j] < 0);
            changed = changed || now != held[j];
            held[j] = now;
        }
        if (changed)
            for (size_t i = 0; i < n; ++i) {
                std::fill(h[i].begin(), h[i].end(), 0.0);
                h[i][i] = 1.0;
            }
        double slope = 0;
        for (size_t i = 0; i < n; ++i) {
            double v = 0;
            if (!held[i])
                for (size_t j = 0; j < n; ++j)
                    if (!held[j]) v -= h[i][j] * g[j];
            d[i] = v;
            slope += v * g[i];
        }
        if (!(slope < 0)) {  // not a descent direction: restart from the projected steepest descent
            for (size_t i = 0; i < n; ++i) {
                std::fill(h[i].begin(), h[i].end(), 0.0);
                h[i][i] = 1.0;
                d[i] = held[i] ? 0.0 : -g[i];
            }
        }
        double alpha = 1.0, fn2 = fx;
        bool moved = false;
        for (int it = 0; it < 60; ++it) {
            for (size_t j = 0; j < n; ++j) xn[j] = x[j] + alpha * d[j];
            project(xn);
            double decrease = 0;
            for (size_t j = 0; j < n; ++j) decrease += g[j] * (xn[j] - x[j]);
            fn2 = f(xn);
            if (fn2 <= fx + 1e-4 * decrease) {
                moved = true;
                break;
            }
            alpha *= 0.5;
        }
        if (!moved) {
            status = 2;
            message = "ABNORMAL_TERMINATION_IN_LNSRCH";
            break;
        }
        Vec gn = pr.gradient(xn, fn2);
        // curvature over the free variables only: held ones do not move
        for (size_t j = 0; j < n; ++j) s[j] = xn[j] - x[j], y[j] = held[j] ? 0.0 : gn[j] - g[j];
        const double fOld = fx;
        x = xn;
        fx = fn2;
        g = gn;
        ++k;
        if ((fOld - fx) / std::max(std::max(std::fabs(fOld), std::fabs(fx)), 1.0) <= ftol) {
            message = "CONVERGENCE: REL_REDUCTION_OF_F_<=_FACTR*EPSMCH";
            break;
        }
        const double sy = dot(s, y);
        if (sy > 1e-10 * std::sqrt(dot(s, s) * dot(y, y))) {
            const double rho = 1.0 / sy;
            for (size_t i = 0; i < n; ++i) {
                double v = 0;
                for (size_t j = 0; j < n; ++j) v += h[i][j] * y[j];
                hy[i] = v;
            }
            const double yhy = dot(y, hy);
            for (size_t i = 0; i < n; ++i)
                for (size_t j = 0; j < n; ++j)
                    h[i][j] += -rho * (hy[i] * s[j] + s[i] * hy[j]) + (rho * rho * yhy + rho) * s[i] * s[j];
        }
    }
    return Result()
        .vector("x", x)
        .number("fun", fx)
        .vector("jac", g)
        .integer("nit", k)
        .integer("nfev", f.calls())
        .integer("status", status)
        .flag("success", status == 0)
        .text("message", message)
        .done();
}

// fminNCG(f, x0, fprime, [fhess], [avextol=1e-5], [epsilon=1.49e-8],
// [maxIter=200*n]): the minimum of f by Newton-CG, as scipy `fmin_ncg`:
// each step solves H p = -g by conjugate gradients (truncated at negative
// curvature), H from fhess (an n x n matrix) or from differences of fprime,
// then a strong-Wolfe line search; stops when the step's summed magnitude is
// at most n * avextol.
ConstantSP fminNCGBody(Heap* heap, std::vector<ConstantSP>& args) {
    const char* fn = "fminNCG";
    Objective f(args[0], heap, fn);
    Vec x = startingPoint(args[1], fn);
    const size_t n = x.size();
    Objective grad(args[2], heap, fn, "third");
    std::unique_ptr<Objective> hess;
    if (given(args, 3)) hess.reset(new Objective(args[3], heap, fn, "fourth"));
    const double avextol = optionalPositive(args, 4, 1e-5, fn, "avextol");
    const double eps = optionalPositive(args, 5, 1.4901161193847656e-08, fn, "epsilon");
    const long long maxIter = optionalCount(args, 6, 200 * static_cast<long long>(n), fn, "maxIter");
    Problem pr{f, &grad, eps};
    double fx = f(x);
    Vec g = pr.gradient(x, fx);
    double fOld = fx + normOf(g, 2) / 2;
    const double xtol = static_cast<double>(n) * avextol;
    double updateSize = 2 * xtol;
    long long k = 0, hessCalls = 0;
    int status = 0;
    std::string message = "Optimization terminated successfully.";
    Vec p(n), r(n), dir(n), hd(n), xe(n), gNew;
    std::vector<Vec> h;
    while (updateSize > xtol) {
        if (k >= maxIter) {
            status = 1;
            message = "Maximum number of iterations has been exceeded.";
            break;
        }
        if (hess) {
            ConstantSP m = hess->raw(x);
            ++hessCalls;
            if (!m->isMatrix() || static_cast<size_t>(m->rows()) != n || static_cast<size_t>(m->columns()) != n ||
                !isNumeric(*m))
                throw RuntimeException("fminNCG: the Hessian must be an n x n numeric matrix.");
            Vec all(n * n);
            static_cast<Vector*>(m.get())->getDouble(0, static_cast<INDEX>(n * n), all.data());
            h.assign(n, Vec(n));
            for (size_t i = 0; i < n; ++i)
                for (size_t j = 0; j < n; ++j) h[i][j] = all[j * n + i];
        }
        auto product = [&](const Vec& v, Vec& out) {
            if (hess) {
                for (size_t i = 0; i < n; ++i) out[i] = dot(h[i], v);
                return;
            }
            for (size_t i = 0; i < n; ++i) xe[i] = x[i] + eps * v[i];
            Vec ge = pr.gradient(xe, 0);
            for (size_t i = 0; i < n; ++i) out[i] = (ge[i] - g[i]) / eps;
        };
        // conjugate gradients on H p = -g
        double gmag = 0;
        for (double e : g) gmag += std::fabs(e);
        const double eta = std::min(0.5, std::sqrt(gmag));
        const double termcond = eta * gmag;
        std::fill(p.begin(), p.end(), 0.0);
        for (size_t i = 0; i < n; ++i) r[i] = g[i], dir[i] = -g[i];
        double rr = dot(r, r);
        for (size_t it = 0; it < 20 * n; ++it) {
            double rmag = 0;
            for (double e : r) rmag += std::fabs(e);
            if (rmag <= termcond) break;
            product(dir, hd);
            const double curv = dot(dir, hd);
            if (curv <= 3 * std::numeric_limits<double>::epsilon()) {
                if (it == 0) p = dir;  // negative curvature at once: steepest descent
                break;
            }
            const double alpha = rr / curv;
            for (size_t i = 0; i < n; ++i) p[i] += alpha * dir[i], r[i] += alpha * hd[i];
            const double rr2 = dot(r, r);
            for (size_t i = 0; i < n; ++i) dir[i] = -r[i] + (rr2 / rr) * dir[i];
            rr = rr2;
        }
        double d0 = dot(g, p);
        if (!(d0 < 0)) {
            for (size_t i = 0; i < n; ++i) p[i] = -g[i];
            d0 = dot(g, p);
        }
        double a1 = std::min(1.0, 1.01 * 2 * (fx - fOld) / d0);
        if (!(a1 > 0)) a1 = 1.0;
        double fNew = fx;
        const double step = wolfeSearch(pr, x, p, fx, d0, a1, fNew, gNew);
        if (step == 0.0) {
            status = 2;
            message = "Warning: Desired error not necessarily achieved due to precision loss.";
            break;
        }
        updateSize = 0;
        for (size_t i = 0; i < n; ++i) updateSize += std::fabs(step * p[i]), x[i] += step * p[i];
        fOld = fx;
        fx = fNew;
        g = gNew;
        ++k;
    }
    return Result()
        .vector("x", x)
        .number("fun", fx)
        .vector("jac", g)
        .integer("nit", k)
        .integer("nfev", f.calls())
        .integer("njev", grad.calls())
        .integer("nhev", hessCalls)
        .integer("status", status)
        .flag("success", status == 0)
        .text("message", message)
        .done();
}

const BuiltinEntry entries[] = {
    {"fminNCG", fminNCGBody, 3, 7},  // as scipy `optimize.fmin_ncg(f, x0, fprime, fhess, avextol, epsilon, maxiter)`
    {"fminLBFGSB", fminLBFGSBBody, 2, 8},  // as scipy `optimize.fmin_l_bfgs_b(f, x0, fprime, bounds=..., factr, pgtol, epsilon, maxiter)`
    {"fminBFGS", fminBFGSBody, 2, 7},  // as scipy `optimize.fmin_bfgs(f, x0, fprime, gtol, norm, epsilon, maxiter)`
};

const bool registeredOptimizeQuasiNewton = registerBuiltins(entries);

}  // namespace
}  // namespace optimize
}  // namespace lib
}  // namespace krv
