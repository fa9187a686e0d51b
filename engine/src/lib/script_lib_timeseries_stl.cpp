// Local regression smoothing and seasonal decomposition.
//
// loess(X, Y, [frac=2/3], [it=3], [delta=0.0]): the locally weighted linear
// regression of Y on X at every point (Cleveland 1979), as statsmodels
// `lowess(Y, X, frac, it, delta, return_sorted=False)`: each fit over the
// int(frac * n) nearest x (at least 2) with tricube weights, then `it`
// robustness passes with bisquare weights of the residuals over six times
// their median; points within delta of the last fit are interpolated. A
// pair with a null is left out and its result is null.
//
// stl(X, period, [seasonal=7], [trend], [robust=false], [lowPass]): the
// seasonal-trend decomposition by loess of Cleveland et al. (1990), as
// statsmodels `STL(X, period, seasonal, trend, low_pass, robust=robust).fit()`:
// local linear smoothers, 5 inner passes (2 with 15 robustness passes when
// robust). trend defaults to the smallest odd integer at least
// 1.5 period / (1 - 1.5 / seasonal), lowPass to the smallest odd integer
// above period. seasonal "periodic" smooths each cycle-subseries by its mean
// and then gives each position of the cycle the mean of its seasonal values,
// as R's `stl(s.window = "periodic")`. The result is a dictionary of
// "trend", "seasonal", "residual" (X - seasonal - trend) and "weights" (the
// robustness weights, all 1 unless robust).
//
// seasonalEsd(X, period, [hybrid=true], [maxAnomalies=0.1], [alpha=0.05]):
// seasonal hybrid ESD (Hochenbaum, Vallis and Kejariwal 2017, Twitter's
// AnomalyDetection): the robust periodic stl of X, then the generalized ESD
// test (two-sided; hybrid: median and MAD) on X - seasonal - median(X); the
// positions of the anomalies, ascending.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "lib/script_lib_linalg.h"
#include "lib/script_lib_timeseries.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace {

using stat::fail;

// ---- lowess over sorted x ----------------------------------------------

void lowessSorted(const std::vector<double>& x, const std::vector<double>& y, double frac, long long it, double delta,
                  std::vector<double>& fit) {
    const long long n = static_cast<long long>(x.size());
    long long k = static_cast<long long>(frac * static_cast<double>(n) + 1e-10);
    k = std::min(std::max<long long>(k, 2), n);
    fit.assign(static_cast<size_t>(n), 0.0);
    std::vector<double> rw(static_cast<size_t>(n), 1.0), w(static_cast<size_t>(n)), resid(static_cast<size_t>(n));
    // Each fit visits its window of k points: checked as that work adds up.
    InterruptBudget checks;
    for (long long pass = 0; pass <= it; ++pass) {
        long long i = 0, lastFit = -1, left = 0, right = k;
        while (true) {
            checks.spend(k);
            const double xv = x[i];
            while (right < n && xv > (x[left] + x[right]) / 2.0) ++left, ++right;
            const double radius = std::max(xv - x[left], x[right - 1] - xv);
            double sum = 0;
            int nonzero = 0;
            for (long long j = left; j < right; ++j) {
                double t = 1.0;  // every x of the window equal: each weighs the same
                if (radius > 0) {
                    const double d = std::fabs(x[j] - xv) / radius;
                    const double u = 1 - d * d * d;
                    t = d < 1 ? u * u * u : 0.0;
                }
                w[j] = t * rw[j];
                sum += w[j];
                nonzero += w[j] > 1e-12;
            }
            if (nonzero < 2) {
                fit[i] = y[i];
            } else {
                double mx = 0, sq = 0, f = 0;
                for (long long j = left; j < right; ++j) mx += (w[j] /= sum) * x[j];
                for (long long j = left; j < right; ++j) sq += w[j] * (x[j] - mx) * (x[j] - mx);
                sq = std::max(sq, 1e-12);
                for (long long j = left; j < right; ++j) f += w[j] * (1.0 + (xv - mx) * (x[j] - mx) / sq) * y[j];
                fit[i] = f;
            }
            if (lastFit < i - 1) {  // the points skipped within delta, interpolated
                const double den = x[i] - x[lastFit];
                for (long long j = lastFit + 1; j < i; ++j) {
                    const double a = (x[j] - x[lastFit]) / den;
                    fit[j] = a * fit[i] + (1.0 - a) * fit[lastFit];
                }
            }
            lastFit = i;
            long long j = lastFit + 1;
            const double cut = x[lastFit] + delta;
            bool beyond = false;
            for (; j < n; ++j) {
                if (x[j] > cut) {
                    beyond = true;
                    break;
                }
                if (x[j] == x[lastFit]) {
                    fit[j] = fit[lastFit];
                    lastFit = j;
                }
            }
            if (lastFit >= n - 1) break;
            if (!beyond) j = n - 1;  // all within delta: the next fit is one before the last point, then the last
            i = std::max(j - 1, lastFit + 1);
        }
        if (pass == it) break;
        for (long long j = 0; j < n; ++j) resid[j] = std::fabs(y[j] - fit[j]);
        std::vector<double> tmp(resid);
        const size_t h = static_cast<size_t>(n / 2);
        std::nth_element(tmp.begin(), tmp.begin() + static_cast<std::ptrdiff_t>(h), tmp.end());
        double median = tmp[h];
        if (n % 2 == 0) median = (median + *std::max_element(tmp.begin(), tmp.begin() + static_cast<std::ptrdiff_t>(h))) / 2;
        if (median <= 1e-7) break;  // statsmodels' stop: the fit is already (nearly) exact
        for (long long j = 0; j < n; ++j) {
            const double r = std::min(resid[j] / (6.0 * median), 1.0);
            rw[j] = (1 - r * r) * (1 - r * r);
        }
    }
}

