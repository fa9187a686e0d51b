// Value at risk and conditional value at risk (expected shortfall) of a
// series of returns. Both are reported as a loss: a positive number is a loss
// of that fraction of the position (VaR = -q, the lower (1 - level) quantile
// of the returns taken with its sign flipped). Nulls are left out; an input
// without values (or with one, for the parametric methods) gives null.
#include <boost/math/distributions/normal.hpp>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "lib/script_lib.h"
#include "runtime/builtin_table.h"
#include "runtime/random_source.h"
#include "vector/sort_kernels.h"

namespace krv {
namespace lib {
namespace {

namespace bm = boost::math;

// Draws of the Monte Carlo method.
constexpr size_t MONTE_CARLO_DRAWS = 100000;

enum class Method { Normal, LogNormal, Historical, MonteCarlo };

Method methodOf(const ConstantSP& v, const char* fn) {
    if (!v || !v->isScalar() || v->getCategory() != LITERAL) {
        throw RuntimeException(std::string(fn) +
                               ": method must be \"normal\", \"logNormal\", \"historical\" or \"monteCarlo\".");
    }
    const std::string m = v->getString();
    if (m == "normal") return Method::Normal;
    if (m == "logNormal") return Method::LogNormal;
    if (m == "historical") return Method::Historical;
    if (m == "monteCarlo") return Method::MonteCarlo;
    throw RuntimeException(std::string(fn) +
                           ": method must be \"normal\", \"logNormal\", \"historical\" or \"monteCarlo\".");
}

double levelOf(std::vector<ConstantSP>& args, const char* fn) {
    if (args.size() < 3 || !args[2] || args[2]->isNothing() || args[2]->getType() == DT_VOID) return 0.95;
    if (!args[2]->isScalar() || !isNumeric(*args[2]) || args[2]->isNull()) {
        throw RuntimeException(std::string(fn) + ": confidenceLevel must be a number.");
    }
    const double level = args[2]->getDouble();
    if (!(level > 0 && level < 1)) throw RuntimeException(std::string(fn) + ": confidenceLevel must be between 0 and 1.");
    return level;
}

std::vector<double> returnsOf(const ConstantSP& v, const char* fn) {
    if (!v || !v->isVector() || !isNumeric(*v)) throw RuntimeException(std::string(fn) + ": returns must be a numeric vector.");
    Doubles values(v, fn, "returns");
    std::vector<double> out;
    out.reserve(static_cast<size_t>(values.size()));
    const double* d = values.data();
    for (INDEX i = 0; i < values.size(); ++i) {
        if (d[i] != NULL_DOUBLE && !std::isnan(d[i])) out.push_back(d[i]);
    }
    return out;
}

// Mean and sample standard deviation.
void moments(const std::vector<double>& x, double& mean, double& sd) {
    double s = 0;
    for (double v : x) s += v;
    mean = s / static_cast<double>(x.size());
    double ss = 0;
    for (double v : x) ss += (v - mean) * (v - mean);
    sd = std::sqrt(ss / static_cast<double>(x.size() - 1));
}

// The p-quantile of the values, interpolated linearly (as numpy's default),
// found by selection (the values are reordered).
double quantileOf(std::vector<double>& x, double p) {
    const double at = p * static_cast<double>(x.size() - 1);
    const size_t lo = static_cast<size_t>(std::floor(at));
    vecimpl::selectNth(x.data(), x.data() + lo, x.data() + x.size());
    const double low = x[lo];
    if (lo + 1 >= x.size() || at == static_cast<double>(lo)) return low;
    const double high = *std::min_element(x.begin() + static_cast<std::ptrdiff_t>(lo) + 1, x.end());
    return low + (at - static_cast<double>(lo)) * (high - low);
}

// Historical VaR (and CVaR: the mean of the returns at or below the quantile).
double historical(std::vector<double>& x, double level, bool conditional) {
    const double q = quantileOf(x, 1 - level);
    if (!conditional) return -q;
    double s = 0;
    size_t n = 0;
    for (double v : x) {
        if (v <= q) s += v, ++n;
    }
    return -(s / static_cast<double>(n));
}

ConstantSP riskBody(Heap* heap, std::vector<ConstantSP>& args, const char* fn, bool conditional) {
    std::vector<double> x = returnsOf(args[0], fn);
    const Method method = methodOf(args[1], fn);
    const double level = levelOf(args, fn);
    const size_t needed = method == Method::Historical ? 1 : 2;
    if (x.size() < needed) return new Double(NULL_DOUBLE);
    const bm::normal_distribution<double> unit(0, 1);
    const double z = bm::quantile(unit, 1 - level);  // negative for level > 0.5
    double result = NULL_DOUBLE;
    switch (method) {
        case Method::Historical:
            result = historical(x, level, conditional);
            break;
        case Method::Normal: {
            double mu, sd;
            moments(x, mu, sd);
            result = conditional ? -mu + sd * bm::pdf(unit, z) / (1 - level) : -(mu + sd * z);
            break;
        }
        case Method::LogNormal: {
            for (double& v : x) {
                if (!(v > -1)) throw RuntimeException(std::string(fn) + ": logNormal needs every return above -1.");
                v = std::log1p(v);
            }
            double mu, sd;
            moments(x, mu, sd);
            // The return is exp(X) - 1 with X normal; for CVaR,
            // E[exp(X) | X <= q] = exp(mu + sd^2 / 2) * Phi(z - sd) / (1 - level).
            result = conditional ? 1 - std::exp(mu + sd * sd / 2) * bm::cdf(unit, z - sd) / (1 - level)
                                 : -std::expm1(mu + sd * z);
            break;
        }
        case Method::MonteCarlo: {
            double mu, sd;
            moments(x, mu, sd);
            if (!(sd > 0)) {
                result = -mu;
                break;
            }
            std::normal_distribution<double> draw(mu, sd);
            std::mt19937_64& engine = RandomSource::of(heap).engine;
            std::vector<double> sim(MONTE_CARLO_DRAWS);
            for (double& v : sim) v = draw(engine);
            result = historical(sim, level, conditional);
            break;
        }
    }
    return new Double(std::isfinite(result) ? result + 0.0 : NULL_DOUBLE);
}

// valueAtRisk(returns, method, [confidenceLevel=0.95])
ConstantSP valueAtRiskBody(Heap* heap, std::vector<ConstantSP>& args) {
    return riskBody(heap, args, "valueAtRisk", false);
}

// condValueAtRisk(returns, method, [confidenceLevel=0.95])
ConstantSP condValueAtRiskBody(Heap* heap, std::vector<ConstantSP>& args) {
    return riskBody(heap, args, "condValueAtRisk", true);
}

const bool registeredRisk = [] {
    const BuiltinEntry entries[] = {
        {"valueAtRisk", &valueAtRiskBody, 2, 3},          // -quantile(returns, 1 - level), as numpy `percentile` for "historical"
        {"condValueAtRisk", &condValueAtRiskBody, 2, 3},  // expected shortfall: -mean(returns at or below that quantile)
    };
    return registerBuiltins(entries, true);
}();

}  // namespace
}  // namespace lib
}  // namespace krv
