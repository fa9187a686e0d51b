// Distribution functions through Boost.Math, as scipy.stats: cdf<Name>(
// parameters..., X) gives the cumulative probability at each x and
// inv<Name>(parameters..., P) the quantile (scipy's ppf) of each
// probability. Parameters are numeric scalars; X and P a scalar or vector.
// Nulls give null; a value outside the distribution's domain (a probability
// outside [0, 1], a negative count) gives null. Discrete distributions take
// the floor of x and give the smallest k whose cumulative probability
// reaches p.
#include <boost/math/distributions/beta.hpp>
#include <boost/math/distributions/binomial.hpp>
#include <boost/math/distributions/chi_squared.hpp>
#include <boost/math/distributions/exponential.hpp>
#include <boost/math/distributions/fisher_f.hpp>
#include <boost/math/distributions/gamma.hpp>
#include <boost/math/distributions/logistic.hpp>
#include <boost/math/distributions/normal.hpp>
#include <boost/math/distributions/poisson.hpp>
#include <boost/math/distributions/students_t.hpp>
#include <boost/math/distributions/uniform.hpp>
#include <boost/math/distributions/weibull.hpp>
#include <boost/math/tools/roots.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "krv/interrupt.h"
#include "lib/script_lib.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace {

namespace bm = boost::math;

// Domain errors and overflows give NaN (the null) instead of throwing; a
// discrete quantile is the smallest count reaching the probability.
using Policy = bm::policies::policy<bm::policies::domain_error<bm::policies::ignore_error>,
                                    bm::policies::overflow_error<bm::policies::ignore_error>,
                                    bm::policies::pole_error<bm::policies::ignore_error>,
                                    bm::policies::evaluation_error<bm::policies::ignore_error>,
                                    bm::policies::discrete_quantile<bm::policies::integer_round_up>,
                                    // Double precision throughout: promoting to long double costs
                                    // several times the time (measured in the distributions bench).
                                    bm::policies::promote_double<false>, bm::policies::promote_float<false>>;

double parameter(const ConstantSP& v, const char* function, const char* what) {
    if (!v || !v->isScalar() || !isNumeric(*v) || v->isNull()) {
        throw RuntimeException(std::string(function) + ": " + what + " must be a number.");
    }
    return v->getDouble();
}

// Applies f to every element of X (the last argument); the result has X's
// form (a scalar or a DOUBLE vector). f may throw a domain error; it and
// non-finite results (NaN, and the infinities a DOUBLE holds as null) give
// null, so a scalar and a vector of the same values agree.
template <class F>
ConstantSP mapLast(std::vector<ConstantSP>& args, const char* function, F&& f) {
    const ConstantSP& x = args.back();
    Doubles values(x, function, "last argument");
    auto one = [&](double v) -> double {
        if (v == NULL_DOUBLE || std::isnan(v)) return NULL_DOUBLE;
        double r;
        try {
            r = f(v);
        } catch (const std::exception&) {
            return NULL_DOUBLE;
        }
        return std::isfinite(r) ? r : NULL_DOUBLE;
    };
    if (x->isScalar() || (x->getType() == DT_VOID)) return doubleScalar(one(values[0]));
    double* out;
    VectorSP result = doubleVector(values.size(), out);
    // An inverse searches for its root at each element (microseconds): short blocks.
    const BlockChecks checks;
    for (INDEX from = 0, to = 0; from < values.size(); from = to) {
        to = checks.blockEnd(from, values.size(), static_cast<INDEX>(1024));
        for (INDEX i = from; i < to; ++i) out[i] = one(values[i]);
    }
    return result;
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// An end of a range at the largest double stands for an unbounded one.
double openEnd(double v) {
    return v >= std::numeric_limits<double>::max() ? kInf : v <= -std::numeric_limits<double>::max() ? -kInf : v;
}

// Doubles in order as integers: consecutive doubles have consecutive keys.
int64_t orderKey(double v) {
    int64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits >= 0 ? bits : -(bits & INT64_MAX);
}
double fromOrderKey(int64_t key) {
    int64_t bits = key >= 0 ? key : (-key) | INT64_MIN;
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// The smallest double in [low, high] at which `reached` holds (it holds from
// some point on), by halving the interval of order keys: at most 64 steps,
// whatever the scale. Gives +inf when it holds nowhere in the interval.
template <class Reached>
double smallestReaching(double low, double high, Reached&& reached) {
    if (reached(low)) return low;
    if (!reached(high)) return kInf;
    int64_t lo = orderKey(low), hi = orderKey(high);  // reached(lo) false, reached(hi) true
    // The keys of -max and max are more than INT64_MAX apart: differences unsigned.
    while (static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo) > 1) {
        const int64_t mid = lo + static_cast<int64_t>((static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo)) / 2);
        if (reached(fromOrderKey(mid))) {
            hi = mid;
        } else {
            lo = mid;
        }
    }
    return fromOrderKey(hi);
}

