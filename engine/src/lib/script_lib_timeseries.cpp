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

#include "krv/interrupt.h"
#include "lib/moving_window.h"
#include "lib/script_lib.h"
#include "lib/script_lib_timeseries.h"
#include "runtime/builtin_table.h"
#include "vector/sort_kernels.h"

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

// The remaining values of an ESD test: each step takes out the value
// farthest from the centre, the smallest or the largest, so they are always
// a range [lo, hi] of the values sorted once (by value, then position).
class EsdRange {
public:
    EsdRange(const std::vector<double>& vals, const std::vector<INDEX>& pos) : n_(vals.size()) {
        std::vector<INDEX> order(n_);
        for (size_t i = 0; i < n_; ++i) order[i] = static_cast<INDEX>(i);
        // On the query workers, the run's stop checked between pieces.
        vecimpl::stableSort(order.data(), static_cast<INDEX>(n_), [&](INDEX a, INDEX b) {
            return vals[a] < vals[b] || (vals[a] == vals[b] && pos[a] < pos[b]);
        });
        v_.resize(n_);
        p_.resize(n_);
        for (size_t i = 0; i < n_; ++i) v_[i] = vals[order[i]], p_[i] = pos[order[i]];
        hi_ = n_ - 1;
    }
    size_t size() const { return hi_ + 1 - lo_; }
    double low() const { return v_[lo_]; }
    double high() const { return v_[hi_]; }
    double at(size_t k) const { return v_[lo_ + k]; }  // the k-th smallest remaining
    // The position taken out next at either end: the first in X among the
    // values equal to the end's (the original test's choice).
    INDEX lowPosition() const { return p_[lo_]; }
    INDEX highPosition() {
        if (runEnd_ != hi_ + taken_ || runStart_ + taken_ > runEnd_) {  // a new run of equal largest values
            taken_ = 0;
            runEnd_ = hi_;
            runStart_ = hi_;
            while (runStart_ > lo_ && v_[runStart_ - 1] == v_[hi_]) --runStart_;
        }
        return p_[runStart_ + taken_];
    }
    void dropLow() { ++lo_; }
    void dropHigh() {
        highPosition();
        ++taken_;
        --hi_;
    }

    // The median of the remaining values, and their median absolute
    // deviation from c: the k-th smallest distance merged from the values
    // below c (nearest first) and those from c up, O(log n).
    double median() const {
        const size_t m = size(), h = m / 2;
        return m % 2 ? at(h) : (at(h) + at(h - 1)) / 2;
    }
    double medianDeviation(double c) const {
        const size_t m = size(), h = m / 2;
        const size_t split = static_cast<size_t>(std::lower_bound(v_.begin() + lo_, v_.begin() + hi_ + 1, c) - v_.begin()) - lo_;
        const double upper = kthDistance(c, split, h);
        return m % 2 ? upper : (upper + kthDistance(c, split, h - 1)) / 2;
    }

private:
    // The k-th smallest (0-based) of |v - c| over the remaining values, the
    // first `split` of them below c.
    double kthDistance(double c, size_t split, size_t k) const {
        const size_t below = split, above = size() - split;
        auto left = [&](size_t i) { return std::fabs(at(split - 1 - i) - c); };  // ascending in i
        auto right = [&](size_t j) { return std::fabs(at(split + j) - c); };     // ascending in j
        // i values from the left and k + 1 - i from the right make the k + 1 smallest.
        size_t lo = k + 1 > above ? k + 1 - above : 0, hi = std::min(k + 1, below);
        while (lo < hi) {
            const size_t i = (lo + hi) / 2, j = k + 1 - i;  // i < below, j >= 1
            if (left(i) < right(j - 1)) lo = i + 1;
            else hi = i;
        }
        const size_t i = lo, j = k + 1 - i;
        double best = -1;
        if (i > 0) best = left(i - 1);
        if (j > 0) best = std::max(best, right(j - 1));
        return best;
    }

    size_t n_;
    std::vector<double> v_;
    std::vector<INDEX> p_;
    size_t lo_ = 0, hi_ = 0;
    // The run of values equal to the largest, taken out from its first position on.
    size_t runStart_ = 0, runEnd_ = static_cast<size_t>(-1), taken_ = 0;
};

