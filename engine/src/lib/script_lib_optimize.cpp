// Optimisation built-ins: scalar root finding (Brent), brute-force grid
// search, Nelder-Mead simplex and BFGS quasi-Newton minimisation of engine
// functions, partial applications and Python callables. Results are
// dictionaries shaped as scipy's OptimizeResult (x, fun, nit, nfev, status,
// success, message); a search that does not converge says so in status and
// message rather than failing.
#include "lib/script_lib_optimize.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "lib/script_lib.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace optimize {

// Gives script functions three numeric searches: bracketing root finding, simplex minimisation and
// an exhaustive grid scan. Each body wraps the user's function in an Objective, which builds the
// argument, calls the function, counts the call and turns the reply into a double, then reads its
// optional settings through the shared argument checks. The root finder uses the scalar path,
// where null becomes NaN and stops the search, while the two minimisers use the vector path, where
// null becomes +inf and merely loses comparisons. The minimisers pack their outcome into a Result
// dictionary; the root finder returns a bare number or throws.
Objective::Objective(const ConstantSP& f, Heap* heap, const char* function, const char* which)
    : heap_(heap), function_(function) {
    // The null test comes first, so a missing argument gets the same error as one of the wrong
    // type.
    auto* def = f && f->getType() == DT_FUNCTIONDEF && f->isScalar() ? dynamic_cast<FunctionDef*>(f.get()) : nullptr;
    if (!def) throw RuntimeException(std::string(function) + ": the " + which + " argument must be a function.");
    f_ = FunctionDefSP(def);
    args_.reserve(1);
}

// Each call builds a new vector, so the caller's x is never exposed to the script function. The
// counter rises before the call, so an evaluation that throws is still counted, and gradient calls
// made through vectorAt count too.
ConstantSP Objective::raw(const std::vector<double>& x) {
    double* out;
    VectorSP v = doubleVector(static_cast<INDEX>(x.size()), out);
    std::copy(x.begin(), x.end(), out);
    args_.assign(1, v);
    ++calls_;
    return f_->call(heap_, args_);
}

// Accepts a scalar or a one-element vector, since a function applied to a vector often answers
// with a vector. Null and NaN become +inf, which also keeps NaN out of the comparisons the
// minimisers sort and select by; -inf passes through unchanged.
static double numberOf(const ConstantSP& r, const char* function) {
    if (!r || !(r->isScalar() || (r->isVector() && r->size() == 1)) || !isNumeric(*r))
        throw RuntimeException(std::string(function) + ": the function must return a number.");
    const double v = r->isScalar() ? (r->isNull() ? NULL_DOUBLE : r->getDouble()) : r->getDouble(0);
    return v == NULL_DOUBLE || std::isnan(v) ? std::numeric_limits<double>::infinity() : v;
}

double Objective::operator()(const std::vector<double>& x) { return numberOf(raw(x), function_); }

// Unlike operator(), this passes a scalar and reports null as NaN instead of +inf. An infinity has
// a sign and could pass for one end of a bracket, whereas brentq can detect NaN and stop.
double Objective::at(double x) {
    args_.assign(1, ConstantSP(new Double(x)));
    ++calls_;
    ConstantSP r = f_->call(heap_, args_);
    if (!r || !(r->isScalar() || (r->isVector() && r->size() == 1)) || !isNumeric(*r))
        throw RuntimeException(std::string(function_) + ": the function must return a number.");
    const double v = r->isScalar() ? (r->isNull() ? NULL_DOUBLE : r->getDouble()) : r->getDouble(0);
    return v == NULL_DOUBLE ? std::nan("") : v;
}

// Null elements become NaN, not +inf as for objective values: an infinite slope would still carry
// a direction.
std::vector<double> Objective::vectorAt(const std::vector<double>& x, size_t n) {
    ConstantSP r = raw(x);
    Doubles d(r, function_, "gradient");
    if (static_cast<size_t>(d.size()) != n)
        throw RuntimeException(std::string(function_) + ": the gradient must have one element per variable.");
    std::vector<double> g(d.data(), d.data() + d.size());
    for (double& e : g)
        if (e == NULL_DOUBLE) e = std::nan("");
    return g;
}

