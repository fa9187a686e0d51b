// Yield curves and options: Nelson-Siegel and Nelson-Siegel-Svensson fits
// (ns, nss) and their yields (nssPredict), and the price of a vanilla
// option (vanillaOption) by Black-Scholes-Merton or a Cox-Ross-Rubinstein
// binomial tree.
#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "krv/dictionary.h"
#include "krv/interrupt.h"
#include "lib/script_lib.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace {

// The Nelson-Siegel loadings at maturity t for decay lambda.
inline double slope(double t, double lambda) {
    const double x = t / lambda;
    // As x goes to 0 the quotient becomes 0/0, so below 1e-10 the first two terms of its series
    // stand in, and the loading runs smoothly up to 1. At x = 1 it is 1 - 0.368 = 0.632.
    return x < 1e-10 ? 1 - x / 2 : (1 - std::exp(-x)) / x;
}
// A hump: 0 at maturity 0, a single peak, then back towards 0 at long maturities. At t = lambda it
// is 0.632 - 0.368 = 0.264.
inline double curvature(double t, double lambda) { return slope(t, lambda) - std::exp(-t / lambda); }

// One candidate curve. The infinite sse makes a Fit that was never computed lose to a finite one;
// lambda2 stays 0 for the three-beta curve.
struct Fit {
    std::vector<double> beta;
    double lambda1 = 0, lambda2 = 0, sse = std::numeric_limits<double>::infinity();
};

// Betas by least squares for fixed decays; the sum of squared errors.
Fit fitBetas(const std::vector<double>& t, const std::vector<double>& y, double l1, double l2, bool svensson) {
    // A fit goes over every point, and a curve takes thousands of them.
    checkInterrupt();
    const size_t n = t.size(), k = svensson ? 4 : 3;
    Eigen::MatrixXd a(n, k);
    Eigen::VectorXd b(n);
    for (size_t i = 0; i < n; ++i) {
        a(i, 0) = 1;
        a(i, 1) = slope(t[i], l1);
        a(i, 2) = curvature(t[i], l1);
        // The second decay drives this column alone, so without svensson l2 is never read and
        // callers may pass 0 without dividing by it.
        if (svensson) a(i, 3) = curvature(t[i], l2);
        b(i) = y[i];
    }
    // Pivoted QR solves the least squares directly on the matrix, which loses less precision than
    // the normal equations when columns are nearly parallel, as they are for two close decays.
    Eigen::VectorXd beta = a.colPivHouseholderQr().solve(b);
    Fit f;
    f.beta.assign(beta.data(), beta.data() + k);
    f.lambda1 = l1;
    f.lambda2 = l2;
    f.sse = (a * beta - b).squaredNorm();
    return f;
}

