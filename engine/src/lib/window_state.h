// The running state of the order-dependent built-ins: cumulative folds,
// moving windows of the last n rows and the exponential moving average.
//
// The batch built-ins run one state over a whole vector; the reactive state
// engine keeps one state per key and feeds it row by row. Both call the same
// operations in the same order, so they give identical values. A state never
// reads the input itself: the caller hands it the row's value and, for a
// window, the value leaving it (row i - n), which the batch reads from the
// input and the engine from a ring of the key's last n values.
#pragma once

#include <cmath>

#include "krv/types.h"

namespace krv {
namespace window {

// ---- cumulative folds ------------------------------------------------------------------

// The null of the folds' value types.
template <class T>
constexpr T nullOf();
template <>
constexpr double nullOf<double>() { return NULL_DOUBLE; }
template <>
constexpr long long nullOf<long long>() { return NULL_LONG; }

// A fold over the non-null values; null until the first one.
template <class T>
struct Running {
    static constexpr T Null = nullOf<T>();
    T total;
    bool any = false;
    explicit Running(T init = T()) : total(init) {}
    template <class Op>
    T step(T x, Op op) {
        if (x != Null) {
            total = op(total, x);
            any = true;
        }
        return any ? total : Null;
    }
};
using RunningDouble = Running<double>;
using RunningLong = Running<long long>;

// Running mean of the non-null values.
struct RunningAverage {
    double total = 0;
    INDEX count = 0;
    double step(double x) {
        if (x != NULL_DOUBLE) {
            total += x;
            ++count;
        }
        return count > 0 ? total / count : NULL_DOUBLE;
    }
};

// Running extreme of the non-null values.
template <class T>
struct RunningExtreme {
    static constexpr T Null = nullOf<T>();
    T best = T();
    bool any = false;
    T step(T x, bool wantMax) {
        if (x != Null && (!any || (wantMax ? x > best : x < best))) {
            best = x;
            any = true;
        }
        return any ? best : Null;
    }
};

// ---- moving windows --------------------------------------------------------------------

// Sum and count of the non-null values in the window (mavg, msum, mcount).
struct SumCount {
    double sum = 0;
    INDEX count = 0;
    // `v` enters the window; `leaving` is the value that leaves it when
    // `full` (the window already held n rows before this one).
    void step(double v, bool hasLeaving, double leaving) {
        if (v != NULL_DOUBLE) {
            sum += v;
            ++count;
        }
        if (hasLeaving && leaving != NULL_DOUBLE) {
            sum -= leaving;
            --count;
        }
    }
    double average(bool full) const { return full && count > 0 ? sum / count : NULL_DOUBLE; }
    double total(bool full) const { return full && count > 0 ? sum : NULL_DOUBLE; }
    int counted(bool full) const { return full ? static_cast<int>(count) : NULL_INT; }
};

// Sample variance of the window from running sums of deviations from a fixed
// shift (the first non-null value), which keeps the sums small (mstd, mvar).
struct ShiftedMoments {
    double shift = 0;
    bool shifted = false;
    double s1 = 0, s2 = 0;
    INDEX count = 0;
    void step(double v, bool hasLeaving, double leaving) {
        if (v != NULL_DOUBLE) {
            if (!shifted) {
                shift = v;
                shifted = true;
            }
            double d = v - shift;
            s1 += d;
            s2 += d * d;
            ++count;
        }
        if (hasLeaving && leaving != NULL_DOUBLE) {
            double d = leaving - shift;
            s1 -= d;
            s2 -= d * d;
            --count;
        }
    }
    double variance(bool full, bool root) const {
        if (!full || count < 2) return NULL_DOUBLE;
        double var = (s2 - s1 * s1 / count) / (count - 1);
        if (var < 0) var = 0;
        return root ? std::sqrt(var) : var;
    }
};

// One candidate of a monotonic queue: its row and value.
struct Candidate {
    long long row;
    double value;
};

// Extreme of the window with a monotonic queue of candidates (mmax, mmin,
// mimax, mimin). The queue lives in caller storage of `capacity` slots used
// as a ring: it never holds more candidates than the window's n rows, nor
// more than the rows seen, so min(n, rows) slots suffice.
struct MonotonicQueue {
    int head = 0;
    int size = 0;
    // Row `row` (rows count from 0, one more each call) with value `v`
    // enters a window of n rows.
    void step(Candidate* slots, int capacity, int n, long long row, double v, bool wantMax) {
        if (size > 0 && slots[head].row <= row - n) {
            head = head + 1 == capacity ? 0 : head + 1;
            --size;
        }
        if (v == NULL_DOUBLE) return;
        // Strict comparison keeps the earliest of equal extremes in front.
        while (size > 0) {
            int back = head + size - 1;
            if (back >= capacity) back -= capacity;
            if (!(wantMax ? slots[back].value < v : slots[back].value > v)) break;
            --size;
        }
        int tail = head + size;
        if (tail >= capacity) tail -= capacity;
        slots[tail] = Candidate{row, v};
        ++size;
    }
    bool empty() const { return size == 0; }
    const Candidate& front(const Candidate* slots) const { return slots[head]; }
};

// Exponential moving average with alpha = 2 / (n + 1), starting from the
// first non-null value; null until n rows have been seen and at null inputs.
struct Ema {
    double e = 0;
    bool started = false;
    static double alphaOf(int n) { return 2.0 / (static_cast<double>(n) + 1.0); }
    // `row` counts the rows before this one (nulls included).
    double step(double x, long long row, int n, double alpha) {
        if (x == NULL_DOUBLE) return NULL_DOUBLE;
        e = started ? alpha * x + (1 - alpha) * e : x;
        started = true;
        return row >= n - 1 ? e : NULL_DOUBLE;
    }
};

}  // namespace window
}  // namespace krv