// The mean and the sum of squared deviations of the remaining values, kept
// as sums about an anchor as values leave, and summed afresh from the range
// (about its mean) when the rounding those subtractions may have left could
// reach 1e-12 of the figures.
class EsdMoments {
public:
    void rebuild(const EsdRange& r) {
        const size_t m = r.size();
        double sum = 0;
        for (size_t k = 0; k < m; ++k) sum += r.at(k);
        anchor_ = sum / static_cast<double>(m);
        s1_ = s2_ = 0;
        for (size_t k = 0; k < m; ++k) {
            const double d = r.at(k) - anchor_;
            s1_ += d;
            s2_ += d * d;
        }
        err1_ = err2_ = 0;
        m_ = static_cast<double>(m);
    }
    void remove(double v) {
        const double d = v - anchor_;
        s1_ -= d;
        s2_ -= d * d;
        m_ -= 1;
        err1_ += EPS * (std::fabs(d) + std::fabs(s1_));
        err2_ += EPS * (4 * d * d + std::fabs(s2_));
    }
    // Whether the figures may be off by more than 1e-12 of themselves.
    bool stale() const {
        const double ss = sumSquares();
        const double bound = 1e-12 * ss;
        if (!(ss > 0)) return s2_ != 0 || err2_ != 0;
        return err2_ + EPS * (s1_ * s1_ / m_) > bound || err1_ / m_ > 1e-12 * std::sqrt(ss / m_);
    }
    double mean() const { return anchor_ + s1_ / m_; }
    double sumSquares() const { return s2_ - s1_ * s1_ / m_; }

private:
    static constexpr double EPS = 1.2e-16;
    double anchor_ = 0, s1_ = 0, s2_ = 0, err1_ = 0, err2_ = 0, m_ = 0;
};

}  // namespace

namespace timeseries {

std::vector<INDEX> esdPositions(const std::vector<double>& vals, const std::vector<INDEX>& pos, bool hybrid,
                                double maxAnomalies, double alpha) {
    const size_t n = vals.size();
    size_t r = maxAnomalies < 1 ? static_cast<size_t>(std::floor(maxAnomalies * static_cast<double>(n)))
                                : static_cast<size_t>(std::min(maxAnomalies, static_cast<double>(n)));
    r = std::min(r, n >= 3 ? n - 2 : 0);  // each step needs three values left
    std::vector<INDEX> removed;
    if (r == 0) return removed;
    const BlockChecks checks;
    EsdRange rest(vals, pos);
    EsdMoments moments;
    if (!hybrid) moments.rebuild(rest);
    size_t found = 0;
    for (size_t i = 1; i <= r; ++i) {
        if (i % 1024 == 0) checks.check();
        const double m = static_cast<double>(rest.size());
        double center, scale;
        if (hybrid) {
            center = rest.median();
            scale = 1.4826 * rest.medianDeviation(center);
        } else {
            if (moments.stale()) moments.rebuild(rest);
            center = moments.mean();
            scale = std::sqrt(std::max(0.0, moments.sumSquares()) / (m - 1));
        }
        if (!(scale > 0)) break;
        // The farther end; of two as far, the one first in X.
        const double dLow = std::fabs(rest.low() - center), dHigh = std::fabs(rest.high() - center);
        const bool high = dHigh > dLow || (dHigh == dLow && rest.highPosition() < rest.lowPosition());
        const double worstDev = high ? dHigh : dLow;
        const double R = worstDev / scale;
        const double nn = static_cast<double>(n), ii = static_cast<double>(i);
        const double p = 1 - alpha / (2 * (nn - ii + 1));
        const double t = boost::math::quantile(boost::math::students_t_distribution<double>(nn - ii - 1), p);
        const double lambda = (nn - ii) * t / std::sqrt((nn - ii - 1 + t * t) * (nn - ii + 1));
        if (high) {
            removed.push_back(rest.highPosition());
            if (!hybrid) moments.remove(rest.high());
            rest.dropHigh();
        } else {
            removed.push_back(rest.lowPosition());
            if (!hybrid) moments.remove(rest.low());
            rest.dropLow();
        }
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