// The best decays over a log grid, then refined by a Nelder-Mead search
// (the betas are linear given the decays).
Fit fitCurve(const std::vector<double>& t, const std::vector<double>& y, bool svensson) {
    // The search runs over logs, so each decay comes back through exp and is positive. The bounds
    // are in the unit of the maturities; the grid stays within them, but the refinement below may
    // step outside.
    const double lo = std::log(0.05), hi = std::log(30.0);
    const int grid = svensson ? 40 : 200;
    std::vector<Fit> starts;
    for (int i = 0; i < grid; ++i) {
        // Even steps in the log are equal ratios: ln(30 / 0.05) = 6.40, so 200 points lie about 3%
        // apart and 40 points about 18%.
        const double l1 = std::exp(lo + (hi - lo) * i / (grid - 1));
        for (int j = 0; j < (svensson ? grid : 1); ++j) {
            const double l2 = svensson ? std::exp(lo + (hi - lo) * j / (grid - 1)) : 0.0;
            // With equal decays the two curvature columns are the same and their betas cannot be
            // told apart, so the diagonal is left out: 1600 - 40 = 1560 fits. Both orders of a
            // pair are tried, since l1 also shapes the slope column.
            if (svensson && std::fabs(l1 - l2) < 1e-9) continue;
            starts.push_back(fitBetas(t, y, l1, l2, svensson));
        }
    }
    // The curve has several basins: refine the best few grid points and keep the best result.
    const size_t tries = std::min<size_t>(starts.size(), svensson ? 12 : 3);
    // Only the first `tries` entries end up sorted, which is all the loop reads; the front is then
    // the best grid point, the starting value of `overall`.
    std::partial_sort(starts.begin(), starts.begin() + static_cast<long>(tries), starts.end(),
                      [](const Fit& x, const Fit& z) { return x.sse < z.sse; });
    Fit overall = starts.front();
    for (size_t s = 0; s < tries; ++s) {
        Fit best = starts[s];
        // Nelder-Mead over the logs of the decays from the best grid point.
        const int dims = svensson ? 2 : 1;
        // One grid spacing, so the first simplex reaches from the grid point to its neighbour.
        const double step = (hi - lo) / (grid - 1);
        auto fitAt = [&](const double* p) {
            return fitBetas(t, y, std::exp(p[0]), svensson ? std::exp(p[1]) : 0.0, svensson);
        };
        // One vertex more than there are dimensions: two for ns, three for nss. A vertex holds two
        // coordinates in either case, and for ns the second stays 0 and is ignored by fitAt.
        std::vector<std::vector<double>> simplex(static_cast<size_t>(dims) + 1);
        std::vector<Fit> fits(simplex.size());
        for (size_t i = 0; i < simplex.size(); ++i) {
            simplex[i] = {std::log(best.lambda1), svensson ? std::log(best.lambda2) : 0.0};
            if (i > 0) simplex[i][i - 1] += step;
            fits[i] = fitAt(simplex[i].data());
        }
        for (int it = 0; it < 400; ++it) {
            std::vector<size_t> order(simplex.size());
            for (size_t i = 0; i < order.size(); ++i) order[i] = i;
            std::sort(order.begin(), order.end(), [&](size_t x, size_t z) { return fits[x].sse < fits[z].sse; });
            const size_t worst = order.back(), top = order.front();
            // Stops when the errors of the best and worst vertices agree to a relative 1e-15, but
            // not before 21 rounds are done, so that a chance tie between early vertices does not
            // end the search.
            if (std::fabs(fits[worst].sse - fits[top].sse) <= 1e-15 * (fits[top].sse + 1e-300) && it > 20) break;
            std::vector<double> centre(2, 0.0);
            for (size_t i : order) {
                if (i == worst) continue;
                // Leaving out the worst vertex leaves exactly `dims` of them, so dividing each by
                // dims gives their mean.
                for (int d = 0; d < dims; ++d) centre[d] += simplex[i][d] / dims;
            }
            // A point on the line through the centre and the worst vertex: f = -1 reflects, -2
            // expands, 0.5 contracts. With centre 1.0 and worst 1.4 these give 0.6, 0.2 and 1.2.
            auto along = [&](double f) {
                std::vector<double> q(2, 0.0);
                for (int d = 0; d < dims; ++d) q[d] = centre[d] + f * (simplex[worst][d] - centre[d]);
                return q;
            };
            std::vector<double> r = along(-1.0);
            Fit fr = fitAt(r.data());
            if (fr.sse < fits[top].sse) {
                std::vector<double> e = along(-2.0);
                Fit fe = fitAt(e.data());
                if (fe.sse < fr.sse) simplex[worst] = e, fits[worst] = fe;
                else simplex[worst] = r, fits[worst] = fr;
            } else if (fr.sse < fits[order[order.size() - 2]].sse) {
                // Better than the second worst but not the best: take the reflection as it is.
                // With two vertices the second worst is the best, already ruled out above, so only
                // the nss search gets here.
                simplex[worst] = r, fits[worst] = fr;
            } else {
                std::vector<double> c = along(0.5);
                Fit fc = fitAt(c.data());
                if (fc.sse < fits[worst].sse) {
                    simplex[worst] = c, fits[worst] = fc;
                } else {
                    // No point on the line helped, so the other vertices move halfway to the best
                    // one. That one stays put, so the lowest error found is never lost.
                    for (size_t i = 0; i < simplex.size(); ++i) {
                        if (i == top) continue;
                        for (int d = 0; d < dims; ++d) simplex[i][d] = simplex[top][d] + 0.5 * (simplex[i][d] - simplex[top][d]);
                        fits[i] = fitAt(simplex[i].data());
                    }
                }
            }
        }
        // `best` still holds the grid point here, so a refinement that gained nothing cannot make
        // the result worse.
        for (const Fit& f : fits) {
            if (f.sse < best.sse) best = f;
        }
        if (best.sse < overall.sse) overall = best;
    }
    return overall;
}

