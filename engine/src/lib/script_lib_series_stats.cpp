// Statistics of a series against itself and of two discrete variables:
// acf (the autocorrelation function, as statsmodels' acf), autocorr (the
// correlation with a lagged copy, as pandas' Series.autocorr) and
// mutualInfo (as scikit-learn's mutual_info_score, in nats).
#include <cmath>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/script_lib.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace {

long long lagArgument(const ConstantSP& v, const char* function, const char* what) {
    if (!v || !v->isScalar() || v->getCategory() != INTEGRAL || v->isNull() || v->getLong() < 0) {
        throw RuntimeException(std::string(function) + ": " + what + " must be a non-negative integer.");
    }
    return v->getLong();
}

// acf(X, maxLag): r_k = sum((x_t - m)(x_{t+k} - m)) / sum((x_t - m)^2) for
// k = 0..maxLag, nulls left out of the sums; null where the series is
// constant or shorter than the lag.
ConstantSP acfBody(Heap*, std::vector<ConstantSP>& args) {
    if (!args[0] || !args[0]->isVector()) throw RuntimeException("acf: X must be a numeric vector.");
    Doubles x(args[0], "acf", "X");
    const long long maxLag = lagArgument(args[1], "acf", "maxLag");
    if (maxLag >= MAX_VECTOR_SIZE) throw RuntimeException("acf: maxLag is too large.");
    const INDEX n = x.size();
    double sum = 0;
    INDEX count = 0;
    for (INDEX i = 0; i < n; ++i) {
        if (x[i] != NULL_DOUBLE) sum += x[i], ++count;
    }
    double* out;
    VectorSP result = doubleVector(static_cast<INDEX>(maxLag + 1), out);
    if (count == 0) {
        for (long long k = 0; k <= maxLag; ++k) out[k] = NULL_DOUBLE;
        return result;
    }
    const double m = sum / static_cast<double>(count);
    double denominator = 0;
    for (INDEX i = 0; i < n; ++i) {
        if (x[i] != NULL_DOUBLE) denominator += (x[i] - m) * (x[i] - m);
    }
    for (long long k = 0; k <= maxLag; ++k) {
        if (!(denominator > 0) || k >= n) {
            out[k] = NULL_DOUBLE;
            continue;
        }
        double s = 0;
        for (INDEX t = 0; t + k < n; ++t) {
            if (x[t] != NULL_DOUBLE && x[t + k] != NULL_DOUBLE) s += (x[t] - m) * (x[t + k] - m);
        }
        out[k] = s / denominator;
    }
    return result;
}

// autocorr(X, lag): the Pearson correlation of X[0:n-lag] and X[lag:n] over
// pairs with both present.
ConstantSP autocorrBody(Heap*, std::vector<ConstantSP>& args) {
    if (!args[0] || !args[0]->isVector()) throw RuntimeException("autocorr: X must be a numeric vector.");
    Doubles x(args[0], "autocorr", "X");
    const long long lag = lagArgument(args[1], "autocorr", "lag");
    const INDEX n = x.size();
    double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0, count = 0;
    for (long long t = 0; t + lag < n; ++t) {
        const double a = x[static_cast<INDEX>(t)], b = x[static_cast<INDEX>(t + lag)];
        if (a == NULL_DOUBLE || b == NULL_DOUBLE) continue;
        sa += a, sb += b, saa += a * a, sbb += b * b, sab += a * b, count += 1;
    }
    if (count < 2) return doubleScalar(NULL_DOUBLE);
    const double cov = sab - sa * sb / count, va = saa - sa * sa / count, vb = sbb - sb * sb / count;
    if (!(va > 0) || !(vb > 0)) return doubleScalar(NULL_DOUBLE);
    return doubleScalar(cov / std::sqrt(va * vb));
}

// mutualInfo(X, Y): sum over the joint values of p(x, y) log(p(x, y) / (p(x) p(y))).
ConstantSP mutualInfoBody(Heap*, std::vector<ConstantSP>& args) {
    const ConstantSP &x = args[0], &y = args[1];
    if (!x || !y || !x->isVector() || !y->isVector() || x->size() != y->size()) {
        throw RuntimeException("mutualInfo: X and Y must be vectors of one length.");
    }
    const INDEX n = x->size();
    if (n == 0) return doubleScalar(NULL_DOUBLE);
    std::unordered_map<std::string, double> px, py, pxy;
    std::vector<std::string> xs(static_cast<size_t>(n)), ys(static_cast<size_t>(n));
    // Each row writes two texts and hashes three (microseconds): a check
    // every short block of rows.
    constexpr INDEX BLOCK = 4096;
    const BlockChecks checks;
    for (INDEX from = 0, to = 0; from < n; from = to) {
        to = checks.blockEnd(from, n, BLOCK);
        static_cast<const Vector*>(x.get())->getString(from, static_cast<int>(to - from), xs.data() + from);
        static_cast<const Vector*>(y.get())->getString(from, static_cast<int>(to - from), ys.data() + from);
    }
    for (INDEX i = 0; i < n; ++i) {
        if (i % BLOCK == 0) checks.check();
        px[xs[i]] += 1;
        py[ys[i]] += 1;
        pxy[xs[i] + '\x1f' + ys[i]] += 1;
    }
    const double total = static_cast<double>(n);
    double mi = 0;
    for (INDEX i = 0; i < n; ++i) {
        if (i % BLOCK == 0) checks.check();
        // Each joint value once: at its first row.
        auto found = pxy.find(xs[i] + '\x1f' + ys[i]);
        if (found->second < 0) continue;
        const double joint = found->second;
        mi += joint / total * std::log(joint * total / (px[xs[i]] * py[ys[i]]));
        found->second = -1;
    }
    return doubleScalar(std::max(0.0, mi));
}

const bool registeredSeriesStats = [] {
    const BuiltinEntry entries[] = {
        {"acf", &acfBody, 2, 2},                // as statsmodels `acf(x, nlags=maxLag, adjusted=False)`
        {"autocorr", &autocorrBody, 2, 2},      // as pandas `Series.autocorr(lag)`
        {"mutualInfo", &mutualInfoBody, 2, 2},  // as scikit-learn `mutual_info_score` (nats)
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace lib
}  // namespace krv