// Checks a distribution's parameters: a bad one makes every probability NaN.
template <class Dist>
bool parametersValid(const Dist& dist) {
    const auto support = bm::support(dist);
    return !std::isnan(bm::cdf(dist, std::min(std::max(0.5, support.first), support.second)));
}

// The quantile of a continuous distribution given its lower and upper tail
// probabilities. The library's own quantile is kept when the true one lies
// within 1e-9 of it (relative): p is reached just above it and not just
// below. In the far tails, where the library's iterations can stop short (a
// floor near the smallest float, an overflow to infinity), the quantile is
// the smallest double whose tail reaches p, found by halving. Each tail is
// read on its own side, so p near 1 keeps its precision through 1 - p.
template <class Dist, class Lower, class Upper>
double continuousQuantile(const Dist& dist, double p, Lower&& lower, Upper&& upper) {
    if (!(p >= 0 && p <= 1)) return kNaN;
    // The support's ends; the library stops a support open at 0 at the
    // smallest normal double.
    const auto support = bm::support(dist);
    const double first = support.first == std::numeric_limits<double>::min() ? 0.0 : support.first;
    const double last = support.second;
    if (p == 0) return openEnd(first);
    if (p == 1) return openEnd(last);
    const bool low = p < 0.5;
    const double target = low ? p : 1 - p;  // exact for p >= 0.5
    auto reached = [&](double x) { return low ? lower(x) >= target : upper(x) <= target; };
    double q = kNaN;
    try {
        q = bm::quantile(dist, p);
    } catch (const std::exception&) {
    }
    if (std::isfinite(q) && q >= first && q <= last) {
        // Kept when its tail gives back p, or when p is reached within 1e-9 of it.
        const double tail = low ? lower(q) : upper(q);
        if (std::fabs(tail - target) <= 1e-9 * target) return q;
        const double slack = 1e-9 * std::fabs(q) + 1e-300;
        const double below = q - slack, above = q + slack;
        if ((below < first || !reached(below)) && (above > last || reached(above))) return q;
    }
    // At the largest double the quantile lies beyond it: an infinity (null).
    const double found = smallestReaching(std::max(first, -std::numeric_limits<double>::max()),
                                          std::min(last, std::numeric_limits<double>::max()), reached);
    if (found == -std::numeric_limits<double>::max()) return -kInf;
    return found == std::numeric_limits<double>::max() ? kInf : found;
}


// The cdf and quantile bodies of a distribution made from its parameters.
template <class Make>
ConstantSP cdfOf(std::vector<ConstantSP>& args, const char* function, Make&& make) {
    auto dist = make();
    if (!parametersValid(dist)) return mapLast(args, function, [](double) { return kNaN; });
    const auto range = bm::range(dist);
    const auto support = bm::support(dist);
    return mapLast(args, function, [&](double x) {
        // Outside the range the probability is 0 or 1; the library's support
        // can stop short of it (at the smallest normal double), so it is only
        // the fallback where the library calls x a domain error.
        if (x < range.first) return 0.0;
        if (x > range.second) return 1.0;
        const double r = bm::cdf(dist, x);
        if (!std::isnan(r)) return r;
        if (x <= support.first) return x < support.first ? 0.0 : bm::cdf(dist, support.first);
        return x >= support.second ? 1.0 : kNaN;
    });
}
template <class Make>
ConstantSP quantileOf(std::vector<ConstantSP>& args, const char* function, Make&& make) {
    auto dist = make();
    if (!parametersValid(dist)) return mapLast(args, function, [](double) { return kNaN; });
    return mapLast(args, function, [&](double p) {
        return continuousQuantile(
            dist, p, [&](double x) { return bm::cdf(dist, x); },
            [&](double x) { return bm::cdf(bm::complement(dist, x)); });
    });
}

