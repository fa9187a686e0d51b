// Aggregate built-ins: sums, means, extremes, counts, order statistics and
// moments. Nulls are ignored; too few values for the definition give a
// null. Sample statistics (std, var, covar, corr) divide by n - 1; skew and
// kurtosis are bias-corrected (kurtosis in excess form), as pandas computes
// them.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#include "krv/expression.h"
#include "runtime/builtin_table.h"
#include "vector/sort_kernels.h"
#include "lib/interpolation.h"
#include "lib/aggregate_kernels.h"
#include "lib/decimal_folds.h"
#include "lib/script_lib.h"
#include "lib/weighted_mean.h"
#include "lib/script_lib_statistics.h"
#include "lib/script_lib_statistics_noise.h"

namespace krv {
namespace lib {
namespace {

struct Moments {
    INDEX n = 0;
    double mean = 0;
};

// The mean of the non-null values, also where their sum leaves the doubles
// while the mean does not (1e308, 1e308): then summed in units of 2^64.
Moments meanOf(const Doubles& x) {
    Moments m;
    double sum = 0;
    for (INDEX i = 0; i < x.size(); ++i) {
        if (x[i] != NULL_DOUBLE) {
            sum += x[i];
            ++m.n;
        }
    }
    if (m.n > 0) m.mean = sum / m.n;
    if (m.n > 0 && !(std::fabs(m.mean) <= DBL_MAX)) {
        double scaled = 0;
        for (INDEX i = 0; i < x.size(); ++i)
            if (x[i] != NULL_DOUBLE) scaled += x[i] * 0x1p-64;
        m.mean = scaled / m.n * 0x1p64;
    }
    return m;
}

// Deviations from the mean that cannot overflow: (x - mean) / 2 times a
// power of two that brings the largest to [1/2, 1) (exact for all but
// subnormal values). A statistic of them is scale-free, so one whose value
// is finite is given even where squares of the deviations would overflow.
struct HalfDeviations {
    double mean = 0;
    double scale = 1;  // the deviation (x - mean) is at(x) * 2 / scale
    HalfDeviations(const Doubles& x, const Doubles* pair, double mu) : mean(mu) {
        double spread = 0;
        for (INDEX i = 0; i < x.size(); ++i)
            if (x[i] != NULL_DOUBLE && (!pair || (*pair)[i] != NULL_DOUBLE))
                spread = std::max(spread, std::fabs(x[i] * 0.5 - mean * 0.5));
        if (spread > 0 && spread <= DBL_MAX) scale = std::ldexp(1.0, -std::ilogb(spread) - 1);
    }
    double at(double v) const { return (v * 0.5 - mean * 0.5) * scale; }
    // Powers of two a quantity of the deviations' units^k gains back in the values' own units.
    int exponent(int k) const { return k * (1 - std::ilogb(scale)); }
    double unscaled(double q, int k) const { return std::ldexp(q, exponent(k)); }
};

// Sums of the powers 2..4 of the deviations from the mean, and the largest
// magnitude among the values (the scale of their rounding error).
struct CentralSums {
    double s2 = 0, s3 = 0, s4 = 0;
    double maxAbs = 0;
};

CentralSums centralSums(const Doubles& x, double mean) {
    CentralSums c;
    for (INDEX i = 0; i < x.size(); ++i) {
        if (x[i] == NULL_DOUBLE) continue;
        double d = x[i] - mean, d2 = d * d;
        c.s2 += d2;
        c.s3 += d2 * d;
        c.s4 += d2 * d2;
        c.maxAbs = std::max(c.maxAbs, std::fabs(x[i]));
    }
    return c;
}

// Sums of the powers 2..4 of the deviations from the mean scaled by a power
// of two that brings the largest to [1/2, 1), so no power overflows or
// underflows whatever the data's magnitude; `unit` is the values' rounding,
// eps * max|x|, in the same units.
struct ScaledSums {
    double s2 = 0, s3 = 0, s4 = 0;
    double unit = 0;
};

ScaledSums scaledCentralSums(const Doubles& x, double mean) {
    double spread = 0, maxAbs = 0, residual = 0;
    INDEX n = 0;
    for (INDEX i = 0; i < x.size(); ++i) {
        if (x[i] == NULL_DOUBLE) continue;
        spread = std::max(spread, std::fabs(x[i] - mean));
        maxAbs = std::max(maxAbs, std::fabs(x[i]));
        residual += x[i] - mean;
        ++n;
    }
    // The mean's own rounding (about eps * |mean|, large beside a small spread
    // of data far from zero) is taken off every deviation: their mean.
    double shift = 0;
    if (n > 0 && std::fabs(residual) <= DBL_MAX) {
        shift = residual / static_cast<double>(n);
        spread += std::fabs(shift);
    }
    ScaledSums c;
    const double scale = spread > 0 && spread <= DBL_MAX ? std::ldexp(1.0, -std::ilogb(spread) - 1) : 1.0;
    for (INDEX i = 0; i < x.size(); ++i) {
        if (x[i] == NULL_DOUBLE) continue;
        double d = ((x[i] - mean) - shift) * scale, d2 = d * d;
        c.s2 += d2;
        c.s3 += d2 * d;
        c.s4 += d2 * d2;
    }
    c.unit = std::numeric_limits<double>::epsilon() * maxAbs * scale;
    return c;
}

// A sum of n k-th powers of deviations that are nothing but rounding error
// stays below n * unit^k; such a sum counts as zero (as pandas treats it), so
// that values equal up to rounding have no skew or kurtosis. The bound
// follows the data's scale: small but genuine spreads (daily returns of 1e-5)
// keep their moments.
double withoutRoundingNoise(double sum, const ScaledSums& c, INDEX n, int power) {
    return powerSumIsNoise(sum, static_cast<double>(n), c.unit, power) ? 0.0 : sum;
}

// A numeric vector or pair (read block by block by the aggregate kernels);
// null for scalars and other values, which go through Doubles.
const Vector* numericVector(const ConstantSP& v) {
    if (!v || v->isScalar() || !(v->isVector() || v->isPair()) || !isNumeric(*v)) return nullptr;
    return static_cast<const Vector*>(v.get());
}

// A decimal vector or pair (not a matrix); null for other values.
const Vector* decimalVector(const ConstantSP& v) {
    if (!dec::isDecimal(v) || v->isScalar() || v->isMatrix() || !(v->isVector() || v->isPair())) return nullptr;
    return static_cast<const Vector*>(v.get());
}

// The sum of an integral vector's non-null values as a LONG, null when
// there is none; exact, or an overflow error when it does not fit.
ConstantSP integralSum(const Vector& vec) {
    agg::IntegralSum s;
    bool done = visitRawType(vec.getType(), [&](auto tag) {
        using U = typename decltype(tag)::type;
        if constexpr (agg::IS_INTEGRAL_UNIT<U>) {
            s = agg::sumUnits<U>(vec);
            return true;
        } else {
            return false;
        }
    });
    if (!done) s = agg::sumUnits<long long>(vec);
    return new Long(s.value("sum", vec.getType()));
}

ConstantSP sumBody(Heap*, std::vector<ConstantSP>& args) {
    const ConstantSP& v = args[0];
    if (v && (v->getCategory() == INTEGRAL || v->getCategory() == LOGICAL) && !v->isScalar() && v->isArray()) {
        return integralSum(*static_cast<const Vector*>(v.get()));
    }
    if (v && v->isScalar() && (v->getCategory() == INTEGRAL || v->getCategory() == LOGICAL)) {
        return new Long(v->isNull() ? NULL_LONG : v->getLong());
    }
    // Decimals keep their type and scale: the exact sum, or the overflow error.
    if (dec::isDecimal(v) && v->isScalar()) return v->getValue();
    if (const Vector* vec = decimalVector(v)) return dec::sum(*vec);
    if (const Vector* vec = numericVector(v)) {
        agg::DoubleSum s = agg::sumAsDoubles(*vec);
        return doubleScalar(s.count() > 0 ? s.total() : NULL_DOUBLE);
    }
    Doubles x(v, "sum");
    double total = 0;
    INDEX n = 0;
    for (INDEX i = 0; i < x.size(); ++i) {
        if (x[i] != NULL_DOUBLE) {
            total += x[i];
            ++n;
        }
    }
    return doubleScalar(n > 0 ? total : NULL_DOUBLE);
}

ConstantSP sum2Body(Heap*, std::vector<ConstantSP>& args) {
    Doubles x(args[0], "sum2");
    double total = 0;
    INDEX n = 0;
    for (INDEX i = 0; i < x.size(); ++i) {
        if (x[i] != NULL_DOUBLE) {
            total += x[i] * x[i];
            ++n;
        }
    }
    return doubleScalar(n > 0 ? total : NULL_DOUBLE);
}

ConstantSP prodBody(Heap*, std::vector<ConstantSP>& args) {
    Doubles x(args[0], "prod");
    double total = 1;
    INDEX n = 0;
    for (INDEX i = 0; i < x.size(); ++i) {
        if (x[i] != NULL_DOUBLE) {
            total *= x[i];
            ++n;
        }
    }
    return doubleScalar(n > 0 ? total : NULL_DOUBLE);
}

ConstantSP avgBody(Heap*, std::vector<ConstantSP>& args) {
    if (const Vector* vec = numericVector(args[0])) {
        agg::DoubleSum s = agg::sumAsDoubles(*vec);
        const double mean = s.count() > 0 ? s.total() / s.count() : NULL_DOUBLE;
        // A sum that left the doubles: the mean in smaller units (meanOf).
        if (mean == NULL_DOUBLE || std::fabs(mean) <= DBL_MAX) return doubleScalar(mean);
    }
    Doubles x(args[0], "avg");
    Moments m = meanOf(x);
    return doubleScalar(m.n > 0 ? m.mean : NULL_DOUBLE);
}

ConstantSP varianceOf(const ConstantSP& value, const char* name, bool sample, bool root) {
    Doubles x(value, name);
    Moments m = meanOf(x);
    INDEX need = sample ? 2 : 1;
    if (m.n < need) return doubleScalar(NULL_DOUBLE);
    double var = centralSums(x, m.mean).s2 / (sample ? m.n - 1 : m.n);
    if (!(var <= DBL_MAX)) {
        // The squares overflowed: the same over scaled deviations.
        HalfDeviations d(x, nullptr, m.mean);
        double s2 = 0;
        for (INDEX i = 0; i < x.size(); ++i) {
            if (x[i] == NULL_DOUBLE) continue;
            const double t = d.at(x[i]);
            s2 += t * t;
        }
        const double v = s2 / (sample ? m.n - 1 : m.n);
        return doubleScalar(root ? d.unscaled(std::sqrt(v), 1) : d.unscaled(v, 2));
    }
    return doubleScalar(root ? std::sqrt(var) : var);
}

ConstantSP stdBody(Heap*, std::vector<ConstantSP>& args) { return varianceOf(args[0], "std", true, true); }
ConstantSP stdpBody(Heap*, std::vector<ConstantSP>& args) { return varianceOf(args[0], "stdp", false, true); }
ConstantSP varBody(Heap*, std::vector<ConstantSP>& args) { return varianceOf(args[0], "var", true, false); }
ConstantSP varpBody(Heap*, std::vector<ConstantSP>& args) { return varianceOf(args[0], "varp", false, false); }

ConstantSP skewBody(Heap*, std::vector<ConstantSP>& args) {
    Doubles x(args[0], "skew");
    Moments m = meanOf(x);
    if (m.n < 3) return doubleScalar(NULL_DOUBLE);
    ScaledSums c = scaledCentralSums(x, m.mean);
    double s2 = withoutRoundingNoise(c.s2, c, m.n, 2);
    double s3 = withoutRoundingNoise(c.s3, c, m.n, 3);
    if (s2 == 0) return doubleScalar(0);
    double n = m.n;
    return doubleScalar(n * std::sqrt(n - 1) / (n - 2) * (s3 / std::pow(s2, 1.5)));
}

ConstantSP kurtosisBody(Heap*, std::vector<ConstantSP>& args) {
    Doubles x(args[0], "kurtosis");
    Moments m = meanOf(x);
    if (m.n < 4) return doubleScalar(NULL_DOUBLE);
    ScaledSums c = scaledCentralSums(x, m.mean);
    double s2 = withoutRoundingNoise(c.s2, c, m.n, 2);
    double s4 = withoutRoundingNoise(c.s4, c, m.n, 4);
    double n = m.n;
    double denominator = (n - 2) * (n - 3) * s2 * s2;
    if (denominator == 0) return doubleScalar(0);
    double adjust = 3 * (n - 1) * (n - 1) / ((n - 2) * (n - 3));
    return doubleScalar(n * (n + 1) * (n - 1) * s4 / denominator - adjust);
}

ConstantSP medBody(Heap*, std::vector<ConstantSP>& args) {
    Doubles x(args[0], "med");
    std::vector<double> values;
    values.reserve(x.size());
    const BlockChecks checks;
    for (INDEX from = 0, to = 0; from < x.size(); from = to) {
        to = checks.blockEnd(from, x.size());
        for (INDEX i = from; i < to; ++i)
            if (x[i] != NULL_DOUBLE) values.push_back(x[i]);
    }
    if (values.empty()) return doubleScalar(NULL_DOUBLE);
    size_t mid = values.size() / 2;
    vecimpl::selectNth(values.data(), values.data() + mid, values.data() + values.size());
    double upper = values[mid];
    if (values.size() % 2 == 1) return doubleScalar(upper);
    double lower = stat::extremeOf<true>(values.data(), 0, mid);
    return doubleScalar(midpoint(lower, upper));
}

// Pairs of two equally long vectors where both values are present.
struct PairSums {
    INDEX n = 0;
    double sx = 0, sy = 0;
};

void checkSameSize(const Doubles& x, const Doubles& y, const char* name) {
    if (x.size() != y.size()) {
        throw RuntimeException(std::string(name) + ": the arguments have different sizes (" + std::to_string(x.size()) +
                               " and " + std::to_string(y.size()) + ").");
    }
}

ConstantSP covarOrCorr(std::vector<ConstantSP>& args, bool corr) {
    const char* name = corr ? "corr" : "covar";
    Doubles x(args[0], name, "first argument"), y(args[1], name, "second argument");
    checkSameSize(x, y, name);
    PairSums s;
    for (INDEX i = 0; i < x.size(); ++i) {
        if (x[i] == NULL_DOUBLE || y[i] == NULL_DOUBLE) continue;
        s.sx += x[i];
        s.sy += y[i];
        ++s.n;
    }
    if (s.n < 2) return doubleScalar(NULL_DOUBLE);
    double mx = s.sx / s.n, my = s.sy / s.n;
    if (!(std::fabs(mx) <= DBL_MAX) || !(std::fabs(my) <= DBL_MAX)) {
        // A sum left the doubles: the means in units of 2^64.
        double ax = 0, ay = 0;
        for (INDEX i = 0; i < x.size(); ++i) {
            if (x[i] == NULL_DOUBLE || y[i] == NULL_DOUBLE) continue;
            ax += x[i] * 0x1p-64;
            ay += y[i] * 0x1p-64;
        }
        mx = ax / s.n * 0x1p64;
        my = ay / s.n * 0x1p64;
    }
    // Over deviations scaled apart (HalfDeviations), so that no product
    // overflows: the correlation is scale-free, the covariance scaled back.
    HalfDeviations hx(x, &y, mx), hy(y, &x, my);
    double cxy = 0, cxx = 0, cyy = 0;
    for (INDEX i = 0; i < x.size(); ++i) {
        if (x[i] == NULL_DOUBLE || y[i] == NULL_DOUBLE) continue;
        double dx = hx.at(x[i]), dy = hy.at(y[i]);
        cxy += dx * dy;
        cxx += dx * dx;
        cyy += dy * dy;
    }
    if (!corr) return doubleScalar(std::ldexp(cxy / (s.n - 1), hx.exponent(1) + hy.exponent(1)));
    if (cxx == 0 || cyy == 0) return doubleScalar(NULL_DOUBLE);
    return doubleScalar(cxy / std::sqrt(cxx * cyy));
}

ConstantSP covarBody(Heap*, std::vector<ConstantSP>& args) { return covarOrCorr(args, false); }
ConstantSP corrBody(Heap*, std::vector<ConstantSP>& args) { return covarOrCorr(args, true); }

ConstantSP weighted(std::vector<ConstantSP>& args, bool average) {
    const char* name = average ? "wavg" : "wsum";
    Doubles x(args[0], name, "first argument"), w(args[1], name, "second argument");
    checkSameSize(x, w, name);
    if (average) {
        // Weights and values scaled as they come (lib/weighted_mean.h).
        WeightedMean m;
        for (INDEX i = 0; i < x.size(); ++i)
            if (x[i] != NULL_DOUBLE && w[i] != NULL_DOUBLE) m.add(x[i], w[i]);
        const double r = m.mean();
        return doubleScalar(std::isfinite(r) ? r : NULL_DOUBLE);
    }
    double sxw = 0;
    INDEX n = 0;
    for (INDEX i = 0; i < x.size(); ++i) {
        if (x[i] == NULL_DOUBLE || w[i] == NULL_DOUBLE) continue;
        sxw += x[i] * w[i];
        ++n;
    }
    if (n == 0) return doubleScalar(NULL_DOUBLE);
    return doubleScalar(sxw);
}

ConstantSP wavgBody(Heap*, std::vector<ConstantSP>& args) { return weighted(args, true); }
ConstantSP wsumBody(Heap*, std::vector<ConstantSP>& args) { return weighted(args, false); }

ConstantSP countBody(Heap*, std::vector<ConstantSP>& args) {
    const ConstantSP& v = args[0];
    if (!v) throw RuntimeException("count: the argument is empty.");
    if (v->isScalar()) return new Int(v->isNull() ? 0 : 1);
    if (v->isTable()) return new Int(v->rows());
    if (const Vector* vec = numericVector(v)) return new Int(static_cast<INDEX>(agg::countAsDoubles(*vec)));
    INDEX n = 0;
    for (INDEX i = 0; i < v->size(); ++i) n += !v->isNull(i);
    return new Int(n);
}

// A null of the value's type (VOID when the type has none).
ConstantSP nullOf(const ConstantSP& v) {
    ConstantSP null = Util::createNullConstant(v->getType(), v->getExtraParamForType());
    return null ? null : Expression::null_;
}

ConstantSP firstBody(Heap*, std::vector<ConstantSP>& args) {
    const ConstantSP& v = args[0];
    if (v->isScalar()) return v;
    if (v->size() == 0) return nullOf(v);
    return v->get(0);
}

ConstantSP lastBody(Heap*, std::vector<ConstantSP>& args) {
    const ConstantSP& v = args[0];
    if (v->isScalar()) return v;
    if (v->size() == 0) return nullOf(v);
    return v->get(v->size() - 1);
}

// Position of the first extreme non-null value; -1 when there is none.
INDEX extremePosition(const ConstantSP& v, const char* name, bool wantMax) {
    if (v->isScalar()) return v->isNull() ? -1 : 0;
    DATA_CATEGORY cat = v->getCategory();
    if (!v->isArray()) throw RuntimeException(std::string(name) + ": the argument must be a scalar or a vector.");
    const Vector* vec = static_cast<const Vector*>(v.get());
    // Decimals by their units: exact, where doubles would round them alike.
    if (decimalVector(v)) return dec::extremePosition(*vec, wantMax);
    INDEX best = -1;
    if (cat == INTEGRAL || cat == LOGICAL || cat == TEMPORAL) {
        // By the storage units (nulls compare as the sentinels they are).
        const INDEX n = vec->size();
        bool done = visitRawType(vec->getType(), [&](auto tag) {
            using U = typename decltype(tag)::type;
            if constexpr (agg::IS_INTEGRAL_UNIT<U>) {
                best = agg::extremePosition<U>(
                    n, wantMax, vec->getNullFlag(),
                    [&](INDEX start, int len, U* buf) { return agg::unitWindow<U>(*vec, start, len, buf); },
                    agg::splitReads(*vec));
                return true;
            } else {
                return false;
            }
        });
        if (!done) {
            best = agg::extremePosition<long long>(
                n, wantMax, vec->getNullFlag(),
                [&](INDEX start, int len, long long* buf) { return vec->getLongConst(start, len, buf); },
                agg::splitReads(*vec));
        }
        return best;
    }
    if (cat == LITERAL) {
        std::string bestValue;
        for (INDEX i = 0; i < vec->size(); ++i) {
            if (vec->isNull(i)) continue;
            std::string s = vec->getString(i);
            if (best < 0 || (wantMax ? s > bestValue : s < bestValue)) {
                best = i;
                bestValue = std::move(s);
            }
        }
        return best;
    }
    if (numericVector(v)) {
        return agg::extremePosition<double>(
            vec->size(), wantMax, agg::mayHoldNull(*vec),
            [&](INDEX start, int len, double* buf) { return vec->getDoubleConst(start, len, buf); },
            agg::splitReads(*vec));
    }
    Doubles x(v, name);
    double bestValue = 0;
    for (INDEX i = 0; i < x.size(); ++i) {
        if (x[i] == NULL_DOUBLE) continue;
        if (best < 0 || (wantMax ? x[i] > bestValue : x[i] < bestValue)) {
            best = i;
            bestValue = x[i];
        }
    }
    return best;
}

ConstantSP extremeValue(const ConstantSP& v, const char* name, bool wantMax) {
    INDEX at = extremePosition(v, name, wantMax);
    if (v->isScalar()) return v;
    if (at >= 0) return v->get(at);
    return nullOf(v);
}

ConstantSP maxBody(Heap*, std::vector<ConstantSP>& args) { return extremeValue(args[0], "max", true); }
ConstantSP minBody(Heap*, std::vector<ConstantSP>& args) { return extremeValue(args[0], "min", false); }
ConstantSP imaxBody(Heap*, std::vector<ConstantSP>& args) {
    INDEX at = extremePosition(args[0], "imax", true);
    return new Int(at < 0 ? NULL_INT : at);
}
ConstantSP iminBody(Heap*, std::vector<ConstantSP>& args) {
    INDEX at = extremePosition(args[0], "imin", false);
    return new Int(at < 0 ? NULL_INT : at);
}

const bool registeredStats = [] {
    const BuiltinEntry entries[] = {
        {"sum", &sumBody, 1, 1},         {"sum2", &sum2Body, 1, 1},   {"prod", &prodBody, 1, 1},
        {"avg", &avgBody, 1, 1},         {"mean", &avgBody, 1, 1},    {"std", &stdBody, 1, 1},
        {"stdp", &stdpBody, 1, 1},       {"var", &varBody, 1, 1},     {"varp", &varpBody, 1, 1},
        {"skew", &skewBody, 1, 1},       {"kurtosis", &kurtosisBody, 1, 1}, {"med", &medBody, 1, 1},
        {"covar", &covarBody, 2, 2},     {"corr", &corrBody, 2, 2},   {"wavg", &wavgBody, 2, 2},
        {"wsum", &wsumBody, 2, 2},       {"count", &countBody, 1, 1}, {"first", &firstBody, 1, 1},
        {"last", &lastBody, 1, 1},       {"max", &maxBody, 1, 1},     {"min", &minBody, 1, 1},
        {"imax", &imaxBody, 1, 1},       {"imin", &iminBody, 1, 1},
    };
    return registerBuiltins(entries, true);
}();

}  // namespace
}  // namespace lib
}  // namespace krv
