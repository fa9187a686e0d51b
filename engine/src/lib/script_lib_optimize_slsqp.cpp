// Sequential least-squares quadratic programming: fminSLSQP minimises an
// engine function under equality and inequality constraints and bounds with
// Kraft's SLSQP as NLopt implements it (the same algorithm as scipy's
// `fmin_slsqp`). Gradients are the caller's or forward differences.
#include <nlopt.h>

#include <algorithm>
#include <cmath>
#include <exception>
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
constexpr double INF = std::numeric_limits<double>::infinity();

// Constraints given either as one function returning a vector or as a tuple
// of functions each returning a number.
class Constraints {
public:
    // When the argument is absent nothing is set and size() stays 0. A tuple fixes the count from
    // its length, while a single function has to be called once to learn it; that call uses x0 as
    // given, before it is moved inside the bounds.
    Constraints(const std::vector<ConstantSP>& args, size_t at, Heap* heap, const Vec& x0, const char* fn,
                const char* what) {
        if (!given(args, at)) return;
        const ConstantSP& v = args[at];
        if (v->isVector() && v->getType() == DT_ANY) {
            for (INDEX i = 0; i < v->size(); ++i) parts_.emplace_back(new Objective(v->get(i), heap, fn, what));
            count_ = parts_.size();
        } else {
            whole_.reset(new Objective(v, heap, fn, what));
            count_ = values(whole_->raw(x0)).size();
        }
    }
    size_t size() const { return count_; }
    // Yields one value per constraint in a fixed order, and an empty vector when no constraint was
    // given.
    Vec operator()(const Vec& x) {
        if (whole_) return values(whole_->raw(x));
        Vec out(parts_.size());
        for (size_t i = 0; i < parts_.size(); ++i) {
            const double v = (*parts_[i])(x);
            // An inequality at +infinity would pass as satisfied, so it becomes NaN, which the
            // final check in fminSLSQPBody counts as an infinite violation.
            out[i] = std::isinf(v) && v > 0 ? std::nan("") : v;
        }
        return out;
    }

private:
    // Turns one function's result, a number or a numeric vector, into doubles with nulls as NaN.
    Vec values(const ConstantSP& r) {
        if (!r || !isNumeric(*r) || !(r->isScalar() || r->isVector()))
            throw RuntimeException("fminSLSQP: a constraint function must return numbers.");
        Vec out(static_cast<size_t>(r->size()));
        for (INDEX i = 0; i < r->size(); ++i) {
            const double v = r->isScalar() ? (r->isNull() ? NULL_DOUBLE : r->getDouble()) : r->getDouble(i);
            out[i] = v == NULL_DOUBLE ? std::nan("") : v;
        }
        // During the constructor's call count_ is still 0, so the first result sets the length.
        // Later results must match it, because constraint() reads exactly that many values.
        if (count_ && out.size() != count_)
            throw RuntimeException("fminSLSQP: a constraint function must return the same number of values each time.");
        return out;
    }
    // At most one of whole_ and parts_ is filled; operator() picks the form by testing whole_.
    std::unique_ptr<Objective> whole_;
    std::vector<std::unique_ptr<Objective>> parts_;
    size_t count_ = 0;
};

// The state NLopt hands back to the callbacks through its void pointer. It refers to objects it
// does not own, so they must outlive the nlopt_optimize call. A null grad selects forward
// differences.
struct Problem {
    Objective& f;
    Objective* grad;
    Constraints* eq;
    Constraints* ineq;
    double eps;
    // Counts objective() calls whose f value was obtained, leaving out the extra difference steps;
    // it is reported as nit.
    long long evaluations = 0;
    std::exception_ptr error;
    nlopt_opt opt = nullptr;
};

// No exception may unwind through NLopt's C frames, so it is stored in the Problem, the search is
// told to stop, and fminSLSQPBody rethrows it. The 0 returned then is never used as a result.
double objective(unsigned n, const double* x, double* g, void* data) {
    auto* p = static_cast<Problem*>(data);
    try {
        Vec v(x, x + n);
        const double fx = p->f(v);
        ++p->evaluations;
        if (g) {
            if (p->grad) {
                Vec gv = p->grad->vectorAt(v, n);
                std::copy(gv.begin(), gv.end(), g);
            } else {
                // One extra call of f per variable. The saved value is put back rather than eps
                // subtracted, which could leave a rounding error in v for the next variable.
                for (unsigned i = 0; i < n; ++i) {
                    const double keep = v[i];
                    v[i] = keep + p->eps;
                    g[i] = (p->f(v) - fx) / p->eps;
                    v[i] = keep;
                }
            }
        }
        return fx;
    } catch (...) {
        p->error = std::current_exception();
        nlopt_force_stop(p->opt);
        return 0;
    }
}