// A discrete quantile: the smallest count k whose cumulative probability
// reaches p; p = 0 gives one below the support (-1) as scipy, p = 1 the
// largest count with probability (infinite, so null, for the Poisson). The library's answer is kept
// when it is that smallest count; else a halving over the counts finds it.
// Upper tails are read from the survival function, so p near 1 keeps its
// precision.
template <class Dist>
double discreteQuantile(const Dist& dist, double p, double upperEnd) {
    if (!(p >= 0 && p <= 1)) return kNaN;
    if (p == 0) return -1;
    if (p == 1) return upperEnd;
    const bool low = p < 0.5;
    const double target = low ? p : 1 - p;
    auto reached = [&](double k) {
        return low ? bm::cdf(dist, k) >= target : bm::cdf(bm::complement(dist, k)) <= target;
    };
    const double last = std::min(bm::range(dist).second, 9007199254740992.0);  // 2^53: every count exact
    double k = kNaN;
    try {
        k = bm::quantile(dist, p);
    } catch (const std::exception&) {
    }
    if (std::isfinite(k) && k >= 0 && k <= last && reached(k) && (k == 0 || !reached(k - 1))) return k;
    if (reached(0)) return 0;
    // reached(lo) false, reached(hi) true
    double lo = 0, hi = 1;
    while (!reached(hi)) {
        lo = hi;
        if (hi >= last) return kInf;
        hi = std::min(last, hi * 2);
    }
    while (hi - lo > 1) {
        const double mid = std::floor(lo + (hi - lo) / 2);
        if (reached(mid)) {
            hi = mid;
        } else {
            lo = mid;
        }
    }
    return hi;
}

// A discrete cdf: at the floor of x; below the support it is 0.
template <class Make>
ConstantSP discreteCdfOf(std::vector<ConstantSP>& args, const char* function, Make&& make) {
    auto dist = make();
    if (!parametersValid(dist)) return mapLast(args, function, [](double) { return kNaN; });
    return mapLast(args, function, [&](double x) {
        if (std::isinf(x)) return x > 0 ? 1.0 : 0.0;
        const double k = std::floor(x);
        if (k < 0) return 0.0;
        if (k > bm::range(dist).second) return 1.0;
        return bm::cdf(dist, k);
    });
}

#define KRV_CONTINUOUS(NAME, MAKE)                                                            \
    ConstantSP cdf##NAME##Body(Heap*, std::vector<ConstantSP>& args) {                        \
        const char* fn = "cdf" #NAME;                                                         \
        return cdfOf(args, fn, [&] { return MAKE; });                                         \
    }                                                                                         \
    ConstantSP inv##NAME##Body(Heap*, std::vector<ConstantSP>& args) {                        \
        const char* fn = "inv" #NAME;                                                         \
        return quantileOf(args, fn, [&] { return MAKE; });                                    \
    }

#define P(i, what) parameter(args[i], fn, what)

KRV_CONTINUOUS(Normal, (bm::normal_distribution<double, Policy>(P(0, "mean"), P(1, "stdev"))))

// The normal cdf straight from erfc: the loop the compiler can keep tight
// (the general path is about 2.5x slower per element).
ConstantSP cdfNormalFastBody(Heap* heap, std::vector<ConstantSP>& args) {
    const char* fn = "cdfNormal";
    const double mean = P(0, "mean"), stdev = P(1, "stdev");
    if (!(stdev > 0) || !std::isfinite(stdev) || !std::isfinite(mean)) return cdfNormalBody(heap, args);
    const double scale = -1.0 / (stdev * std::sqrt(2.0));
    return mapLast(args, fn, [=](double x) { return 0.5 * std::erfc((x - mean) * scale); });
}

// The normal quantile straight from the library's inverse erfc, which is
// exact to rounding over the whole of (0, 1): no check against the cdf.
ConstantSP invNormalFastBody(Heap* heap, std::vector<ConstantSP>& args) {
    const char* fn = "invNormal";
    const double mean = P(0, "mean"), stdev = P(1, "stdev");
    if (!(stdev > 0) || !std::isfinite(stdev) || !std::isfinite(mean)) return invNormalBody(heap, args);
    const bm::normal_distribution<double, Policy> dist(mean, stdev);
    return mapLast(args, fn, [&](double p) {
        if (!(p > 0 && p < 1)) return p == 0 ? -kInf : p == 1 ? kInf : kNaN;
        return bm::quantile(dist, p);
    });
}

