// Statistics of a series against itself and of two discrete variables:
// acf (the autocorrelation function, as statsmodels' acf), autocorr (the
// correlation with a lagged copy, as pandas' Series.autocorr) and
// mutualInfo (as scikit-learn's mutual_info_score, in nats).
#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>
#include <vector>

#include "krv/interrupt.h"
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

// The roots of unity of an FFT of n points (n a power of two), the roots of
// each pass side by side: root[h + k] = e^(-2 pi i k / 2h) for the pass of
// half-length h, each computed directly, not by a recurrence, so the FFT's
// error stays at a few ulps times log2(n).
struct FftRoots {
    std::vector<double> re, im;
    explicit FftRoots(size_t n) : re(std::max<size_t>(n, 2)), im(std::max<size_t>(n, 2)) {
        for (size_t h = 1; h < n; h <<= 1) {
            for (size_t k = 0; k < h; ++k) {
                const double angle = M_PI * static_cast<double>(k) / static_cast<double>(h);
                re[h + k] = std::cos(angle);
                im[h + k] = -std::sin(angle);
            }
        }
    }
};

// The autocorrelation's two transforms need no reordering: a forward FFT by
// decimation in frequency takes the points in order and leaves the spectrum
// in bit-reversed order, where the power spectrum is taken element by
// element; a transform by decimation in time takes that order back to the
// natural one. The passes of half-length h work on runs of 2h points apart,
// so those with runs of at most BLOCK points run one block at a time, all of
// them while its points are in the cache. Each checks for a stop at each
// pass over the whole, and at each block.
constexpr size_t FFT_BLOCK = size_t(1) << 14;

// The butterflies of the pass of half-length h over the points [from, to).
inline void frequencyPass(double* re, double* im, size_t from, size_t to, size_t h, const FftRoots& roots) {
    const double* wr = roots.re.data() + h;
    const double* wi = roots.im.data() + h;
    for (size_t i = from; i < to; i += 2 * h) {
        double* ar = re + i;
        double* ai = im + i;
        for (size_t k = 0; k < h; ++k) {
            const double dr = ar[k] - ar[k + h], di = ai[k] - ai[k + h];
            ar[k] += ar[k + h];
            ai[k] += ai[k + h];
            ar[k + h] = dr * wr[k] - di * wi[k];
            ai[k + h] = dr * wi[k] + di * wr[k];
        }
    }
}

inline void timePass(double* re, double* im, size_t from, size_t to, size_t h, const FftRoots& roots) {
    const double* wr = roots.re.data() + h;
    const double* wi = roots.im.data() + h;
    for (size_t i = from; i < to; i += 2 * h) {
        double* ar = re + i;
        double* ai = im + i;
        for (size_t k = 0; k < h; ++k) {
            const double vr = ar[k + h] * wr[k] - ai[k + h] * wi[k];
            const double vi = ar[k + h] * wi[k] + ai[k + h] * wr[k];
            ar[k + h] = ar[k] - vr;
            ai[k + h] = ai[k] - vi;
            ar[k] += vr;
            ai[k] += vi;
        }
    }
}

void fftDecimatingFrequency(std::vector<double>& re, std::vector<double>& im, const FftRoots& roots,
                            const BlockChecks& checks) {
    const size_t n = re.size();
    const size_t block = std::min(n, FFT_BLOCK);
    size_t h = n / 2;
    for (; h >= 1 && 2 * h > block; h >>= 1) {
        checks.check();
        frequencyPass(re.data(), im.data(), 0, n, h, roots);
    }
    for (size_t from = 0; from < n && h >= 1; from += block) {
        checks.check();
        for (size_t g = h; g >= 1; g >>= 1) frequencyPass(re.data(), im.data(), from, from + block, g, roots);
    }
}

void fftDecimatingTime(std::vector<double>& re, std::vector<double>& im, const FftRoots& roots,
                       const BlockChecks& checks) {
    const size_t n = re.size();
    const size_t block = std::min(n, FFT_BLOCK);
    for (size_t from = 0; from < n; from += block) {
        checks.check();
        for (size_t g = 1; 2 * g <= block; g <<= 1) timePass(re.data(), im.data(), from, from + block, g, roots);
    }
    for (size_t h = block; h < n; h <<= 1) {
        checks.check();
        timePass(re.data(), im.data(), 0, n, h, roots);
    }
}

// acf(X, maxLag): r_k = sum((x_t - m)(x_{t+k} - m)) / sum((x_t - m)^2) for
// k = 0..maxLag, nulls left out of the sums; null where the series is
// constant or shorter than the lag. A null's deviation counts as 0, so the
// sums are the autocorrelation of the deviations: by FFT in n log n where
// that is cheaper than the direct n x maxLag sums.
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
    for (long long k = 0; k <= maxLag; ++k) out[k] = NULL_DOUBLE;
    if (count == 0) return result;
    const double m = sum / static_cast<double>(count);
    std::vector<double> d(static_cast<size_t>(n));
    double denominator = 0;
    for (INDEX i = 0; i < n; ++i) {
        d[i] = x[i] != NULL_DOUBLE ? x[i] - m : 0.0;
        denominator += d[i] * d[i];
    }
    if (!(denominator > 0)) return result;
    const long long lags = std::min<long long>(maxLag + 1, n);  // lags 0 .. lags-1 have terms
    const BlockChecks checks;
    size_t size = 1;
    while (size < static_cast<size_t>(n + lags)) size <<= 1;
    const double log2Size = std::log2(static_cast<double>(size));
    if (static_cast<double>(lags) * static_cast<double>(n) <= 6.0 * static_cast<double>(size) * log2Size) {
        for (long long k = 0; k < lags; ++k) {
            checks.check();
            double s = 0;
            for (INDEX t = 0; t + k < n; ++t) s += d[t] * d[t + k];
            out[k] = s / denominator;
        }
        return result;
    }
    // Zero-padded past n + maxLag, the circular autocorrelation has no wrapped
    // terms. The deviations scaled to unit energy keep every square of the
    // spectrum within the size (Parseval): none overflows.
    std::vector<double> re(size, 0.0), im(size, 0.0);
    const double unit = 1.0 / std::sqrt(denominator);
    for (INDEX i = 0; i < n; ++i) re[i] = d[i] * unit;
    const FftRoots roots(size);
    fftDecimatingFrequency(re, im, roots, checks);
    // The power spectrum is real and even: its inverse transform is its
    // forward one over the size.
    for (size_t i = 0; i < size; ++i) {
        re[i] = re[i] * re[i] + im[i] * im[i];
        im[i] = 0;
    }
    fftDecimatingTime(re, im, roots, checks);
    for (long long k = 0; k < lags; ++k) out[k] = re[k] / static_cast<double>(size);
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
