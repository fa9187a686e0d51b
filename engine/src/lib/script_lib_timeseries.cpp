// Time-series built-ins.
//
// linearTimeTrend(X, window, [minPeriods]): the least-squares line of each
// moving window of X on time, the window's positions 0, 1, ..., n - 1 (the
// oldest row at 0), as TA-Lib's LINEARREG_INTERCEPT / LINEARREG_SLOPE; nulls
// are left out of a window, and a line needs two values. The result is the
// tuple (intercept, slope), as mslr gives.
//
// esd(X, [hybrid=false], [maxAnomalies=0.1], [alpha=0.05]): Rosner's
// generalized extreme Studentized deviate test, two-sided: the positions in X
// (ascending) of the anomalies it finds among at most maxAnomalies values (a
// fraction of the non-null count below 1, else a count). hybrid: the median
// and the MAD (times 1.4826) in place of the mean and the standard deviation.
#include <boost/math/distributions/students_t.hpp>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "lib/moving_window.h"
#include "lib/script_lib.h"
#include "lib/script_lib_timeseries.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace {

ConstantSP linearTimeTrendBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "linearTimeTrend";
    moving::requireNumeric(args[0], fn, "X");
    const moving::Rule rule = moving::ruleOf(args, 1, fn);
    Doubles x(args[0], fn, "X");
    const INDEX n = x.size();
    const INDEX w = rule.window;
    double *a, *b;
    VectorSP intercept = doubleVector(n, a);
    VectorSP slope = doubleVector(n, b);
    // Sums over the window's non-null values, positions t relative to the
    // window's first row and values y relative to `anchor`; rebuilt from the
    // window every period so rounding never accumulates.
    double cnt = 0, st = 0, st2 = 0, sy = 0, sty = 0, anchor = 0;
    const INDEX period = moving::period(rule.window);
    INDEX sinceRebuild = period;
    for (INDEX i = 0; i < n; ++i) {
        const INDEX start = std::max<INDEX>(0, i - w + 1);
        if (sinceRebuild >= period) {
            sinceRebuild = 0;
            cnt = st = st2 = sy = sty = 0;
            anchor = 0;
            for (INDEX j = start; j <= i; ++j) {
                if (x[j] != NULL_DOUBLE) {
                    anchor = x[j];
                    break;
                }
            }
            for (INDEX j = start; j <= i; ++j) {
                if (x[j] == NULL_DOUBLE) continue;
                const double t = static_cast<double>(j - start), y = x[j] - anchor;
                cnt += 1, st += t, st2 += t * t, sy += y, sty += t * y;
            }
        } else {
            ++sinceRebuild;
            if (start > 0) {
                // The row leaving sat at position 0; everything else moves down by one.
                const double old = x[start - 1];
                if (old != NULL_DOUBLE) cnt -= 1, sy -= old - anchor;
                st2 += cnt - 2 * st;
                sty -= sy;
                st -= cnt;
            }
            if (x[i] != NULL_DOUBLE) {
                if (cnt == 0) sy = sty = 0, anchor = x[i];  // an empty window takes its anchor afresh
                const double t = static_cast<double>(i - start), y = x[i] - anchor;
                cnt += 1, st += t, st2 += t * t, sy += y, sty += t * y;
            }
        }
        a[i] = b[i] = NULL_DOUBLE;
        if (!rule.ready(i, static_cast<INDEX>(cnt), 2)) continue;
        const double den = cnt * st2 - st * st;
        if (!(den > 0)) continue;
        const double k = (cnt * sty - st * sy) / den;
        b[i] = k;
        a[i] = (sy - k * st) / cnt + anchor;
    }
    VectorSP both = Util::createVector(DT_ANY, 0, 2);
    both->append(intercept);
    both->append(slope);
    return both;
}

double medianOf(std::vector<double> v) {
    const size_t n = v.size(), h = n / 2;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(h), v.end());
    double m = v[h];
    if (n % 2 == 0) m = (m + *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(h))) / 2;
    return m;
}

}  // namespace