void readCurve(std::vector<ConstantSP>& args, const char* fn, std::vector<double>& t, std::vector<double>& y,
               size_t minimum) {
    // The lengths must match because the points are paired by index.
    if (!args[0] || !args[1] || !args[0]->isVector() || !args[1]->isVector() || args[0]->size() != args[1]->size()) {
        throw RuntimeException(std::string(fn) + ": maturity and yield must be numeric vectors of one length.");
    }
    Doubles m(args[0], fn, "maturity"), r(args[1], fn, "yield");
    for (INDEX i = 0; i < m.size(); ++i) {
        // A point with a null on either side is dropped whole, before the check of its maturity,
        // which keeps t and y aligned.
        if (m[i] == NULL_DOUBLE || r[i] == NULL_DOUBLE) continue;
        if (!(m[i] > 0)) throw RuntimeException(std::string(fn) + ": the maturities must be positive.");
        t.push_back(m[i]);
        y.push_back(r[i]);
    }
    // Counted after the nulls are dropped: five pairs with two nulls are three points.
    if (t.size() < minimum) {
        throw RuntimeException(std::string(fn) + ": the curve needs at least " + std::to_string(minimum) + " points.");
    }
}

ConstantSP modelOf(const Fit& f, bool svensson) {
    DictionarySP d = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    d->set(new String("modelName"), new String(svensson ? "nss" : "ns"));
    const char* names[] = {"beta0", "beta1", "beta2", "beta3"};
    // beta has three or four entries, so beta3 is written for nss only. nssPredict reads these
    // same keys back.
    for (size_t i = 0; i < f.beta.size(); ++i) d->set(new String(names[i]), new Double(f.beta[i]));
    d->set(new String("lambda1"), new Double(f.lambda1));
    if (svensson) d->set(new String("lambda2"), new Double(f.lambda2));
    d->set(new String("sse"), new Double(f.sse));
    return d;
}

// ns(maturity, yield): the Nelson-Siegel curve fitted by least squares.
ConstantSP nsBody(Heap*, std::vector<ConstantSP>& args) {
    std::vector<double> t, y;
    // Four points, one for each free parameter: three betas and a decay.
    readCurve(args, "ns", t, y, 4);
    return modelOf(fitCurve(t, y, false), false);
}
// nss(maturity, yield): the Nelson-Siegel-Svensson curve fitted by least squares.
ConstantSP nssBody(Heap*, std::vector<ConstantSP>& args) {
    std::vector<double> t, y;
    readCurve(args, "nss", t, y, 5);
    return modelOf(fitCurve(t, y, true), true);
}