std::vector<double> startingPoint(const ConstantSP& v, const char* function, const char* what) {
    Doubles d(v, function, what);
    if (d.size() == 0) throw RuntimeException(std::string(function) + ": " + what + " must not be empty.");
    std::vector<double> x(d.data(), d.data() + d.size());
    for (double e : x)
        if (e == NULL_DOUBLE) throw RuntimeException(std::string(function) + ": " + what + " must not hold nulls.");
    return x;
}

// Tells whether an optional argument was really supplied. Trailing arguments left out, empty
// pointers, nothing, void scalars and typed null scalars all count as absent, so callers can skip
// a middle setting by passing NULL. A vector counts as given even if its elements are null.
bool given(const std::vector<ConstantSP>& args, size_t i) {
    if (i >= args.size() || !args[i]) return false;
    const ConstantSP& v = args[i];
    return !(v->isNothing() || (v->isScalar() && v->getType() == DT_VOID) || (v->isScalar() && v->isNull()));
}

double optionalPositive(const std::vector<ConstantSP>& args, size_t i, double fallback, const char* function,
                        const char* what) {
    if (!given(args, i)) return fallback;
    const ConstantSP& v = args[i];
    // Written as !(value > 0) so that NaN, which fails every comparison, is rejected together with
    // zero and negatives.
    if (!v->isScalar() || !isNumeric(*v) || !(v->getDouble() > 0) || !std::isfinite(v->getDouble()))
        throw RuntimeException(std::string(function) + ": " + what + " must be a positive number.");
    return v->getDouble();
}

long long optionalCount(const std::vector<ConstantSP>& args, size_t i, long long fallback, const char* function,
                        const char* what) {
    if (!given(args, i)) return fallback;
    const ConstantSP& v = args[i];
    // The category test refuses a floating value such as 100.0 even though it is whole.
    if (!v->isScalar() || v->getCategory() != INTEGRAL || v->getLong() < 1)
        throw RuntimeException(std::string(function) + ": " + what + " must be a positive integer.");
    return v->getLong();
}

Result::Result() : dict_(Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr)) {}
Result& Result::number(const char* key, double v) {
    // Infinity and NaN are stored as a DOUBLE null, so a search that met only null or infinite
    // values reports a null fun.
    dict_->set(new String(key), new Double(std::isfinite(v) ? v : NULL_DOUBLE));
    return *this;
}
Result& Result::integer(const char* key, long long v) {
    dict_->set(new String(key), new Long(v));
    return *this;
}
Result& Result::flag(const char* key, bool v) {
    dict_->set(new String(key), new Bool(v ? 1 : 0));
    return *this;
}
Result& Result::text(const char* key, const std::string& v) {
    dict_->set(new String(key), new String(v));
    return *this;
}
Result& Result::vector(const char* key, const std::vector<double>& v) {
    double* out;
    VectorSP vec = doubleVector(static_cast<INDEX>(v.size()), out);
    for (size_t i = 0; i < v.size(); ++i) out[i] = std::isfinite(v[i]) ? v[i] : NULL_DOUBLE;
    dict_->set(new String(key), vec);
    return *this;
}