namespace timeseries {

std::vector<INDEX> esdPositions(const std::vector<double>& vals, const std::vector<INDEX>& pos, bool hybrid,
                                double maxAnomalies, double alpha) {
    const size_t n = vals.size();
    size_t r = maxAnomalies < 1 ? static_cast<size_t>(std::floor(maxAnomalies * static_cast<double>(n)))
                                : static_cast<size_t>(std::min(maxAnomalies, static_cast<double>(n)));
    r = std::min(r, n >= 3 ? n - 2 : 0);  // each step needs three values left
    std::vector<INDEX> removed;
    size_t found = 0;
    std::vector<char> gone(n, 0);
    for (size_t i = 1; i <= r; ++i) {
        std::vector<double> rest;
        rest.reserve(n);
        for (size_t j = 0; j < n; ++j)
            if (!gone[j]) rest.push_back(vals[j]);
        const double m = static_cast<double>(rest.size());
        double center, scale;
        if (hybrid) {
            center = medianOf(rest);
            for (double& v : rest) v = std::fabs(v - center);
            scale = 1.4826 * medianOf(rest);
        } else {
            double sum = 0, ss = 0;
            for (double v : rest) sum += v;
            center = sum / m;
            for (double v : rest) ss += (v - center) * (v - center);
            scale = std::sqrt(ss / (m - 1));
        }
        if (!(scale > 0)) break;
        size_t worst = n;
        double worstDev = -1;
        for (size_t j = 0; j < n; ++j) {
            if (gone[j]) continue;
            const double d = std::fabs(vals[j] - center);
            if (d > worstDev) worstDev = d, worst = j;
        }
        const double R = worstDev / scale;
        const double nn = static_cast<double>(n), ii = static_cast<double>(i);
        const double p = 1 - alpha / (2 * (nn - ii + 1));
        const double t = boost::math::quantile(boost::math::students_t_distribution<double>(nn - ii - 1), p);
        const double lambda = (nn - ii) * t / std::sqrt((nn - ii - 1 + t * t) * (nn - ii + 1));
        gone[worst] = 1;
        removed.push_back(pos[worst]);
        if (R > lambda) found = i;
    }
    removed.resize(found);
    std::sort(removed.begin(), removed.end());
    return removed;
}

}  // namespace timeseries

namespace {

ConstantSP esdBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "esd";
    if (!args[0] || !args[0]->isVector() || !isNumeric(*args[0])) throw RuntimeException("esd: X must be a numeric vector.");
    bool hybrid = false;
    if (args.size() > 1 && !(args[1]->isScalar() && args[1]->getType() == DT_VOID)) {
        if (!args[1]->isScalar() || args[1]->getType() != DT_BOOL) throw RuntimeException("esd: hybrid must be a boolean.");
        hybrid = args[1]->getBool() != 0;
    }
    double maxAnomalies = 0.1, alpha = 0.05;
    if (args.size() > 2 && !(args[2]->isScalar() && args[2]->getType() == DT_VOID)) {
        if (!args[2]->isScalar() || !isNumeric(*args[2]) || args[2]->isNull() || !(args[2]->getDouble() > 0)) {
            throw RuntimeException("esd: maxAnomalies must be a positive number.");
        }
        maxAnomalies = args[2]->getDouble();
    }
    if (args.size() > 3 && !(args[3]->isScalar() && args[3]->getType() == DT_VOID)) {
        if (!args[3]->isScalar() || !isNumeric(*args[3]) || args[3]->isNull() || !(args[3]->getDouble() > 0 && args[3]->getDouble() < 1)) {
            throw RuntimeException("esd: alpha must be between 0 and 1.");
        }
        alpha = args[3]->getDouble();
    }
    Doubles x(args[0], fn, "X");
    std::vector<double> vals;
    std::vector<INDEX> pos;
    for (INDEX i = 0; i < x.size(); ++i) {
        if (x[i] != NULL_DOUBLE && std::isfinite(x[i])) vals.push_back(x[i]), pos.push_back(i);
    }
    std::vector<INDEX> removed = timeseries::esdPositions(vals, pos, hybrid, maxAnomalies, alpha);
    const size_t found = removed.size();
    VectorSP out = Util::createVector(DT_LONG, static_cast<INDEX>(found));
    long long* o = static_cast<long long*>(out->getDataArray());
    for (size_t i = 0; i < found; ++i) o[i] = removed[i];
    return out;
}

const bool registeredTimeseries = [] {
    const BuiltinEntry entries[] = {
        {"linearTimeTrend", &linearTimeTrendBody, 2, 3},  // as TA-Lib `LINEARREG_INTERCEPT` / `LINEARREG_SLOPE`
        {"esd", &esdBody, 1, 4},                          // Rosner's generalized ESD test (hybrid: Twitter's median/MAD form)
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace lib
}  // namespace krv
