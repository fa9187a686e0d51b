// Exponentially weighted statistics, as pandas' `Series.ewm`: the decay is
// given by exactly one of com, span, halflife or alpha; `adjust` weighs the
// observations by (1 - alpha)^k over the sum of weights (else the recursive
// form); `ignoreNA` leaves nulls out of the weights' positions (else a null
// still ages the earlier observations); a value needs `minPeriods`
// observations (at least one). Arguments in pandas' order:
//   ewmMean(X, [com], [span], [halflife], [alpha], [minPeriods], [adjust], [ignoreNA])
//   ewmVar / ewmStd(X, ..., [ignoreNA], [bias])
//   ewmCov(X, Y, [com], ..., [ignoreNA], [bias]);  ewmCorr(X, Y, [com], ..., [ignoreNA])
// A matrix is computed column by column.
#include <algorithm>
#include <cmath>

#include "lib/ewm_state.h"
#include "lib/script_lib_cumulative.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {

// Options from the arguments starting at `first` (com).
ewm::Options ewm::options(const std::vector<ConstantSP>& args, size_t first, const char* name, bool hasBias) {
    using cum::absent;
    using cum::boolArgument;
    using cum::numberArgument;
    Options o;
    int given = 0;
    for (size_t i = first; i < first + 4; ++i) given += !absent(args, i);
    if (given != 1) {
        throw RuntimeException(std::string(name) + ": exactly one of com, span, halflife and alpha must be given.");
    }
    if (!absent(args, first)) {
        double com = numberArgument(args, first, 0, name, "com");
        if (!(com >= 0)) throw RuntimeException(std::string(name) + ": com must be at least 0.");
        o.alpha = 1.0 / (1.0 + com);
    } else if (!absent(args, first + 1)) {
        double span = numberArgument(args, first + 1, 0, name, "span");
        if (!(span >= 1)) throw RuntimeException(std::string(name) + ": span must be at least 1.");
        o.alpha = 2.0 / (span + 1.0);
    } else if (!absent(args, first + 2)) {
        double halflife = numberArgument(args, first + 2, 0, name, "halflife");
        if (!(halflife > 0)) throw RuntimeException(std::string(name) + ": halflife must be positive.");
        o.alpha = 1.0 - std::exp(std::log(0.5) / halflife);
    } else {
        double alpha = numberArgument(args, first + 3, 0, name, "alpha");
        if (!(alpha > 0 && alpha <= 1)) throw RuntimeException(std::string(name) + ": alpha must be in (0, 1].");
        o.alpha = alpha;
    }
    double minPeriods = numberArgument(args, first + 4, 0, name, "minPeriods");
    if (!(minPeriods >= 0) || minPeriods != std::floor(minPeriods) || minPeriods > MAX_VECTOR_SIZE) {
        throw RuntimeException(std::string(name) + ": minPeriods must be a non-negative integer.");
    }
    o.minPeriods = std::max<INDEX>(1, static_cast<INDEX>(minPeriods));
    o.adjust = boolArgument(args, first + 5, true, name, "adjust");
    o.ignoreNA = boolArgument(args, first + 6, false, name, "ignoreNA");
    if (hasBias) o.bias = boolArgument(args, first + 7, false, name, "bias");
    return o;
}