ConstantSP loessBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "loess";
    Doubles xs(args[0], fn, "X"), ys(args[1], fn, "Y");
    stat::checkSameSize(xs.size(), ys.size(), fn);
    double frac = 2.0 / 3.0, delta = 0;
    long long it = 3;
    if (linalg::isGiven(args, 2)) frac = stat::numberArgument(args[2], fn, "frac");
    if (!(frac > 0 && frac <= 1)) fail(fn, "frac must lie in (0, 1].");
    if (linalg::isGiven(args, 3)) it = stat::integerArgument(args[3], fn, "it");
    if (it < 0) fail(fn, "it must not be negative.");
    if (linalg::isGiven(args, 4)) delta = stat::numberArgument(args[4], fn, "delta");
    if (!(delta >= 0) || !std::isfinite(delta)) fail(fn, "delta must be a finite number, not negative.");
    const INDEX n = xs.size();
    std::vector<INDEX> order;
    order.reserve(static_cast<size_t>(n));
    for (INDEX i = 0; i < n; ++i)
        if (xs[i] != NULL_DOUBLE && ys[i] != NULL_DOUBLE && std::isfinite(xs[i]) && std::isfinite(ys[i]))
            order.push_back(i);
    std::stable_sort(order.begin(), order.end(), [&](INDEX a, INDEX b) { return xs[a] < xs[b]; });
    double* out;
    VectorSP result = doubleVector(n, out);
    for (INDEX i = 0; i < n; ++i) out[i] = std::nan("");  // null once finished
    if (!order.empty()) {
        std::vector<double> x(order.size()), y(order.size()), fit;
        for (size_t i = 0; i < order.size(); ++i) x[i] = xs[order[i]], y[i] = ys[order[i]];
        if (x.size() == 1) fit = y;
        else lowessSorted(x, y, frac, it, delta, fit);
        for (size_t i = 0; i < order.size(); ++i) out[order[i]] = fit[i];
    }
    linalg::finishDoubles(*result);
    return result;
}

// ---- STL ----------------------------------------------------------------