// Student's t: P(T <= x). Beyond |x| = 1e150 the library squares x to
// infinity and gives 0 where the tail of a small df is still far above the
// smallest double (t(0.7) at -1e300 is about 1e-210): there the tail is
// I_z(df/2, 1/2) / 2 with z = df / (df + x^2) taken through its logarithm,
// and once z underflows its leading term z^a / (a B(a, 1/2)) / 2.
double studentLower(const bm::students_t_distribution<double, Policy>& dist, double x) {
    // Past 1e17 degrees of freedom t is the standard normal to the double's
    // precision (they differ by about 1/df), and the incomplete beta
    // function the library takes cannot take such shapes.
    if (dist.degrees_of_freedom() > 1e17) return 0.5 * std::erfc(-x / std::sqrt(2.0));
    if (std::fabs(x) < 1e150) return bm::cdf(dist, x);
    const double df = dist.degrees_of_freedom(), a = df / 2, ax = std::fabs(x);
    const double logZ = std::log(df) - 2 * std::log(ax) - std::log1p(df / ax / ax);
    const double tail = logZ > -700 ? 0.5 * bm::ibeta(a, 0.5, std::exp(logZ), Policy())
                                    : 0.5 * std::exp(a * logZ - std::log(a) - bm::lgamma(a, Policy()) -
                                                     bm::lgamma(0.5, Policy()) + bm::lgamma(a + 0.5, Policy()));
    return x < 0 ? tail : 1 - tail;
}
ConstantSP cdfStudentBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "cdfStudent";
    const bm::students_t_distribution<double, Policy> dist(P(0, "df"));
    if (!parametersValid(dist)) return mapLast(args, fn, [](double) { return kNaN; });
    return mapLast(args, fn, [&](double x) { return studentLower(dist, x); });
}
ConstantSP invStudentBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "invStudent";
    const bm::students_t_distribution<double, Policy> dist(P(0, "df"));
    if (!parametersValid(dist)) return mapLast(args, fn, [](double) { return kNaN; });
    if (dist.degrees_of_freedom() > 1e17) {
        // The standard normal's quantiles (see studentLower).
        const bm::normal_distribution<double, Policy> normal;
        return mapLast(args, fn, [&](double p) {
            return continuousQuantile(
                normal, p, [&](double x) { return bm::cdf(normal, x); }, [&](double x) { return bm::cdf(normal, -x); });
        });
    }
    return mapLast(args, fn, [&](double p) {
        return continuousQuantile(
            dist, p, [&](double x) { return studentLower(dist, x); },
            [&](double x) { return studentLower(dist, -x); });
    });
}
KRV_CONTINUOUS(ChiSquare, (bm::chi_squared_distribution<double, Policy>(P(0, "df"))))
KRV_CONTINUOUS(F, (bm::fisher_f_distribution<double, Policy>(P(0, "numeratorDF"), P(1, "denominatorDF"))))
KRV_CONTINUOUS(Exp, (bm::exponential_distribution<double, Policy>(1.0 / P(0, "mean"))))
KRV_CONTINUOUS(Gamma, (bm::gamma_distribution<double, Policy>(P(0, "shape"), P(1, "scale"))))
KRV_CONTINUOUS(Beta, (bm::beta_distribution<double, Policy>(P(0, "alpha"), P(1, "beta"))))
KRV_CONTINUOUS(Uniform, (bm::uniform_distribution<double, Policy>(P(0, "lower"), P(1, "upper"))))
KRV_CONTINUOUS(Weibull, (bm::weibull_distribution<double, Policy>(P(0, "alpha"), P(1, "beta"))))