namespace cum {
namespace {

using EwmOptions = ewm::Options;
using ewm::kCorrelationWeightFloor;

EwmOptions ewmOptions(const std::vector<ConstantSP>& args, size_t first, const char* name, bool hasBias) {
    return ewm::options(args, first, name, hasBias);
}

// Weighted mean of each prefix (pandas' `ewma`).
void ewmMeanRun(const double* x, INDEX n, const EwmOptions& opt, double* out) {
    ewm::Mean state;
    for (INDEX i = 0; i < n; ++i) out[i] = state.step(x[i], opt);
}

// Weighted covariance of each prefix of the pairs (pandas' `ewmcov`), in
// place too (element i is read before it is written).
template <bool Same>
void ewmCovRun(const double* x, const double* y, INDEX n, const EwmOptions& opt, bool bias, double* out,
               double weightFloor = 0) {
    ewm::Cov<Same> state;
    for (INDEX i = 0; i < n; ++i) out[i] = state.step(x[i], Same ? x[i] : y[i], opt, bias, weightFloor);
}

// Values so large that products of their deviations could overflow are
// taken in smaller units: `scaled` holds them times 2^-k (k returned; 0 and
// `scaled` untouched when the values need none). Variances and covariances
// are scale-free but for a factor 2^2k (2^(kx+ky)), correlations are not
// changed, so a statistic whose value is finite is given.
int smallerUnits(const double* x, INDEX n, std::vector<double>& scaled) {
    double largest = 0;
    for (INDEX i = 0; i < n; ++i)
        if (x[i] != NULL_DOUBLE && std::fabs(x[i]) <= DBL_MAX) largest = std::max(largest, std::fabs(x[i]));
    if (largest <= 0x1p500) return 0;
    const int k = std::ilogb(largest) + 1;
    scaled.resize(static_cast<size_t>(n));
    for (INDEX i = 0; i < n; ++i) scaled[static_cast<size_t>(i)] = x[i] == NULL_DOUBLE ? NULL_DOUBLE : std::ldexp(x[i], -k);
    return k;
}

ConstantSP ewmMeanBody(Heap*, std::vector<ConstantSP>& args) {
    EwmOptions opt = ewmOptions(args, 1, "ewmMean", false);
    return columnwise(args[0], "ewmMean", [&](const ConstantSP& v) -> ConstantSP {
        Doubles x(v, "ewmMean");
        double* o;
        VectorSP out = doubleVector(x.size(), o);
        ewmMeanRun(x.data(), x.size(), opt, o);
        nullNonFinite(o, x.size());
        return out;
    });
}

ConstantSP ewmVariance(std::vector<ConstantSP>& args, const char* name, bool root) {
    EwmOptions opt = ewmOptions(args, 1, name, true);
    return columnwise(args[0], name, [&](const ConstantSP& v) -> ConstantSP {
        Doubles x(v, name);
        double* o;
        VectorSP out = doubleVector(x.size(), o);
        std::vector<double> scaled;
        const int k = smallerUnits(x.data(), x.size(), scaled);
        const double* values = k != 0 ? scaled.data() : x.data();
        ewmCovRun<true>(values, values, x.size(), opt, opt.bias, o);
        for (INDEX i = 0; i < x.size(); ++i) o[i] = ewm::varianceValue(o[i], root, k);
        nullNonFinite(o, x.size());
        return out;
    });
}

ConstantSP ewmVarBody(Heap*, std::vector<ConstantSP>& args) { return ewmVariance(args, "ewmVar", false); }
ConstantSP ewmStdBody(Heap*, std::vector<ConstantSP>& args) { return ewmVariance(args, "ewmStd", true); }

struct PairInput {
    PairInput(std::vector<ConstantSP>& args, const char* name)
        : x((requireVector(args[0], name, "first argument"), args[0]), name, "first argument"),
          y((requireVector(args[1], name, "second argument"), args[1]), name, "second argument") {
        if (x.size() != y.size()) {
            throw RuntimeException(std::string(name) + ": the two vectors must have the same length.");
        }
    }
    Doubles x, y;
};

ConstantSP ewmCovBody(Heap*, std::vector<ConstantSP>& args) {
    EwmOptions opt = ewmOptions(args, 2, "ewmCov", true);
    return columnwisePair(args[0], args[1], "ewmCov", [&](const ConstantSP& a, const ConstantSP& b) -> ConstantSP {
        std::vector<ConstantSP> pair{a, b};
        PairInput in(pair, "ewmCov");
        double* o;
        VectorSP out = doubleVector(in.x.size(), o);
        std::vector<double> sx, sy;
        const int kx = smallerUnits(in.x.data(), in.x.size(), sx), ky = smallerUnits(in.y.data(), in.y.size(), sy);
        ewmCovRun<false>(kx != 0 ? sx.data() : in.x.data(), ky != 0 ? sy.data() : in.y.data(), in.x.size(), opt,
                         opt.bias, o);
        if (kx + ky != 0)
            for (INDEX i = 0; i < in.x.size(); ++i)
                if (o[i] != NULL_DOUBLE) o[i] = std::ldexp(o[i], kx + ky);
        nullNonFinite(o, in.x.size());
        return out;
    });
}

// Covariance over the square root of the two variances, all three over the
// rows where both values are non-null.
ConstantSP ewmCorrVectors(const ConstantSP& a, const ConstantSP& b, const EwmOptions& opt) {
    std::vector<ConstantSP> pair{a, b};
    PairInput in(pair, "ewmCorr");
    INDEX n = in.x.size();
    double* o;
    VectorSP out = doubleVector(n, o);
    std::vector<double> x(static_cast<size_t>(n)), y(static_cast<size_t>(n));
    std::vector<double> sx, sy;
    const int kx = smallerUnits(in.x.data(), n, sx), ky = smallerUnits(in.y.data(), n, sy);
    const double* ax = kx != 0 ? sx.data() : in.x.data();
    const double* ay = ky != 0 ? sy.data() : in.y.data();
    for (INDEX i = 0; i < n; ++i) {
        bool both = ax[i] != NULL_DOUBLE && ay[i] != NULL_DOUBLE;
        x[i] = both ? ax[i] : NULL_DOUBLE;
        y[i] = both ? ay[i] : NULL_DOUBLE;
    }
    ewmCovRun<false>(x.data(), y.data(), n, opt, true, o, kCorrelationWeightFloor);
    // in place: element i is read before it is written
    ewmCovRun<true>(x.data(), x.data(), n, opt, true, x.data(), kCorrelationWeightFloor);
    ewmCovRun<true>(y.data(), y.data(), n, opt, true, y.data(), kCorrelationWeightFloor);
    const std::vector<double>& varX = x;
    const std::vector<double>& varY = y;
    for (INDEX i = 0; i < n; ++i) o[i] = ewm::Corr::of(o[i], varX[i], varY[i]);
    return out;
}

ConstantSP ewmCorrBody(Heap*, std::vector<ConstantSP>& args) {
    EwmOptions opt = ewmOptions(args, 2, "ewmCorr", false);
    return columnwisePair(args[0], args[1], "ewmCorr",
                          [&](const ConstantSP& a, const ConstantSP& b) { return ewmCorrVectors(a, b, opt); });
}

const bool registeredEwm = [] {
    const BuiltinEntry entries[] = {
        {"ewmMean", &ewmMeanBody, 2, 8},  // as pandas `Series.ewm(com, span, halflife, alpha, min_periods, adjust, ignore_na).mean()`
        {"ewmVar", &ewmVarBody, 2, 9},    // as pandas `Series.ewm(...).var(bias)`
        {"ewmStd", &ewmStdBody, 2, 9},    // as pandas `Series.ewm(...).std(bias)`
        {"ewmCov", &ewmCovBody, 3, 10},   // as pandas `Series.ewm(...).cov(other, bias)`
        {"ewmCorr", &ewmCorrBody, 3, 9},  // as pandas `Series.ewm(...).corr(other)`
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace cum
}  // namespace lib
}  // namespace krv