// The loess estimate at position xs (1-based) from y[nleft..nright]
// (1-based, inclusive) with bandwidth len, as the reference Fortran `est`;
// false when every weight is zero.
bool est(const double* y, long long n, long long len, int deg, long long xs, long long nleft, long long nright,
         double* w, bool userw, const double* rw, double& out) {
    const double range = static_cast<double>(n) - 1.0;
    double h = static_cast<double>(std::max(xs - nleft, nright - xs));
    if (len > n) h += static_cast<double>((len - n) / 2);
    const double h9 = 0.999 * h, h1 = 0.001 * h;
    double a = 0;
    for (long long j = nleft; j <= nright; ++j) {
        double& wj = w[j - 1];
        wj = 0;
        const double r = std::fabs(static_cast<double>(j - xs));
        if (r <= h9) {
            if (r <= h1) {
                wj = 1.0;
            } else {
                const double q = r / h, u = 1.0 - q * q * q;
                wj = u * u * u;
            }
            if (userw) wj *= rw[j - 1];
            a += wj;
        }
    }
    if (a <= 0) return false;
    for (long long j = nleft; j <= nright; ++j) w[j - 1] /= a;
    if (h > 0 && deg > 0) {
        a = 0;
        for (long long j = nleft; j <= nright; ++j) a += w[j - 1] * static_cast<double>(j);
        double b = static_cast<double>(xs) - a, c = 0;
        for (long long j = nleft; j <= nright; ++j) c += w[j - 1] * (static_cast<double>(j) - a) * (static_cast<double>(j) - a);
        if (std::sqrt(c) > 0.001 * range) {
            b /= c;
            for (long long j = nleft; j <= nright; ++j) w[j - 1] *= b * (static_cast<double>(j) - a) + 1.0;
        }
    }
    double ys = 0;
    for (long long j = nleft; j <= nright; ++j) ys += w[j - 1] * y[j - 1];
    out = ys;
    return true;
}

// The loess smooth of y[0..n) with bandwidth len at every point; each
// point's window is spent from `checks`.
void ess(const double* y, long long n, long long len, int deg, bool userw, const double* rw, double* ys, double* work,
         InterruptBudget& checks) {
    if (n < 2) {
        ys[0] = y[0];
        return;
    }
    long long nleft = 1, nright = std::min(len, n);
    const long long nsh = (len + 2) / 2;
    for (long long i = 0; i < n; ++i) {
        checks.spend(nright - nleft + 1);
        if (len < n && i + 1 > nsh && nright != n) ++nleft, ++nright;
        if (!est(y, n, len, deg, i + 1, nleft, nright, work, userw, rw, ys[i])) ys[i] = y[i];
    }
}

void movingAverage(const double* x, long long n, long long len, double* ave) {
    const long long m = n - len + 1;
    double v = 0;
    for (long long i = 0; i < len; ++i) v += x[i];
    ave[0] = v / static_cast<double>(len);
    for (long long j = 1; j < m; ++j) {
        v += x[j + len - 1] - x[j - 1];
        ave[j] = v / static_cast<double>(len);
    }
}

struct StlConfig {
    long long period, seasonal, trend, lowPass;
    bool periodic = false, robust = false;
};

struct StlResult {
    std::vector<double> season, trend, weights;
};