// The logistic in closed form, each tail on its own side: exp(z) / (1 + exp(z))
// below the mean keeps the lower tail down to the smallest double, where
// 1 / (1 + exp(-z)) overflows to 0; the quantile log(p) - log1p(-p) keeps
// p down to the smallest double.
ConstantSP cdfLogisticBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "cdfLogistic";
    const double mean = P(0, "mean"), scale = P(1, "scale");
    if (!(scale > 0) || !std::isfinite(scale) || !std::isfinite(mean)) {
        return mapLast(args, fn, [](double) { return kNaN; });
    }
    return mapLast(args, fn, [=](double x) {
        const double z = (x - mean) / scale;
        if (z < 0) {
            const double e = std::exp(z);
            return e / (1 + e);
        }
        return 1 / (1 + std::exp(-z));
    });
}
ConstantSP invLogisticBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "invLogistic";
    const double mean = P(0, "mean"), scale = P(1, "scale");
    if (!(scale > 0) || !std::isfinite(scale) || !std::isfinite(mean)) {
        return mapLast(args, fn, [](double) { return kNaN; });
    }
    return mapLast(args, fn, [=](double p) {
        if (!(p >= 0 && p <= 1)) return kNaN;
        if (p < 0.5) return mean + scale * (std::log(p) - std::log1p(-p));
        const double q = 1 - p;  // exact for p >= 0.5
        return mean + scale * (std::log1p(-q) - std::log(q));
    });
}

// Binomial counts: trials a whole number; p = 0 (or no trials) puts all
// the mass at 0, p = 1 at the number of trials, as scipy.
double trialsOf(std::vector<ConstantSP>& args, const char* fn) {
    const double n = P(0, "trials");
    return n >= 0 && n == std::floor(n) ? n : kNaN;
}
ConstantSP cdfBinomialBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "cdfBinomial";
    return discreteCdfOf(args, fn, [&] {
        return bm::binomial_distribution<double, Policy>(trialsOf(args, fn), P(1, "p"));
    });
}
ConstantSP invBinomialBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "invBinomial";
    const bm::binomial_distribution<double, Policy> dist(trialsOf(args, fn), P(1, "p"));
    if (!parametersValid(dist)) return mapLast(args, fn, [](double) { return kNaN; });
    // With p = 0 all the mass is at 0, so every probability up to 1 is reached there.
    const double top = dist.success_fraction() == 0 ? 0.0 : dist.trials();
    return mapLast(args, fn, [&](double p) { return discreteQuantile(dist, p, top); });
}
// Poisson counts; a mean of 0 puts all the mass at 0 (scipy's poisson(0)).
ConstantSP cdfPoissonBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "cdfPoisson";
    const double mean = P(0, "mean");
    if (mean == 0) return mapLast(args, fn, [](double x) { return x < 0 ? 0.0 : 1.0; });
    return discreteCdfOf(args, fn, [&] { return bm::poisson_distribution<double, Policy>(mean); });
}
ConstantSP invPoissonBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "invPoisson";
    const double mean = P(0, "mean");
    if (mean == 0) {
        return mapLast(args, fn, [](double p) { return !(p >= 0 && p <= 1) ? kNaN : p == 0 ? -1.0 : 0.0; });
    }
    const bm::poisson_distribution<double, Policy> dist(mean);
    if (!parametersValid(dist)) return mapLast(args, fn, [](double) { return kNaN; });
    return mapLast(args, fn, [&](double p) { return discreteQuantile(dist, p, kInf); });
}
#undef P
#undef KRV_CONTINUOUS

// cdfZipf(num, exponent, X): the Zipf distribution over 1..num, P(k) =
// k^-s / H(num, s), as scipy.stats.zipfian(exponent, num).cdf.
ConstantSP cdfZipfBody(Heap*, std::vector<ConstantSP>& args) {
    const double n = parameter(args[0], "cdfZipf", "num"), s = parameter(args[1], "cdfZipf", "exponent");
    if (!(n >= 1) || n != std::floor(n) || n > 1e8 || !(s >= 0)) {
        throw RuntimeException("cdfZipf: num must be a positive integer (at most 1e8) and exponent not negative.");
    }
    std::vector<double> cumulative(static_cast<size_t>(n));
    double total = 0;
    const BlockChecks checks;  // up to 1e8 powers
    for (size_t k = 0; k < cumulative.size(); ++k) {
        if (k % INTERRUPT_BLOCK == 0) checks.check();
        cumulative[k] = total += std::pow(static_cast<double>(k + 1), -s);
    }
    return mapLast(args, "cdfZipf", [&](double x) {
        const double k = std::floor(x);
        if (k < 1) return 0.0;
        if (k >= n) return 1.0;
        return cumulative[static_cast<size_t>(k) - 1] / total;
    });
}

