// Cumulative statistics over the order of a vector (pandas' `expanding()`):
// element i holds the statistic of the non-null values in [0, i], so a null
// element repeats the statistic so far. Sample forms (cumstd, cumvar, cumcovar,
// cumcorr) are null until two values are seen, population forms until one;
// pairs (cumwsum, cumwavg, cumcovar, cumcorr, cumbeta) use the rows where both
// values are non-null. A matrix is computed column by column. A run that was
// interrupted (krv/interrupt.h) stops between blocks of rows.
#include <algorithm>
#include <cmath>

#include "krv/interrupt.h"
#include "lib/aggregate_kernels.h"
#include "lib/decimal_folds.h"
#include "lib/script_lib_cumulative.h"
#include "lib/weighted_mean.h"
#include "lib/script_lib_statistics_noise.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace cum {
namespace {

// ---- one variable ---------------------------------------------------------------------

// Running mean and sum of squared deviations (Welford), which stays exact
// for constant data. The values enter as deviations from the first one, so
// the running mean stays near zero and its rounding stays that of the
// values' spread, however far from zero they sit; in the units of Scaled
// (lib/script_lib_cumulative.h).
struct Moments {
    INDEX count = 0;
    Scaled units;
    double mean = 0, m2 = 0;  // mean: of the deviations
    void add(double x) {
        if (count == 0) units.shift = x;
        x = units.deviation(x, [this](double f) {
            mean *= f;
            m2 *= f * f;
        });
        ++count;
        // The count's reciprocal is off the chain of means, which then only multiplies.
        const double inverse = 1.0 / static_cast<double>(count);
        double delta = x - mean;
        mean += delta * inverse;
        m2 += delta * (x - mean);
    }
    double variance(int ddof, bool root) const {
        if (count <= ddof) return NULL_DOUBLE;
        const double v = std::max(0.0, m2 / static_cast<double>(count - ddof));
        return root ? std::ldexp(std::sqrt(v), units.exponent(1)) : std::ldexp(v, units.exponent(2));
    }
};

ConstantSP cumVariance(const ConstantSP& arg, const char* name, int ddof, bool root) {
    return columnwise(arg, name, [&](const ConstantSP& v) -> ConstantSP {
        Doubles x(v, name);
        double* o;
        VectorSP out = doubleVector(x.size(), o);
        Moments m;
        const BlockChecks checks;
        for (INDEX from = 0, to = 0; from < x.size(); from = to) {
            to = checks.blockEnd(from, x.size());
            for (INDEX i = from; i < to; ++i) {
                if (x[i] != NULL_DOUBLE) m.add(x[i]);
                o[i] = m.variance(ddof, root);
            }
        }
        nullNonFinite(o, x.size());
        return out;
    });
}

ConstantSP cumstdBody(Heap*, std::vector<ConstantSP>& args) { return cumVariance(args[0], "cumstd", 1, true); }
ConstantSP cumvarBody(Heap*, std::vector<ConstantSP>& args) { return cumVariance(args[0], "cumvar", 1, false); }
ConstantSP cumstdpBody(Heap*, std::vector<ConstantSP>& args) { return cumVariance(args[0], "cumstdp", 0, true); }
ConstantSP cumvarpBody(Heap*, std::vector<ConstantSP>& args) { return cumVariance(args[0], "cumvarp", 0, false); }

// Running sum of the k-th powers of the non-null values.
template <int K>
ConstantSP cumPowerSum(const ConstantSP& arg, const char* name) {
    return columnwise(arg, name, [&](const ConstantSP& v) -> ConstantSP {
        Doubles x(v, name);
        double* o;
        VectorSP out = doubleVector(x.size(), o);
        double total = 0;
        bool any = false;
        const BlockChecks checks;
        for (INDEX from = 0, to = 0; from < x.size(); from = to) {
            to = checks.blockEnd(from, x.size());
            for (INDEX i = from; i < to; ++i) {
                double a = x[i];
                if (a != NULL_DOUBLE) {
                    double p = a * a;
                    if (K >= 3) p *= a;
                    if (K >= 4) p *= a;
                    total += p;
                    any = true;
                }
                o[i] = any ? total : NULL_DOUBLE;
            }
        }
        nullNonFinite(o, x.size());
        return out;
    });
}

ConstantSP cumsum2Body(Heap*, std::vector<ConstantSP>& args) { return cumPowerSum<2>(args[0], "cumsum2"); }
ConstantSP cumsum3Body(Heap*, std::vector<ConstantSP>& args) { return cumPowerSum<3>(args[0], "cumsum3"); }
ConstantSP cumsum4Body(Heap*, std::vector<ConstantSP>& args) { return cumPowerSum<4>(args[0], "cumsum4"); }

// ---- two variables --------------------------------------------------------------------

using PairMoments = CoMoments<true>;

// The pairwise statistic `emit(state)` of each prefix of x and y.
template <class Emit>
ConstantSP cumPairVectors(const ConstantSP& first, const ConstantSP& second, const char* name, Emit emit) {
    std::vector<ConstantSP> args{first, second};
    requireVector(args[0], name, "first argument");
    requireVector(args[1], name, "second argument");
    if (args[0]->size() != args[1]->size()) {
        throw RuntimeException(std::string(name) + ": the two vectors must have the same length.");
    }
    Doubles x(args[0], name, "first argument"), y(args[1], name, "second argument");
    double* o;
    VectorSP out = doubleVector(x.size(), o);
    PairMoments s;
    const BlockChecks checks;
    for (INDEX from = 0, to = 0; from < x.size(); from = to) {
        to = checks.blockEnd(from, x.size());
        for (INDEX i = from; i < to; ++i) {
            if (x[i] != NULL_DOUBLE && y[i] != NULL_DOUBLE) s.add(x[i], y[i]);
            o[i] = emit(s);
        }
    }
    nullNonFinite(o, x.size());
    return out;
}

template <class Emit>
ConstantSP cumPairs(std::vector<ConstantSP>& args, const char* name, Emit emit) {
    return columnwisePair(args[0], args[1], name, [&](const ConstantSP& x, const ConstantSP& y) {
        return cumPairVectors(x, y, name, emit);
    });
}

ConstantSP cumcovarBody(Heap*, std::vector<ConstantSP>& args) {
    return cumPairs(args, "cumcovar", [](const PairMoments& s) {
        return s.count < 2 ? NULL_DOUBLE
                           : std::ldexp(s.cxy / static_cast<double>(s.count - 1), s.ux.exponent(1) + s.uy.exponent(1));
    });
}

ConstantSP cumcorrBody(Heap*, std::vector<ConstantSP>& args) {
    return cumPairs(args, "cumcorr", [](const PairMoments& s) {
        if (s.count < 2 || s.flat(s.m2x, s.mx) || s.flat(s.m2y, s.my)) {
            return NULL_DOUBLE;
        }
        return std::max(-1.0, std::min(1.0, s.cxy / (std::sqrt(s.m2x) * std::sqrt(s.m2y))));
    });
}

// beta(Y, X): the slope of Y regressed on X, covar(X, Y) / var(X).
ConstantSP cumbetaBody(Heap*, std::vector<ConstantSP>& args) {
    std::vector<ConstantSP> swapped{args[1], args[0]};
    return cumPairs(swapped, "cumbeta", [](const PairMoments& s) {
        if (s.count < 2 || s.flat(s.m2x, s.mx)) return NULL_DOUBLE;
        return std::ldexp(s.cxy / s.m2x, s.uy.exponent(1) - s.ux.exponent(1));
    });
}

// Running sum of x * w and of w over the pairs where both are non-null.
template <class Emit>
ConstantSP cumWeightedVectors(const ConstantSP& first, const ConstantSP& second, const char* name, Emit emit) {
    std::vector<ConstantSP> args{first, second};
    requireVector(args[0], name, "first argument");
    requireVector(args[1], name, "second argument");
    if (args[0]->size() != args[1]->size()) {
        throw RuntimeException(std::string(name) + ": the two vectors must have the same length.");
    }
    Doubles x(args[0], name, "first argument"), w(args[1], name, "second argument");
    double* o;
    VectorSP out = doubleVector(x.size(), o);
    // Weights and values scaled as they come (lib/weighted_mean.h).
    WeightedMean m;
    const BlockChecks checks;
    for (INDEX from = 0, to = 0; from < x.size(); from = to) {
        to = checks.blockEnd(from, x.size());
        for (INDEX i = from; i < to; ++i) {
            if (x[i] != NULL_DOUBLE && w[i] != NULL_DOUBLE) m.add(x[i], w[i]);
            o[i] = m.any ? emit(m) : NULL_DOUBLE;
        }
    }
    nullNonFinite(o, x.size());
    return out;
}

template <class Emit>
ConstantSP cumWeighted(std::vector<ConstantSP>& args, const char* name, Emit emit) {
    return columnwisePair(args[0], args[1], name, [&](const ConstantSP& x, const ConstantSP& w) {
        return cumWeightedVectors(x, w, name, emit);
    });
}

ConstantSP cumwsumBody(Heap*, std::vector<ConstantSP>& args) {
    return cumWeighted(args, "cumwsum", [](const WeightedMean& m) { return m.total(); });
}

ConstantSP cumwavgBody(Heap*, std::vector<ConstantSP>& args) {
    return cumWeighted(args, "cumwavg", [](const WeightedMean& m) { return m.mean(); });
}

// ---- drawdown and streaks -------------------------------------------------------------

// Largest fall from a running peak so far: relative to the peak (`ratio`,
// the default) or in the data's units. Null until the first value.
ConstantSP cummddBody(Heap*, std::vector<ConstantSP>& args) {
    bool ratio = boolArgument(args, 1, true, "cummdd", "ratio");
    return columnwise(args[0], "cummdd", [&](const ConstantSP& v) -> ConstantSP {
        Doubles x(v, "cummdd");
        double* o;
        VectorSP out = doubleVector(x.size(), o);
        double peak = 0, worst = 0;
        bool any = false;
        const BlockChecks checks;
        for (INDEX from = 0, to = 0; from < x.size(); from = to) {
            to = checks.blockEnd(from, x.size());
            for (INDEX i = from; i < to; ++i) {
                double a = x[i];
                if (a != NULL_DOUBLE) {
                    if (!any || a > peak) peak = a;
                    any = true;
                    double fall = peak - a;
                    if (ratio) fall = peak != 0 ? fall / std::fabs(peak) : 0;
                    if (fall > worst) worst = fall;
                }
                o[i] = any ? worst : NULL_DOUBLE;
            }
        }
        nullNonFinite(o, x.size());
        return out;
    });
}

// The positive streaks of a decimal vector, each run's sum exact in its type
// and scale (a sum the type cannot hold is refused).
ConstantSP decimalStreaks(const Vector& v) {
    const DATA_TYPE type = v.getType();
    const int scale = v.getExtraParamForType();
    return dec::visitDecimal(type, [&](auto tag) -> ConstantSP {
        using U = typename decltype(tag)::type;
        const INDEX n = v.size();
        std::vector<U> copy;
        const U* x = dec::allUnits<U>(v, copy);
        VectorSP out = dec::vectorOf(type, scale, n);
        U* o = static_cast<U*>(out->getDataArray());
        dec::Total run;
        const BlockChecks checks;
        for (INDEX from = 0, to = 0; from < n; from = to) {
            to = checks.blockEnd(from, n);
            for (INDEX i = from; i < to; ++i) {
                if (x[i] == nullOf<U>()) {
                    run = dec::Total();
                    o[i] = nullOf<U>();
                    continue;
                }
                if (x[i] > 0) run.add(x[i]);
                else run = dec::Total();
                o[i] = run.value<U>(type, scale);
            }
        }
        return out;
    });
}

// Sum of the run of positive values ending at each element: 0 at a value that
// is not positive, null at a null (which also ends the run).
ConstantSP cumPositiveStreakBody(Heap*, std::vector<ConstantSP>& args) {
    const char* name = "cumPositiveStreak";
    return columnwise(args[0], name, [&](const ConstantSP& v) -> ConstantSP {
        if (!isNumeric(*v)) throw RuntimeException(std::string(name) + ": the argument must be numeric.");
        if (dec::isDecimalSeries(v)) return decimalStreaks(static_cast<const Vector&>(*v));
        INDEX n = v->size();
        if (isIntegralOrBool(*v)) {
            const Vector* vec = static_cast<const Vector*>(v.get());
            VectorSP out = Util::createVector(DT_LONG, n);
            long long* o = static_cast<long long*>(out->getDataArray());
            // A run's sum is exact or the call fails (flags tested per chunk).
            unsigned long long run = 0;
            for (INDEX start = 0; start < n; start += CHUNK) {
                if (start % INTERRUPT_BLOCK == 0) checkInterrupt();
                int len = static_cast<int>(std::min<INDEX>(CHUNK, n - start));
                vec->getLong(start, len, o + start);
                bool wrapped = false;
                for (int k = 0; k < len; ++k) {
                    long long a = o[start + k];
                    if (a == NULL_LONG) {
                        run = 0;
                        continue;
                    }
                    if (a > 0) agg::addChecked(run, static_cast<unsigned long long>(a), wrapped);
                    else run = 0;
                    o[start + k] = static_cast<long long>(run);
                }
                if (wrapped) throwIntegerOverflow(name, v->getType());
            }
            out->setNullFlag(true);
            return out;
        }
        Doubles x(v, name);
        double* o;
        VectorSP out = doubleVector(n, o);
        double run = 0;
        const BlockChecks checks;
        for (INDEX from = 0, to = 0; from < n; from = to) {
            to = checks.blockEnd(from, n);
            for (INDEX i = from; i < to; ++i) {
                double a = x[i];
                if (a == NULL_DOUBLE) {
                    run = 0;
                    o[i] = NULL_DOUBLE;
                    continue;
                }
                run = a > 0 ? run + a : 0;
                o[i] = run;
            }
        }
        nullNonFinite(o, n);
        return out;
    });
}

const bool registeredCumulative = [] {
    const BuiltinEntry entries[] = {
        {"cumstd", &cumstdBody, 1, 1},        // as pandas `Series.expanding().std()`
        {"cumvar", &cumvarBody, 1, 1},        // as pandas `Series.expanding().var()`
        {"cumstdp", &cumstdpBody, 1, 1},      // as pandas `Series.expanding().std(ddof=0)`
        {"cumvarp", &cumvarpBody, 1, 1},      // as pandas `Series.expanding().var(ddof=0)`
        {"cumsum2", &cumsum2Body, 1, 1},      // as pandas `(s ** 2).cumsum()`
        {"cumsum3", &cumsum3Body, 1, 1},      // as pandas `(s ** 3).cumsum()`
        {"cumsum4", &cumsum4Body, 1, 1},      // as pandas `(s ** 4).cumsum()`
        {"cumwsum", &cumwsumBody, 2, 2},      // as pandas `(x * w).cumsum()` over rows where both are non-null
        {"cumwavg", &cumwavgBody, 2, 2},      // as pandas `(x * w).cumsum() / w.cumsum()` over rows where both are non-null
        {"cumcovar", &cumcovarBody, 2, 2},    // as pandas `x.expanding().cov(y)`
        {"cumcorr", &cumcorrBody, 2, 2},      // as pandas `x.expanding().corr(y)`
        {"cumbeta", &cumbetaBody, 2, 2},      // as pandas `x.expanding().cov(y) / x.expanding().var()` for cumbeta(y, x)
        {"cummdd", &cummddBody, 1, 2},        // as numpy `max.accumulate((max.accumulate(x) - x) / max.accumulate(x))`
        {"cumPositiveStreak", &cumPositiveStreakBody, 1, 1},  // as pandas `s.groupby((s <= 0).cumsum()).cumsum()` of positives
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace cum
}  // namespace lib
}  // namespace krv