StlResult stlFit(const std::vector<double>& y, const StlConfig& c) {
    const long long n = static_cast<long long>(y.size()), np = c.period;
    StlResult r;
    r.season.assign(static_cast<size_t>(n), 0.0);
    r.trend.assign(static_cast<size_t>(n), 0.0);
    r.weights.assign(static_cast<size_t>(n), 1.0);
    const size_t wide = static_cast<size_t>(n + 2 * np);
    std::vector<double> detrended(wide), cycle(wide), low(wide), low2(wide), work(wide);
    std::vector<double> sub(wide), subW(wide), subOut(wide), fit(static_cast<size_t>(n));
    const int inner = c.robust ? 2 : 5, outer = c.robust ? 15 : 0;
    bool userw = false;
    // The smooths take the square of the windows' length over the series:
    // checked as their work adds up, and once for each subseries.
    InterruptBudget checks;
    for (int pass = 0;; ++pass) {
        for (int loop = 0; loop < inner; ++loop) {
            for (long long i = 0; i < n; ++i) detrended[i] = y[i] - r.trend[i];
            // cycle-subseries smoothing, each subseries extended by one value at either end
            for (long long j = 0; j < np; ++j) {
                const long long k = (n - (j + 1)) / np + 1;
                checks.spend(k);
                for (long long i = 0; i < k; ++i) {
                    sub[i] = detrended[i * np + j];
                    subW[i] = r.weights[i * np + j];
                }
                double* out = subOut.data();
                if (c.periodic) {
                    double s = 0, sw = 0;
                    for (long long i = 0; i < k; ++i) {
                        const double wi = userw ? subW[i] : 1.0;
                        s += wi * sub[i];
                        sw += wi;
                    }
                    double mean = 0;
                    if (sw > 0) {
                        mean = s / sw;
                    } else {
                        for (long long i = 0; i < k; ++i) mean += sub[i];
                        mean /= static_cast<double>(k);
                    }
                    for (long long m = 0; m < k + 2; ++m) out[m] = mean;
                } else {
                    ess(sub.data(), k, c.seasonal, 1, userw, subW.data(), out + 1, work.data(), checks);
                    if (!est(sub.data(), k, c.seasonal, 1, 0, 1, std::min(c.seasonal, k), work.data(), userw,
                             subW.data(), out[0]))
                        out[0] = out[1];
                    if (!est(sub.data(), k, c.seasonal, 1, k + 1, std::max<long long>(1, k - c.seasonal + 1), k,
                             work.data(), userw, subW.data(), out[k + 1]))
                        out[k + 1] = out[k];
                }
                for (long long m = 0; m < k + 2; ++m) cycle[m * np + j] = out[m];
            }
            // low-pass filter of the cycle-subseries: moving averages of period, period and 3, then loess
            movingAverage(cycle.data(), n + 2 * np, np, low.data());
            movingAverage(low.data(), n + np + 1, np, low2.data());
            movingAverage(low2.data(), n + 2, 3, low.data());
            ess(low.data(), n, c.lowPass, 1, false, nullptr, low2.data(), work.data(), checks);
            for (long long i = 0; i < n; ++i) {
                r.season[i] = cycle[np + i] - low2[i];
                detrended[i] = y[i] - r.season[i];
            }
            ess(detrended.data(), n, c.trend, 1, userw, r.weights.data(), r.trend.data(), work.data(), checks);
        }
        if (pass >= outer) break;
        // robustness weights: bisquare of the residuals over six times their median
        for (long long i = 0; i < n; ++i) fit[i] = std::fabs(y[i] - r.trend[i] - r.season[i]);
        std::vector<double> tmp(fit);
        const long long m0 = n / 2, m1 = n - m0 - 1;
        std::nth_element(tmp.begin(), tmp.begin() + m0, tmp.end());
        const double a = tmp[m0];
        std::nth_element(tmp.begin(), tmp.begin() + m1, tmp.end());
        const double cmad = 3.0 * (a + tmp[m1]);
        for (long long i = 0; i < n; ++i) {
            if (cmad == 0) {
                r.weights[i] = 1;
            } else if (fit[i] <= 0.001 * cmad) {
                r.weights[i] = 1;
            } else if (fit[i] <= 0.999 * cmad) {
                const double q = fit[i] / cmad;
                r.weights[i] = (1 - q * q) * (1 - q * q);
            } else {
                r.weights[i] = 0;
            }
        }
        userw = true;
    }
    if (c.periodic) {  // each position of the cycle: the mean of its seasonal values
        for (long long j = 0; j < np; ++j) {
            double s = 0;
            long long cnt = 0;
            for (long long i = j; i < n; i += np) s += r.season[i], ++cnt;
            for (long long i = j; i < n; i += np) r.season[i] = s / static_cast<double>(cnt);
        }
    }
    return r;
}

std::vector<double> completeSeries(const ConstantSP& v, const char* fn) {
    if (!v || !v->isVector() || v->isMatrix() || !isNumeric(*v)) fail(fn, "X must be a numeric vector.");
    Doubles x(v, fn, "X");
    std::vector<double> out(static_cast<size_t>(x.size()));
    for (INDEX i = 0; i < x.size(); ++i) {
        if (x[i] == NULL_DOUBLE || !std::isfinite(x[i])) fail(fn, "X must not contain null elements.");
        out[i] = x[i];
    }
    return out;
}

long long oddArgument(const std::vector<ConstantSP>& args, size_t at, const char* fn, const char* what) {
    const long long v = stat::integerArgument(args[at], fn, what);
    if (v < 3 || v % 2 == 0) fail(fn, std::string(what) + " must be an odd integer of at least 3.");
    return v;
}