// NLopt's constraints read c(x) <= 0 (inequality) or c(x) = 0 (equality);
// ours read c(x) >= 0 and c(x) = 0, so inequalities change sign.
template <bool Inequality>
void constraint(unsigned m, double* result, unsigned n, const double* x, double* grad, void* data) {
    auto* p = static_cast<Problem*>(data);
    try {
        Constraints& c = Inequality ? *p->ineq : *p->eq;
        // With ours c(x) = x0 - 3 at x0 = 5, c is 2 and NLopt receives -2, which meets its c <= 0.
        // The gradient needs the same sign.
        const double sign = Inequality ? -1.0 : 1.0;
        Vec v(x, x + n);
        Vec cx = c(v);
        for (unsigned i = 0; i < m; ++i) result[i] = sign * cx[i];
        if (grad) {
            // Each pass shifts one variable and fills one column for all m constraints. The layout
            // is row by row: with n = 3, constraint 1 and variable 2 go to grad[5].
            for (unsigned j = 0; j < n; ++j) {
                const double keep = v[j];
                v[j] = keep + p->eps;
                Vec ce = c(v);
                for (unsigned i = 0; i < m; ++i) grad[i * n + j] = sign * (ce[i] - cx[i]) / p->eps;
                v[j] = keep;
            }
        }
    } catch (...) {
        p->error = std::current_exception();
        nlopt_force_stop(p->opt);
    }
}

// Frees the optimiser on every way out, including the rethrown callback errors; nlopt_destroy
// accepts null, so a failed create is fine too.
struct OptGuard {
    nlopt_opt opt;
    ~OptGuard() { nlopt_destroy(opt); }
};

