// The machinery of range_aggregates.cpp: double-double arithmetic, the
// sweep that slides a running state over windows whose bounds move forward,
// and the medians of many windows.
#pragma once

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "krv/interrupt.h"
#include "lib/range_aggregates.h"
#include "lib/script_lib_statistics.h"

namespace krv {
namespace lib {
namespace ranges {
namespace detail {

// A double-double: hi + lo with |lo| at most half an ulp of hi, about 106
// bits of precision. Sums of values and exact products keep the precision a
// window's central moments need when its spread is small beside its mean.
struct DD {
    double hi = 0, lo = 0;
    double value() const { return hi + lo; }
};

inline DD quickTwoSum(double a, double b) {
    const double s = a + b;
    return {s, b - (s - a)};
}
inline DD twoSum(double a, double b) {
    const double s = a + b, v = s - a;
    return {s, (a - (s - v)) + (b - v)};
}
// Dekker's split: a = high + low with each half of 26 bits, so products of
// halves are exact (the build has no fused multiply-add to lean on).
inline void split(double a, double& high, double& low) {
    const double t = 134217729.0 * a;  // 2^27 + 1
    high = t - (t - a);
    low = a - high;
}
inline DD twoProduct(double a, double b) {
    const double p = a * b;
    double ah, al, bh, bl;
    split(a, ah, al);
    split(b, bh, bl);
    return {p, ((ah * bh - p) + ah * bl + al * bh) + al * bl};
}
inline DD operator+(const DD& a, const DD& b) {
    DD s = twoSum(a.hi, b.hi);
    const DD t = twoSum(a.lo, b.lo);
    s.lo += t.hi;
    s = quickTwoSum(s.hi, s.lo);
    s.lo += t.lo;
    return quickTwoSum(s.hi, s.lo);
}
// a + b for a double b.
inline DD plus(const DD& a, double b) {
    DD s = twoSum(a.hi, b);
    s.lo += a.lo;
    return quickTwoSum(s.hi, s.lo);
}
inline DD operator-(const DD& a, const DD& b) { return a + DD{-b.hi, -b.lo}; }
inline DD operator*(const DD& a, const DD& b) {
    DD p = twoProduct(a.hi, b.hi);
    p.lo += a.hi * b.lo + a.lo * b.hi;
    return quickTwoSum(p.hi, p.lo);
}
inline DD operator*(const DD& a, double b) {
    DD p = twoProduct(a.hi, b);
    p.lo += a.lo * b;
    return quickTwoSum(p.hi, p.lo);
}
inline DD operator/(const DD& a, double b) {
    const double q1 = a.hi / b;
    const DD r = a - twoProduct(q1, b);
    return quickTwoSum(q1, r.value() / b);
}

// The non-empty windows in an order where neither bound moves back (by
// lower then upper bound), so a state can slide over them.
std::vector<INDEX> sweepOrder(const std::vector<INDEX>& lo, const std::vector<INDEX>& hi);

// Calls emit(r, state of window r) for each non-empty window, the state being
// op's merge of op.leaf(i) over the window's rows in order. The windows come
// in sweepOrder, and the rows are kept as two runs: the front, with the
// merge of each of its rows through its end, and the back, merged as rows
// join; a window is the merge of the two. Each row joins once and moves to
// the front at most once, so the cost is linear in rows plus windows for
// any associative merge (one without an inverse too: extremes).
template <class State, class Op, class Emit>
void slide(const std::vector<INDEX>& lo, const std::vector<INDEX>& hi, const Op& op, Emit emit) {
    const std::vector<INDEX> order = sweepOrder(lo, hi);
    std::vector<State> front;  // front[k]: the merge of the rows [base + k, mid)
    INDEX base = 0, mid = 0, end = 0;
    State back = op.identity();  // the merge of the rows [mid, end)
    InterruptBudget budget;
    for (INDEX r : order) {
        const INDEX a = lo[r], b = hi[r];
        if (a < base || b < end || a > end) {  // not a forward move: start afresh
            base = mid = end = a;
            back = op.identity();
            front.clear();
        }
        if (a >= mid) {
            // The front is used up: the rows [a, end) become the new front.
            front.resize(static_cast<size_t>(end - a));
            State acc = op.identity();
            for (INDEX i = end; i-- > a;) {
                acc = op.merge(op.leaf(i), acc);
                front[static_cast<size_t>(i - a)] = acc;
            }
            budget.spend(end - a);
            base = a;
            mid = end;
            back = op.identity();
        }
        budget.spend(1 + b - end);
        for (; end < b; ++end) back = op.merge(back, op.leaf(end));
        emit(r, a < mid ? op.merge(front[static_cast<size_t>(a - base)], back) : back);
    }
}

// The moment family's statistic `f` (var, std, varp, stdp, skew, kurtosis,
// sum2, sum3, sum4) over each window of x; empty for another f.
ConstantSP moments(const std::string& f, const std::vector<double>& x, const std::vector<INDEX>& lo,
                   const std::vector<INDEX>& hi, const DirectCall& direct);

// covar, corr, beta, wavg or wsum of (x, y) over each window; empty for another f.
ConstantSP pairMoments(const std::string& f, const std::vector<double>& x, const std::vector<double>& y,
                       const std::vector<INDEX>& lo, const std::vector<INDEX>& hi, const DirectCall& direct);

// prod over each window of x (nulls as NULL_DOUBLE), as the built-in's
// left-to-right loop gives it also where a partial product leaves the
// doubles' range; windows that come near the range's ends go to `direct`.
ConstantSP products(const std::vector<double>& x, const std::vector<INDEX>& lo, const std::vector<INDEX>& hi,
                    const DirectCall& direct);

// An order statistic of a window from its count of values and its k-th
// smallest value (k from 0).
using Pick = std::function<double(INDEX count, const std::function<double(INDEX)>& kth)>;

// pick over each window of x (nulls as NULL_DOUBLE, left out): the window's
// values kept in a tree of counts over their ranks as the windows slide;
// windows holding a NaN go to `direct`.
ConstantSP orderStatistics(const std::vector<double>& x, const std::vector<INDEX>& lo, const std::vector<INDEX>& hi,
                           const DirectCall& direct, const Pick& pick);

// med over each window of x.
ConstantSP medians(const std::vector<double>& x, const std::vector<INDEX>& lo, const std::vector<INDEX>& hi,
                   const DirectCall& direct);

// percentile at q (0 <= q <= 1) with the interpolation `how` over each window of x.
ConstantSP percentiles(const std::vector<double>& x, double q, stat::Interpolation how, const std::vector<INDEX>& lo,
                       const std::vector<INDEX>& hi, const DirectCall& direct);

}  // namespace detail
}  // namespace ranges
}  // namespace lib
}  // namespace krv