StlConfig stlConfig(std::vector<ConstantSP>& args, long long n, const char* fn) {
    StlConfig c;
    c.period = stat::integerArgument(args[1], fn, "period");
    if (c.period < 2) fail(fn, "period must be an integer of at least 2.");
    if (n < 2 * c.period) fail(fn, "X must hold at least two periods.");
    if (linalg::isGiven(args, 2) && args[2]->isScalar() && args[2]->getCategory() == LITERAL) {
        if (args[2]->getString() != "periodic") fail(fn, "seasonal must be an odd integer of at least 3 or \"periodic\".");
        c.periodic = true;
        c.seasonal = 10 * n + 1;
    } else {
        c.seasonal = linalg::isGiven(args, 2) ? oddArgument(args, 2, fn, "seasonal") : 7;
    }
    if (linalg::isGiven(args, 3)) {
        c.trend = oddArgument(args, 3, fn, "trend");
        if (c.trend <= c.period) fail(fn, "trend must exceed period.");
    } else {
        c.trend = static_cast<long long>(std::ceil(1.5 * static_cast<double>(c.period) /
                                                   (1 - 1.5 / static_cast<double>(c.seasonal))));
        c.trend += c.trend % 2 == 0;
    }
    c.robust = stat::boolArgument(args, 4, false, fn, "robust");
    if (linalg::isGiven(args, 5)) {
        c.lowPass = oddArgument(args, 5, fn, "lowPass");
        if (c.lowPass <= c.period) fail(fn, "lowPass must exceed period.");
    } else {
        c.lowPass = c.period + 1;
        c.lowPass += c.lowPass % 2 == 0;
    }
    return c;
}

ConstantSP stlBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "stl";
    std::vector<double> y = completeSeries(args[0], fn);
    StlConfig c = stlConfig(args, static_cast<long long>(y.size()), fn);
    StlResult r = stlFit(y, c);
    const Eigen::Index n = static_cast<Eigen::Index>(y.size());
    Eigen::Map<const Eigen::VectorXd> ym(y.data(), n), s(r.season.data(), n), t(r.trend.data(), n),
        w(r.weights.data(), n);
    DictionarySP out = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    out->set(new String("trend"), linalg::toVector(t));
    out->set(new String("seasonal"), linalg::toVector(s));
    out->set(new String("residual"), linalg::toVector(Eigen::VectorXd(ym - s - t)));
    out->set(new String("weights"), linalg::toVector(w));
    return out;
}

ConstantSP seasonalEsdBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "seasonalEsd";
    std::vector<double> y = completeSeries(args[0], fn);
    std::vector<ConstantSP> stlArgs{args[0], args[1], new String("periodic"), Util::createNullConstant(DT_VOID),
                                    new Bool(true)};
    StlConfig c = stlConfig(stlArgs, static_cast<long long>(y.size()), fn);
    const bool hybrid = stat::boolArgument(args, 2, true, fn, "hybrid");
    double maxAnomalies = 0.1, alpha = 0.05;
    if (linalg::isGiven(args, 3)) maxAnomalies = stat::numberArgument(args[3], fn, "maxAnomalies");
    if (!(maxAnomalies > 0)) fail(fn, "maxAnomalies must be a positive number.");
    if (linalg::isGiven(args, 4)) alpha = stat::numberArgument(args[4], fn, "alpha");
    if (!(alpha > 0 && alpha < 1)) fail(fn, "alpha must be between 0 and 1.");
    StlResult r = stlFit(y, c);
    std::vector<double> tmp(y);
    const size_t n = y.size(), h = n / 2;
    std::nth_element(tmp.begin(), tmp.begin() + static_cast<std::ptrdiff_t>(h), tmp.end());
    double median = tmp[h];
    if (n % 2 == 0) median = (median + *std::max_element(tmp.begin(), tmp.begin() + static_cast<std::ptrdiff_t>(h))) / 2;
    std::vector<double> resid(n);
    std::vector<INDEX> pos(n);
    for (size_t i = 0; i < n; ++i) {
        resid[i] = y[i] - r.season[i] - median;
        pos[i] = static_cast<INDEX>(i);
    }
    std::vector<INDEX> found = timeseries::esdPositions(resid, pos, hybrid, maxAnomalies, alpha);
    VectorSP out = Util::createVector(DT_LONG, static_cast<INDEX>(found.size()));
    for (size_t i = 0; i < found.size(); ++i) out->setLong(static_cast<INDEX>(i), found[i]);
    return out;
}

const bool registeredTimeseriesStl = [] {
    const BuiltinEntry entries[] = {
        {"loess", &loessBody, 2, 5},              // as statsmodels `lowess(Y, X, frac, it, delta, return_sorted=False)`
        {"stl", &stlBody, 2, 6},                  // as statsmodels `STL(X, period, seasonal, trend, low_pass, robust=robust).fit()`
        {"seasonalEsd", &seasonalEsdBody, 2, 5},  // seasonal hybrid ESD as Twitter's AnomalyDetection (robust periodic STL, then ESD)
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace lib
}  // namespace krv