// nssPredict(model, maturity): the yields of a model made by ns or nss.
ConstantSP nssPredictBody(Heap*, std::vector<ConstantSP>& args) {
    const ConstantSP& model = args[0];
    if (!model || !model->isDictionary()) throw RuntimeException("nssPredict: the model must be a dictionary made by ns or nss.");
    auto get = [&](const char* key) {
        ConstantSP v = model->getMember(new String(key));
        if (!v || v->isNull() || !v->isScalar() || !isNumeric(*v)) {
            throw RuntimeException(std::string("nssPredict: the model has no ") + key + ".");
        }
        return v->getDouble();
    };
    ConstantSP name = model->getMember(new String("modelName"));
    // Another name, or none, is read as the three-beta model, and beta3 and lambda2 are then not
    // required.
    const bool svensson = name && name->isScalar() && name->getString() == "nss";
    const double b0 = get("beta0"), b1 = get("beta1"), b2 = get("beta2"), l1 = get("lambda1");
    const double b3 = svensson ? get("beta3") : 0, l2 = svensson ? get("lambda2") : 1;
    Doubles t(args[1], "nssPredict", "maturity");
    // A null or non-positive maturity gives null here, while the fit throws on a non-positive one.
    // With betas 0.04, -0.02, 0.01 and lambda1 = 2, maturity 2 yields 0.04 - 0.01264 + 0.00264 =
    // 0.03.
    auto one = [&](double m) {
        if (m == NULL_DOUBLE || !(m > 0)) return NULL_DOUBLE;
        return b0 + b1 * slope(m, l1) + b2 * curvature(m, l1) + (svensson ? b3 * curvature(m, l2) : 0.0);
    };
    if (args[1]->isScalar()) return doubleScalar(one(t[0]));
    double* out;
    VectorSP result = doubleVector(t.size(), out);
    for (INDEX i = 0; i < t.size(); ++i) out[i] = one(t[i]);
    return result;
}

// ---- vanilla options ----------------------------------------------------------------------

double normalCdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

double blackScholes(bool call, double s, double k, double r, double q, double v, double t) {
    // At or past expiry only the exercise value is left; returning here also keeps sq, the divisor
    // below, from being 0.
    if (t <= 0) return std::max(call ? s - k : k - s, 0.0);
    const double sq = v * std::sqrt(t);
    // For s = k = 100, r = 0.05, q = 0, v = 0.2, t = 1: d1 = 0.07 / 0.2 = 0.35 and d2 = 0.15, a
    // call of about 10.45.
    const double d1 = (std::log(s / k) + (r - q + v * v / 2) * t) / sq, d2 = d1 - sq;
    return call ? s * std::exp(-q * t) * normalCdf(d1) - k * std::exp(-r * t) * normalCdf(d2)
                : k * std::exp(-r * t) * normalCdf(-d2) - s * std::exp(-q * t) * normalCdf(-d1);
}

double binomialTree(bool call, bool american, double s, double k, double r, double q, double v, double t, int steps) {
    if (t <= 0) return std::max(call ? s - k : k - s, 0.0);
    // As d = 1 / u, an up and a down move cancel, so the tree recombines and a level has one node
    // more than its step number.
    const double dt = t / steps, u = std::exp(v * std::sqrt(dt)), d = 1 / u;
    // p is the weight of an up move that makes the expected growth over dt equal exp((r - q) *
    // dt). With one step, v = 0.2, t = 1, r = 0.05 and q = 0: u = 1.221, d = 0.819, p = 0.577.
    const double p = (std::exp((r - q) * dt) - d) / (u - d), discount = std::exp(-r * dt);
    std::vector<double> value(static_cast<size_t>(steps) + 1);
    for (int i = 0; i <= steps; ++i) {
        // Node i has had i down moves and steps - i up moves, so index 0 is the highest price.
        const double price = s * std::pow(u, steps - 2 * i);
        value[i] = std::max(call ? price - k : k - price, 0.0);
    }
    // The tree's work is the square of its steps: a check at each step.
    const BlockChecks checks;
    for (int step = steps - 1; step >= 0; --step) {
        checks.check();
        // One array serves all levels: node i needs the old values i and i + 1, and going upwards
        // overwrites only entries that are no longer needed.
        for (int i = 0; i <= step; ++i) {
            double hold = discount * (p * value[i] + (1 - p) * value[i + 1]);
            if (american) {
                // An American option is worth at least its immediate exercise at each node, so the
                // node's own price is rebuilt and compared.
                const double price = s * std::pow(u, step - 2 * i);
                hold = std::max(hold, call ? price - k : k - price);
            }
            value[i] = hold;
        }
    }
    return value[0];
}