namespace {

// brentq(f, a, b, [xtol=2e-12], [rtol=4*eps], [maxIter=100]): a root of f in
// [a, b], where f(a) and f(b) differ in sign, by Brent's method, step for
// step as scipy `brentq`.
ConstantSP brentqBody(Heap* heap, std::vector<ConstantSP>& args) {
    const char* fn = "brentq";
    Objective f(args[0], heap, fn);
    for (int i = 1; i <= 2; ++i)
        if (!args[i]->isScalar() || !isNumeric(*args[i]) || args[i]->isNull() || !std::isfinite(args[i]->getDouble()))
            throw RuntimeException(std::string("brentq: ") + (i == 1 ? "a" : "b") + " must be a finite number.");
    const double xtol = optionalPositive(args, 3, 2e-12, fn, "xtol");
    // The fallback of 0 passed here is never used, because given() has already been tested; the
    // real default is the smallest tolerance the next check admits.
    const double rtol = given(args, 4) ? optionalPositive(args, 4, 0, fn, "rtol") : 4 * std::numeric_limits<double>::epsilon();
    if (rtol < 4 * std::numeric_limits<double>::epsilon())
        throw RuntimeException("brentq: rtol must be at least 4 times the machine epsilon.");
    const long long maxIter = optionalCount(args, 5, 100, fn, "maxIter");
    double xpre = args[1]->getDouble(), xcur = args[2]->getDouble();
    double xblk = 0, fblk = 0, spre = 0, scur = 0;
    double fpre = f.at(xpre), fcur = f.at(xcur);
    if (std::isnan(fpre) || std::isnan(fcur)) throw RuntimeException("brentq: the function is not a number at a or b.");
    // Exact roots at the ends return before the sign test. After this neither value is zero, so
    // signbit gives a true sign and -0.0 cannot mislead it.
    if (fpre == 0) return new Double(xpre);
    if (fcur == 0) return new Double(xcur);
    if (std::signbit(fpre) == std::signbit(fcur))
        throw RuntimeException("brentq: f(a) and f(b) must have different signs.");
    for (long long i = 0; i < maxIter; ++i) {
        // xcur is the current estimate, xpre the previous one and xblk the far end of the bracket.
        // When the last step crossed the root, the previous point becomes the far end and both
        // remembered step lengths restart at the full gap. The first pass always enters here,
        // which sets xblk and fblk before they are used.
        if (fpre != 0 && fcur != 0 && std::signbit(fpre) != std::signbit(fcur)) {
            xblk = xpre;
            fblk = fpre;
            spre = scur = xcur - xpre;
        }
        // Keeps the end with the smaller |f| in xcur, since that is the value returned. The swap
        // leaves xpre equal to xblk, so an interpolation that follows has two distinct points and
        // takes the secant form.
        if (std::fabs(fblk) < std::fabs(fcur)) {
            xpre = xcur, xcur = xblk, xblk = xpre;
            fpre = fcur, fcur = fblk, fblk = fpre;
        }
        const double delta = (xtol + rtol * std::fabs(xcur)) / 2;
        const double sbis = (xblk - xcur) / 2;
        // sbis is half the signed distance to the far end, so the search stops once half the
        // bracket is below delta, which is itself half the requested tolerance.
        if (fcur == 0 || std::fabs(sbis) < delta) return new Double(xcur);
        if (std::fabs(spre) > delta && std::fabs(fcur) < std::fabs(fpre)) {
            double stry;
            // For x*x - 2 on [0, 2], the first pass bisects to 1. The second has xpre = xblk = 2,
            // f = -1 and 2, and a secant step of 1/3, giving 1.3333.
            if (xpre == xblk) {
                stry = -fcur * (xcur - xpre) / (fcur - fpre);  // secant
            } else {
                const double dpre = (fpre - fcur) / (xpre - xcur);  // inverse quadratic
                const double dblk = (fblk - fcur) / (xblk - xcur);
                stry = -fcur * (fblk * dblk - fpre * dpre) / (dblk * dpre * (fblk - fpre));
            }
            // Interpolation is accepted only if twice its length is below both the earlier step
            // and three times the half-bracket less delta. In the example above 0.667 is below
            // min(1, 1.5), so it is taken; otherwise the step falls back to bisection, so slow
            // interpolation cannot stall the search.
            if (2 * std::fabs(stry) < std::min(std::fabs(spre), 3 * std::fabs(sbis) - delta)) {
                spre = scur;
                scur = stry;
            } else {
                spre = scur = sbis;
            }
        } else {
            spre = scur = sbis;
        }
        xpre = xcur;
        fpre = fcur;
        // Moves by at least delta, towards the far end. A smaller step could leave xcur
        // practically unchanged and waste evaluations.
        xcur += std::fabs(scur) > delta ? scur : (sbis > 0 ? delta : -delta);
        fcur = f.at(xcur);
        if (std::isnan(fcur)) throw RuntimeException("brentq: the function is not a number inside [a, b].");
    }
    // The result is a plain number with no status field, so running out of iterations has to be an
    // error.
    throw RuntimeException("brentq: failed to converge after " + std::to_string(maxIter) + " iterations.");
}

// fmin(f, x0, [xtol=1e-4], [ftol=1e-4], [maxIter=200*n], [maxFun=200*n]):
// the minimum of f by the Nelder-Mead simplex, step for step as scipy `fmin`.
ConstantSP fminBody(Heap* heap, std::vector<ConstantSP>& args) {
    const char* fn = "fmin";
    Objective f(args[0], heap, fn);
    std::vector<double> x0 = startingPoint(args[1], fn);
    const size_t n = x0.size();
    const double xtol = optionalPositive(args, 2, 1e-4, fn, "xtol");
    const double ftol = optionalPositive(args, 3, 1e-4, fn, "ftol");
    const long long maxIter = optionalCount(args, 4, 200 * static_cast<long long>(n), fn, "maxIter");
    const long long maxFun = optionalCount(args, 5, 200 * static_cast<long long>(n), fn, "maxFun");
    const double rho = 1, chi = 2, psi = 0.5, sigma = 0.5;
    std::vector<std::vector<double>> sim(n + 1, x0);
    // Each extra vertex shifts one coordinate by 5 percent, or by 0.00025 where it is zero, as
    // scaling zero would flatten the simplex. From (2, 0) the others are (2.1, 0) and (2,
    // 0.00025).
    for (size_t k = 0; k < n; ++k) sim[k + 1][k] = x0[k] != 0 ? 1.05 * x0[k] : 0.00025;
    std::vector<double> fsim(n + 1);
    for (size_t k = 0; k <= n; ++k) fsim[k] = f(sim[k]);
    std::vector<size_t> order(n + 1);
    // Restores the order the loop relies on: sim[0] is the best vertex and sim[n] the worst. Ties
    // keep their previous order, and order is a permutation, so each vertex is moved out just
    // once.
    auto sortSimplex = [&]() {
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return fsim[a] < fsim[b]; });
        std::vector<std::vector<double>> s2(n + 1);
        std::vector<double> f2(n + 1);
        for (size_t k = 0; k <= n; ++k) s2[k] = std::move(sim[order[k]]), f2[k] = fsim[order[k]];
        sim.swap(s2);
        fsim.swap(f2);
    };
    sortSimplex();
    // Counting starts at 1, so maxIter = 1 returns the best starting vertex without taking a step.
    long long iterations = 1;
    std::vector<double> xbar(n), xr(n), xe(n), xc(n);
    // Limits are tested only between steps, so a step that shrinks can carry nfev past maxFun.
    while (f.calls() < maxFun && iterations < maxIter) {
        double dx = 0, df = 0;
        for (size_t k = 1; k <= n; ++k) {
            for (size_t j = 0; j < n; ++j) dx = std::max(dx, std::fabs(sim[k][j] - sim[0][j]));
            df = std::max(df, std::fabs(fsim[0] - fsim[k]));
        }
        if (dx <= xtol && df <= ftol) break;
        // The centroid leaves out the worst vertex, which is then reflected through it. With one
        // variable and vertices 1 (best) and 3 (worst), the centroid is 1 and the reflection -1;
        // expansion would try -3, outside contraction 0 and inside contraction 2.
        for (size_t j = 0; j < n; ++j) {
            double s = 0;
            for (size_t k = 0; k < n; ++k) s += sim[k][j];
            xbar[j] = s / static_cast<double>(n);
            xr[j] = (1 + rho) * xbar[j] - rho * sim[n][j];
        }
        const double fxr = f(xr);
        bool shrink = false;
        if (fxr < fsim[0]) {
            for (size_t j = 0; j < n; ++j) xe[j] = (1 + rho * chi) * xbar[j] - rho * chi * sim[n][j];
            const double fxe = f(xe);
            if (fxe < fxr) sim[n] = xe, fsim[n] = fxe;
            else sim[n] = xr, fsim[n] = fxr;
        } else if (fxr < fsim[n - 1]) {
            sim[n] = xr, fsim[n] = fxr;
        } else if (fxr < fsim[n]) {
            for (size_t j = 0; j < n; ++j) xc[j] = (1 + psi * rho) * xbar[j] - psi * rho * sim[n][j];
            const double fxc = f(xc);
            if (fxc <= fxr) sim[n] = xc, fsim[n] = fxc;
            else shrink = true;
        } else {
            for (size_t j = 0; j < n; ++j) xc[j] = (1 - psi) * xbar[j] + psi * sim[n][j];
            const double fxcc = f(xc);
            if (fxcc < fsim[n]) sim[n] = xc, fsim[n] = fxcc;
            else shrink = true;
        }
        if (shrink) {
            // Every vertex but the best moves halfway to it and must be evaluated again, costing n
            // calls. The best keeps its value, so the minimum found so far is never lost.
            for (size_t k = 1; k <= n; ++k) {
                for (size_t j = 0; j < n; ++j) sim[k][j] = sim[0][j] + sigma * (sim[k][j] - sim[0][j]);
                fsim[k] = f(sim[k]);
            }
        }
        ++iterations;
        sortSimplex();
    }
    int status = 0;
    std::string message = "Optimization terminated successfully.";
    if (f.calls() >= maxFun) status = 1, message = "Maximum number of function evaluations has been exceeded.";
    else if (iterations >= maxIter) status = 2, message = "Maximum number of iterations has been exceeded.";
    return Result()
        .vector("x", sim[0])
        .number("fun", fsim[0])
        .integer("nit", iterations)
        .integer("nfev", f.calls())
        .integer("status", status)
        .flag("success", status == 0)
        .text("message", message)
        .done();
}

