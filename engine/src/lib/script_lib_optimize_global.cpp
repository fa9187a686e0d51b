// Global minimisation: differentialEvolution, scipy's `differential_evolution`
// strategy best1bin (Latin-hypercube start, mutation dithered in [0.5, 1)
// each generation, binomial crossover) drawing from the session's random
// source, so `setRandomSeed` makes a run repeatable. The best member is not
// polished by a local search.
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "lib/script_lib.h"
#include "lib/script_lib_optimize.h"
#include "runtime/builtin_table.h"
#include "runtime/random_source.h"

namespace krv {
namespace lib {
namespace optimize {
namespace {

// differentialEvolution(f, bounds, [maxIter=1000], [popSize=15],
// [tol=0.01], [mutation=-1 (dithered)], [recombination=0.7]): bounds a tuple
// of pairs (low, high), one per variable.
ConstantSP differentialEvolutionBody(Heap* heap, std::vector<ConstantSP>& args) {
    const char* fn = "differentialEvolution";
    Objective f(args[0], heap, fn);
    const ConstantSP& ranges = args[1];
    std::vector<double> lo, hi;
    auto addRange = [&](const ConstantSP& r) {
        Doubles d(r, fn, "bounds");
        if (d.size() != 2 || d[0] == NULL_DOUBLE || d[1] == NULL_DOUBLE || !(d[0] < d[1]) || !std::isfinite(d[0]) ||
            !std::isfinite(d[1]))
            throw RuntimeException("differentialEvolution: each bound must be a pair (low, high) of finite numbers, low < high.");
        lo.push_back(d[0]);
        hi.push_back(d[1]);
    };
    if (ranges->isVector() && ranges->getType() == DT_ANY)
        for (INDEX i = 0; i < ranges->size(); ++i) addRange(ranges->get(i));
    else
        addRange(ranges);
    const size_t n = lo.size();
    const long long maxIter = optionalCount(args, 2, 1000, fn, "maxIter");
    const long long popSize = optionalCount(args, 3, 15, fn, "popSize");
    const double tol = optionalPositive(args, 4, 0.01, fn, "tol");
    double mutation = -1;
    if (given(args, 5)) {
        mutation = args[5]->getDouble();
        if (!args[5]->isScalar() || !(mutation >= 0 && mutation < 2))
            throw RuntimeException("differentialEvolution: mutation must be a number in [0, 2).");
    }
    double crossover = 0.7;
    if (given(args, 6)) {
        crossover = args[6]->getDouble();
        if (!args[6]->isScalar() || !(crossover >= 0 && crossover <= 1))
            throw RuntimeException("differentialEvolution: recombination must be a number in [0, 1].");
    }
    const size_t np = std::max<size_t>(5, static_cast<size_t>(popSize) * n);
    if (np > 1000000) throw RuntimeException("differentialEvolution: the population is too large.");
    std::mt19937_64& rng = RandomSource::of(heap).engine;
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // population in the unit cube, Latin hypercube: one member per stratum of each variable
    std::vector<std::vector<double>> pop(np, std::vector<double>(n));
    for (size_t j = 0; j < n; ++j) {
        std::vector<size_t> perm(np);
        for (size_t i = 0; i < np; ++i) perm[i] = i;
        std::shuffle(perm.begin(), perm.end(), rng);
        for (size_t i = 0; i < np; ++i) pop[i][j] = (static_cast<double>(perm[i]) + unit(rng)) / static_cast<double>(np);
    }
    std::vector<double> x(n), energy(np);
    auto scaled = [&](const std::vector<double>& u) {
        for (size_t j = 0; j < n; ++j) x[j] = lo[j] + u[j] * (hi[j] - lo[j]);
        return x;
    };
    for (size_t i = 0; i < np; ++i) energy[i] = f(scaled(pop[i]));
    size_t best = static_cast<size_t>(std::min_element(energy.begin(), energy.end()) - energy.begin());
    std::vector<double> trial(n);
    std::uniform_int_distribution<size_t> pick(0, np - 1), dim(0, n - 1);
    long long nit = 0;
    bool converged = false;
    for (; nit < maxIter;) {
        ++nit;
        const double scale = mutation >= 0 ? mutation : 0.5 + 0.5 * unit(rng);
        for (size_t i = 0; i < np; ++i) {
            size_t r1, r2;
            do r1 = pick(rng); while (r1 == i);
            do r2 = pick(rng); while (r2 == i || r2 == r1);
            const size_t fill = dim(rng);
            for (size_t j = 0; j < n; ++j) {
                const bool take = j == fill || unit(rng) < crossover;
                double v = take ? pop[best][j] + scale * (pop[r1][j] - pop[r2][j]) : pop[i][j];
                if (v < 0 || v > 1) v = unit(rng);  // out of bounds: a fresh draw, as scipy
                trial[j] = v;
            }
            const double e = f(scaled(trial));
            if (e <= energy[i]) {
                pop[i] = trial;
                energy[i] = e;
                if (e <= energy[best]) best = i;
            }
        }
        double mean = 0, var = 0;
        bool finite = true;
        for (double e : energy) finite = finite && std::isfinite(e), mean += e;
        mean /= static_cast<double>(np);
        for (double e : energy) var += (e - mean) * (e - mean);
        if (finite && std::sqrt(var / static_cast<double>(np)) <= tol * std::fabs(mean)) {
            converged = true;
            break;
        }
    }
    return Result()
        .vector("x", scaled(pop[best]))
        .number("fun", energy[best])
        .integer("nit", nit)
        .integer("nfev", f.calls())
        .integer("status", converged ? 0 : 1)
        .flag("success", converged)
        .text("message", converged ? "Optimization terminated successfully."
                                   : "Maximum number of iterations has been exceeded.")
        .done();
}

const BuiltinEntry entries[] = {
    {"differentialEvolution", differentialEvolutionBody, 2, 7},  // as scipy `optimize.differential_evolution(polish=False)`
};

const bool registeredOptimizeGlobal = registerBuiltins(entries);

}  // namespace
}  // namespace optimize
}  // namespace lib
}  // namespace krv