// vanillaOption(settlement, maturity, spot, strike, riskFree, dividendYield,
// volatility, isCall, [style="european"], [method="BlackScholes"],
// [steps=500]): the price with time to expiry (maturity - settlement) / 365
// in years, rates continuously compounded. American options take the
// binomial tree.
ConstantSP vanillaOptionBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "vanillaOption";
    auto date = [&](size_t i, const char* what) {
        const ConstantSP& v = args[i];
        if (!v || !v->isScalar() || v->isNull() || v->getType() != DT_DATE) {
            throw RuntimeException(std::string(fn) + ": " + what + " must be a DATE.");
        }
        return v->getLong();
    };
    auto number = [&](size_t i, const char* what) {
        if (!args[i] || !args[i]->isScalar() || !isNumeric(*args[i]) || args[i]->isNull()) {
            throw RuntimeException(std::string(fn) + ": " + what + " must be a number.");
        }
        return args[i]->getDouble();
    };
    auto text = [&](size_t i, const char* fallback) {
        // A missing or void argument returns the fallback unchanged, so fallbacks must be given in
        // lower case to match the comparisons below.
        if (args.size() <= i || !args[i] || args[i]->getType() == DT_VOID) return std::string(fallback);
        if (!args[i]->isScalar() || args[i]->getCategory() != LITERAL) {
            throw RuntimeException(std::string(fn) + ": the style and method must be strings.");
        }
        return Util::lower(args[i]->getString());
    };
    // DATE values subtract as days: 73 days are 0.2 years.
    const double t = static_cast<double>(date(1, "maturity") - date(0, "settlement")) / 365.0;
    const double s = number(2, "spot"), k = number(3, "strike"), r = number(4, "riskFree"),
                 q = number(5, "dividendYield"), v = number(6, "volatility");
    if (!args[7] || !args[7]->isScalar() || args[7]->getType() != DT_BOOL || args[7]->isNull()) {
        throw RuntimeException("vanillaOption: isCall must be a boolean.");
    }
    const bool call = args[7]->getBool() != 0;
    // The formula takes log(s / k) and divides by v. Writing the tests as !(x > 0) turns away NaN
    // as well.
    if (!(s > 0) || !(k > 0) || !(v > 0)) throw RuntimeException("vanillaOption: spot, strike and volatility must be positive.");
    const std::string style = text(8, "european"), method = text(9, "blackscholes");
    if (style != "european" && style != "american") {
        throw RuntimeException("vanillaOption: the style must be \"european\" or \"american\".");
    }
    if (method != "blackscholes" && method != "binomial") {
        throw RuntimeException("vanillaOption: the method must be \"BlackScholes\" or \"binomial\".");
    }
    long long steps = 500;
    // steps is checked even when the closed formula will not use it; the upper limit also keeps
    // the cast to int below in range.
    if (args.size() > 10 && args[10] && args[10]->getType() != DT_VOID) {
        if (!args[10]->isScalar() || args[10]->getCategory() != INTEGRAL || args[10]->getLong() < 1 ||
            args[10]->getLong() > 100000) {
            throw RuntimeException("vanillaOption: steps must be an integer from 1 to 100000.");
        }
        steps = args[10]->getLong();
    }
    // The closed formula has no early exercise, so an American option goes to the tree even if the
    // method says blackscholes.
    if (style == "european" && method == "blackscholes") return doubleScalar(blackScholes(call, s, k, r, q, v, t));
    return doubleScalar(binomialTree(call, style == "american", s, k, r, q, v, t, static_cast<int>(steps)));
}

const bool registeredCurves = [] {
    // The two numbers are the fewest and the most arguments. The bodies index args up to the first
    // number without a size check, so the two must change together.
    const BuiltinEntry entries[] = {
        {"ns", &nsBody, 2, 2},                          // Nelson-Siegel fit (least squares)
        {"nss", &nssBody, 2, 2},                        // Nelson-Siegel-Svensson fit (least squares)
        {"nssPredict", &nssPredictBody, 2, 2},          // yields of an ns or nss model
        {"vanillaOption", &vanillaOptionBody, 8, 11},   // Black-Scholes-Merton, CRR binomial tree
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace lib
}  // namespace krv