// brute(f, ranges, [Ns=20]): the grid point of least f, where each range is
// a pair (low, high) sampled at Ns evenly spaced points, as scipy
// `brute(f, ranges, Ns, finish=None)`.
ConstantSP bruteBody(Heap* heap, std::vector<ConstantSP>& args) {
    const char* fn = "brute";
    Objective f(args[0], heap, fn);
    const long long ns = optionalCount(args, 2, 20, fn, "Ns");
    const ConstantSP& ranges = args[1];
    std::vector<std::pair<double, double>> bounds;
    // Null bounds are refused, but low may exceed high: the grid then simply runs downwards.
    auto addRange = [&](const ConstantSP& r) {
        Doubles d(r, fn, "range");
        if (d.size() != 2 || d[0] == NULL_DOUBLE || d[1] == NULL_DOUBLE)
            throw RuntimeException("brute: each range must be a pair (low, high) of numbers.");
        bounds.emplace_back(d[0], d[1]);
    };
    // An ANY vector holds one range per variable; anything else is read as the single range of a
    // one-variable search.
    if (ranges->isVector() && ranges->getType() == DT_ANY) {
        for (INDEX i = 0; i < ranges->size(); ++i) addRange(ranges->get(i));
    } else {
        addRange(ranges);
    }
    if (bounds.empty()) throw RuntimeException("brute: ranges must not be empty.");
    const size_t n = bounds.size();
    // Computed as a double so that a huge grid cannot overflow an integer before the limit is
    // tested. With 20 points, six variables give 6.4e7 and pass, while seven give 1.28e9 and are
    // refused.
    double total = 1;
    for (size_t i = 0; i < n; ++i) total *= static_cast<double>(ns);
    if (total > 1e8) throw RuntimeException("brute: the grid has more than 100000000 points.");
    std::vector<long long> at(n, 0);
    std::vector<double> x(n), best;
    double bestF = std::numeric_limits<double>::infinity();
    // A single point sits at the low bound, which also avoids dividing by ns - 1 = 0. Five points
    // on (0, 1) give 0, 0.25, 0.5, 0.75 and 1.
    auto point = [&](size_t i, long long k) {
        return ns == 1 ? bounds[i].first
                       : bounds[i].first + (bounds[i].second - bounds[i].first) * static_cast<double>(k) /
                                               static_cast<double>(ns - 1);
    };
    for (long long c = 0; c < static_cast<long long>(total); ++c) {
        for (size_t i = 0; i < n; ++i) x[i] = point(i, at[i]);
        const double v = f(x);
        // The empty test records the first point even when its value is +inf, so x is always
        // filled. The strict comparison keeps the earliest of equal minima.
        if (best.empty() || v < bestF) bestF = v, best = x;
        // Advances the indices like an odometer, last variable fastest: with three points per
        // variable, (0, 2) is followed by (1, 0).
        for (size_t i = n; i-- > 0;) {
            if (++at[i] < ns) break;
            at[i] = 0;
        }
    }
    return Result().vector("x", best).number("fun", bestF).integer("nfev", f.calls()).done();
}

// The two numbers match the fewest and most arguments each body takes. The bodies index their
// required arguments without checking the count, so these must change together with them.
const BuiltinEntry entries[] = {
    {"brentq", brentqBody, 3, 6},  // as scipy `optimize.brentq(f, a, b, xtol, rtol, maxiter)`
    {"fmin", fminBody, 2, 6},      // as scipy `optimize.fmin(f, x0, xtol, ftol, maxiter, maxfun)`
    {"brute", bruteBody, 2, 3},    // as scipy `optimize.brute(f, ranges, Ns, finish=None)`
};

// Initialising this constant is what registers the table, as a side effect at static
// initialisation; nothing here reads its value.
const bool registeredOptimize = registerBuiltins(entries);

}  // namespace
}  // namespace optimize
}  // namespace lib
}  // namespace krv