// cdfKolmogorov(X): the limiting distribution of sqrt(n) * D_n, as
// scipy.stats.kstwobign.cdf: 1 - 2 * sum((-1)^(k-1) * exp(-2 k^2 x^2)).
double kolmogorov(double x) {
    if (x <= 0) return 0;
    if (x < 1.18) {
        // The theta-function form converges fast for small x.
        const double t = -M_PI * M_PI / (8 * x * x);
        double sum = 0;
        for (int k = 1; k <= 15; k += 2) sum += std::exp(k * k * t);
        return std::sqrt(2 * M_PI) / x * sum;
    }
    double sum = 0;
    for (int k = 1; k <= 100; ++k) {
        const double term = std::exp(-2.0 * k * k * x * x);
        sum += (k % 2 ? term : -term);
        if (term < 1e-17) break;
    }
    return 1 - 2 * sum;
}
ConstantSP cdfKolmogorovBody(Heap*, std::vector<ConstantSP>& args) {
    return mapLast(args, "cdfKolmogorov", kolmogorov);
}

const bool registeredDistributions = [] {
    const BuiltinEntry entries[] = {
        {"cdfNormal", &cdfNormalFastBody, 3, 3},          // as scipy `norm(mean, stdev).cdf`
        {"invNormal", &invNormalFastBody, 3, 3},      // as scipy `norm(mean, stdev).ppf`
        {"cdfStudent", &cdfStudentBody, 2, 2},        // as scipy `t(df).cdf`
        {"invStudent", &invStudentBody, 2, 2},        // as scipy `t(df).ppf`
        {"cdfChiSquare", &cdfChiSquareBody, 2, 2},    // as scipy `chi2(df).cdf`
        {"invChiSquare", &invChiSquareBody, 2, 2},    // as scipy `chi2(df).ppf`
        {"cdfF", &cdfFBody, 3, 3},                    // as scipy `f(dfn, dfd).cdf`
        {"invF", &invFBody, 3, 3},                    // as scipy `f(dfn, dfd).ppf`
        {"cdfExp", &cdfExpBody, 2, 2},                // as scipy `expon(scale=mean).cdf`
        {"invExp", &invExpBody, 2, 2},                // as scipy `expon(scale=mean).ppf`
        {"cdfGamma", &cdfGammaBody, 3, 3},            // as scipy `gamma(shape, scale=scale).cdf`
        {"invGamma", &invGammaBody, 3, 3},            // as scipy `gamma(shape, scale=scale).ppf`
        {"cdfBeta", &cdfBetaBody, 3, 3},              // as scipy `beta(a, b).cdf`
        {"invBeta", &invBetaBody, 3, 3},              // as scipy `beta(a, b).ppf`
        {"cdfUniform", &cdfUniformBody, 3, 3},        // as scipy `uniform(lower, upper - lower).cdf`
        {"invUniform", &invUniformBody, 3, 3},        // as scipy `uniform(lower, upper - lower).ppf`
        {"cdfWeibull", &cdfWeibullBody, 3, 3},        // as scipy `weibull_min(alpha, scale=beta).cdf`
        {"invWeibull", &invWeibullBody, 3, 3},        // as scipy `weibull_min(alpha, scale=beta).ppf`
        {"cdfLogistic", &cdfLogisticBody, 3, 3},      // as scipy `logistic(mean, s).cdf`
        {"invLogistic", &invLogisticBody, 3, 3},      // as scipy `logistic(mean, s).ppf`
        {"cdfBinomial", &cdfBinomialBody, 3, 3},      // as scipy `binom(n, p).cdf`
        {"invBinomial", &invBinomialBody, 3, 3},      // as scipy `binom(n, p).ppf`
        {"cdfPoisson", &cdfPoissonBody, 2, 2},        // as scipy `poisson(mean).cdf`
        {"invPoisson", &invPoissonBody, 2, 2},        // as scipy `poisson(mean).ppf`
        {"cdfZipf", &cdfZipfBody, 3, 3},              // as scipy `zipfian(exponent, num).cdf`
        {"cdfKolmogorov", &cdfKolmogorovBody, 1, 1},  // as scipy `kstwobign.cdf`
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace lib
}  // namespace krv
