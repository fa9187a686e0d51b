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
#include <vector>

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
// non-finite results give null.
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
        return std::isnan(r) ? NULL_DOUBLE : r;
    };
    if (x->isScalar() || (x->getType() == DT_VOID)) return doubleScalar(one(values[0]));
    double* out;
    VectorSP result = doubleVector(values.size(), out);
    for (INDEX i = 0; i < values.size(); ++i) out[i] = one(values[i]);
    return result;
}

// The cdf and quantile bodies of a distribution made from its parameters.
template <class Make>
ConstantSP cdfOf(std::vector<ConstantSP>& args, const char* function, Make&& make) {
    auto dist = make();
    const auto support = bm::support(dist);
    return mapLast(args, function, [&](double x) {
        // Outside the support the probability is 0 or 1 (Boost calls it a domain error).
        if (x <= support.first) return x < support.first ? 0.0 : bm::cdf(dist, support.first);
        if (x >= support.second) return 1.0;
        return bm::cdf(dist, x);
    });
}
template <class Make>
ConstantSP quantileOf(std::vector<ConstantSP>& args, const char* function, Make&& make) {
    auto dist = make();
    return mapLast(args, function, [&](double p) {
        if (p < 0 || p > 1) return std::numeric_limits<double>::quiet_NaN();
        return bm::quantile(dist, p);
    });
}

// A discrete cdf: at the floor of x; below the support it is 0.
template <class Make>
ConstantSP discreteCdfOf(std::vector<ConstantSP>& args, const char* function, Make&& make) {
    auto dist = make();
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
KRV_CONTINUOUS(Student, (bm::students_t_distribution<double, Policy>(P(0, "df"))))
KRV_CONTINUOUS(ChiSquare, (bm::chi_squared_distribution<double, Policy>(P(0, "df"))))
KRV_CONTINUOUS(F, (bm::fisher_f_distribution<double, Policy>(P(0, "numeratorDF"), P(1, "denominatorDF"))))
KRV_CONTINUOUS(Exp, (bm::exponential_distribution<double, Policy>(1.0 / P(0, "mean"))))
KRV_CONTINUOUS(Gamma, (bm::gamma_distribution<double, Policy>(P(0, "shape"), P(1, "scale"))))
KRV_CONTINUOUS(Beta, (bm::beta_distribution<double, Policy>(P(0, "alpha"), P(1, "beta"))))
KRV_CONTINUOUS(Uniform, (bm::uniform_distribution<double, Policy>(P(0, "lower"), P(1, "upper"))))
KRV_CONTINUOUS(Weibull, (bm::weibull_distribution<double, Policy>(P(0, "alpha"), P(1, "beta"))))
KRV_CONTINUOUS(Logistic, (bm::logistic_distribution<double, Policy>(P(0, "mean"), P(1, "scale"))))

ConstantSP cdfBinomialBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "cdfBinomial";
    return discreteCdfOf(args, fn, [&] {
        return bm::binomial_distribution<double, Policy>(P(0, "trials"), P(1, "p"));
    });
}
ConstantSP invBinomialBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "invBinomial";
    return quantileOf(args, fn, [&] {
        return bm::binomial_distribution<double, Policy>(P(0, "trials"), P(1, "p"));
    });
}
ConstantSP cdfPoissonBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "cdfPoisson";
    return discreteCdfOf(args, fn, [&] { return bm::poisson_distribution<double, Policy>(P(0, "mean")); });
}
ConstantSP invPoissonBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "invPoisson";
    return quantileOf(args, fn, [&] { return bm::poisson_distribution<double, Policy>(P(0, "mean")); });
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
    for (size_t k = 0; k < cumulative.size(); ++k) cumulative[k] = total += std::pow(static_cast<double>(k + 1), -s);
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

const bool registered = [] {
    const BuiltinEntry entries[] = {
        {"cdfNormal", &cdfNormalFastBody, 3, 3},          // as scipy `norm(mean, stdev).cdf`
        {"invNormal", &invNormalBody, 3, 3},          // as scipy `norm(mean, stdev).ppf`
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