// fminSLSQP(f, x0, [eqcons], [ieqcons], [bounds], [fprime], [maxEval=1000],
// [acc=1e-6], [epsilon=1.49e-8]): the minimum of f with eqcons(x) = 0,
// ieqcons(x) >= 0 and inside bounds (a tuple of (low, high) pairs, null for
// no bound), as scipy `fmin_slsqp(f, x0, f_eqcons, f_ieqcons, bounds,
// fprime, iter, acc, epsilon)`; a constraint is one function returning a
// vector or a tuple of functions returning a number each; maxEval bounds the
// search's evaluations of f (finite differences not counted). A point that
// cannot meet the constraints is reported with status 2.
ConstantSP fminSLSQPBody(Heap* heap, std::vector<ConstantSP>& args) {
    const char* fn = "fminSLSQP";
    Objective f(args[0], heap, fn);
    Vec x = startingPoint(args[1], fn);
    const size_t n = x.size();
    Constraints eq(args, 2, heap, x, fn, "eqcons");
    Constraints ineq(args, 3, heap, x, fn, "ieqcons");
    // Variables start unbounded, and a null in a pair leaves its side so: (null, 5) gives -INF and
    // 5.
    Vec lo(n, -INF), hi(n, INF);
    if (given(args, 4)) {
        const ConstantSP& b = args[4];
        if (!b->isVector() || b->getType() != DT_ANY || static_cast<size_t>(b->size()) != n)
            throw RuntimeException("fminSLSQP: bounds must be a tuple of one (low, high) pair per variable.");
        for (size_t j = 0; j < n; ++j) {
            ConstantSP pair = b->get(static_cast<INDEX>(j));
            if (!(pair->isVector() || pair->isPair()) || pair->size() != 2)
                throw RuntimeException("fminSLSQP: bounds must be a tuple of one (low, high) pair per variable.");
            for (INDEX e = 0; e < 2; ++e) {
                ConstantSP v = pair->get(e);
                if (v->isNull()) continue;
                if (!v->isScalar() || !isNumeric(*v)) throw RuntimeException("fminSLSQP: bounds must be numbers or null.");
                (e == 0 ? lo : hi)[j] = v->getDouble();
            }
        }
    }
    std::unique_ptr<Objective> grad;
    if (given(args, 5)) grad.reset(new Objective(args[5], heap, fn, "fprime"));
    const long long maxEval = optionalCount(args, 6, 1000, fn, "maxEval");
    const double acc = optionalPositive(args, 7, 1e-6, fn, "acc");
    const double eps = optionalPositive(args, 8, 1.4901161193847656e-08, fn, "epsilon");

    // Builds the result for every outcome; only status 0 sets the success flag.
    auto report = [&](const Vec& xs, double fx, long long nit, int status, const std::string& message) {
        return Result()
            .vector("x", xs)
            .number("fun", fx)
            .integer("nit", nit)
            .integer("nfev", f.calls())
            .integer("status", status)
            .flag("success", status == 0)
            .text("message", message)
            .done();
    };
    // Must come before the start is clamped, since clamping between crossed bounds would quietly
    // yield the upper one.
    for (size_t j = 0; j < n; ++j)
        if (lo[j] > hi[j])
            return report(Vec(n, std::nan("")), std::nan(""), 0, 2,
                          "The problem is infeasible: a lower bound is above its upper bound.");
    if (eq.size() > n)
        return report(Vec(n, std::nan("")), std::nan(""), 0, 2,
                      "The problem is infeasible: more equality constraints than variables.");
    // NLopt refuses a start outside the bounds. With bounds (0, 1), a start of 3 becomes 1 and -2
    // becomes 0.
    for (size_t j = 0; j < n; ++j) x[j] = std::min(hi[j], std::max(lo[j], x[j]));

    Problem pr{f, grad.get(), &eq, &ineq, eps, 0, nullptr, nullptr};
    OptGuard guard{nlopt_create(NLOPT_LD_SLSQP, static_cast<unsigned>(n))};
    if (!guard.opt) throw RuntimeException("fminSLSQP: out of memory.");
    // The callbacks stop the search through pr.opt, so it has to be set before nlopt_optimize
    // runs.
    pr.opt = guard.opt;
    nlopt_set_min_objective(guard.opt, objective, &pr);
    nlopt_set_lower_bounds(guard.opt, lo.data());
    nlopt_set_upper_bounds(guard.opt, hi.data());
    Vec eqTol(eq.size(), acc), ineqTol(ineq.size(), acc);
    if (eq.size())
        nlopt_add_equality_mconstraint(guard.opt, static_cast<unsigned>(eq.size()), constraint<false>, &pr, eqTol.data());
    if (ineq.size())
        nlopt_add_inequality_mconstraint(guard.opt, static_cast<unsigned>(ineq.size()), constraint<true>, &pr,
                                         ineqTol.data());
    nlopt_set_ftol_abs(guard.opt, acc);
    // NLopt takes an int here, so larger limits are cut to 2^30 before the cast.
    nlopt_set_maxeval(guard.opt, static_cast<int>(std::min<long long>(maxEval, 1 << 30)));
    // Ends the search once f falls to the lowest finite double or below, -infinity included.
    nlopt_set_stopval(guard.opt, -std::numeric_limits<double>::max());
    double fx = INF;
    const nlopt_result rc = nlopt_optimize(guard.opt, x.data(), &fx);
    // A callback's error takes precedence over rc, which would only say that the search was
    // stopped.
    if (pr.error) std::rethrow_exception(pr.error);
    // Evaluated again so that fun belongs to the x being returned.
    fx = f(x);
    // Only -infinity passes this test, as NaN and +infinity both fail fx < 0.
    if (!std::isfinite(fx) && fx < 0) return report(Vec(n, std::nan("")), -INF, pr.evaluations, 3, "The problem is unbounded.");
    // the point must meet the constraints within the accuracy asked for
    double violation = 0;
    for (double v : eq(x)) violation = std::max(violation, std::isnan(v) ? INF : std::fabs(v));
    // Only negative values violate an inequality: -0.2 counts as 0.2, while 0.5 gives -0.5 and
    // changes nothing.
    for (double v : ineq(x)) violation = std::max(violation, std::isnan(v) ? INF : -v);
    double scale = 1;
    for (double v : x) scale = std::max(scale, std::fabs(v));
    // The tolerance grows with the largest |x|, taken as at least 1: for acc = 1e-6 and x = (3,
    // -200) it is 1e-6 * 200 * 10 = 0.002. This comes before the switch, so an unmet constraint
    // gives status 2 whatever rc says.
    if (violation > std::max(acc, 1e-8) * scale * 10)
        return report(x, fx, pr.evaluations, 2, "The constraints could not be met (the problem may be infeasible).");
    switch (rc) {
        case NLOPT_SUCCESS:
        case NLOPT_FTOL_REACHED:
        case NLOPT_XTOL_REACHED:
        case NLOPT_STOPVAL_REACHED:
            return report(x, fx, pr.evaluations, 0, "Optimization terminated successfully.");
        case NLOPT_MAXEVAL_REACHED:
        case NLOPT_MAXTIME_REACHED:
            return report(x, fx, pr.evaluations, 1, "The evaluation limit was reached.");
        // Counted as success because the point has already passed the constraint check above.
        case NLOPT_ROUNDOFF_LIMITED:
            return report(x, fx, pr.evaluations, 0, "Optimization terminated: rounding errors limit the accuracy.");
        default:
            return report(x, fx, pr.evaluations, 4, std::string("The search failed: ") + nlopt_result_to_string(rc) + ".");
    }
}

const BuiltinEntry entries[] = {
    {"fminSLSQP", fminSLSQPBody, 2, 9},  // as scipy `optimize.fmin_slsqp(f, x0, f_eqcons, f_ieqcons, bounds, fprime, iter, acc, epsilon)`
};

// Initialising this constant is what registers the function; the value itself is not read here.
const bool registeredOptimizeSlsqp = registerBuiltins(entries);

}  // namespace
}  // namespace optimize
}  // namespace lib
}  // namespace krv
