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

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "krv/interrupt.h"
#include "krv/types.h"
#include "lib/exact_sum.h"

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

// Running mean of the non-null values (cumavg). The values are summed as
// deviations from the first finite one, so the total stays near zero and its
// rounding that of the values' spread, however far from zero they sit.
struct RunningAverage {
    double shift = 0, total = 0;
    INDEX count = 0;
    bool shifted = false;
    double step(double x) {
        // Only infinite values come before the shift: they make the total
        // infinite (or NaN) whatever it is.
        if (!shifted && x != NULL_DOUBLE && std::fabs(x) <= DBL_MAX) {
            shift = x;
            shifted = true;
        }
        return shiftedStep(x);
    }
    // The step once the shift is set.
    double shiftedStep(double x) {
        if (x != NULL_DOUBLE) {
            const double next = total + (x - shift);
            if (__builtin_expect(!(std::fabs(next) <= DBL_MAX), 0) && std::fabs(x) <= DBL_MAX && std::fabs(total) <= DBL_MAX) {
                // A finite value so far from the shift that the total left the
                // doubles: the shift moves to the mean with it, taken apart.
                const double n = static_cast<double>(count + 1);
                const double mean = count > 0 ? shift + total / static_cast<double>(count) : x;
                shift = mean + (x / n - mean / n);
                total = 0;
            } else {
                total = next;
            }
            ++count;
        }
        return count > 0 ? shift + total / static_cast<double>(count) : NULL_DOUBLE;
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

// Rounding bounds of the running window sums.
//
// A window's sums are kept by adding what enters and subtracting what leaves.
// Each add or subtract of doubles rounds by at most 2^-53 of its result, so
// since the sums were last computed from the window's values the rounding in
// a sum is at most 2^-53 times the sum over the steps of |the sum after it|.
// A value is part of the sum after at most 2 n steps (an enter and a leave a
// row, while it is in the window), so that total is at most 2 n + 2 times
// the magnitudes of the values that entered since the sums were computed
// from the window (those of that window included). The states keep those
// magnitudes beside each sum, one add a row, and recompute the sums from the window's values (`stale` asks the
// caller to call `rebuild`) once the bound exceeds `factor` times the
// window's own scale: the sum of magnitudes for a total, the central moments
// for the moments. A large value that passed through the window, a mean
// that drifted away from the sums' shift, or a long run of rows all show as
// a bound too large for the window now held; nothing else forces a rebuild.
// The factor grows with the window, as a computation of the window from its
// own values rounds by up to n times 2^-53 of its magnitudes, and rebuilds
// come every few thousand rows or every few windows, so the work stays O(n).
// (SumCount's compensated sum needs no magnitudes: it bounds the rounding
// its carry leaves, see there.)
struct Tolerance {
    double factor;  // the bound may reach factor times the window's scale
    double limit;   // factor / (2 n + 2): the same for the entered magnitudes
    explicit Tolerance(int w)
        : factor(8.0 * (static_cast<double>(w) + 1024.0)), limit(factor / (2.0 * static_cast<double>(w) + 2.0)) {}
};

inline bool finiteValue(double v) { return std::fabs(v) <= DBL_MAX; }

// Sum and count of the non-null values in the window (mavg, msum, mcount).
// Infinite values are counted by sign and kept out of the sum, so one passing
// through leaves nothing behind (a NaN counts as -inf).
//
// The sum is compensated: every row's change (what enters less what leaves)
// and its add to the sum carry their exact rounding errors (two-sums) into
// `carry`, and a result is sum + carry. So the small values that enter
// beside a large one keep their digits when it leaves (rolling sums of 1e20,
// 1, 2, 4 give 3 and 6), and a window whose values cancel (1e308, -1e308, 2)
// gives the small values' sum. The sum's own chain of dependent adds stays
// one add a row; the errors are taken off it.
//
// What the carry cannot hold exactly is its own rounding: each row's add to
// it rounds by at most 2^-53 of the carry before and after, so since the
// sums were last computed from the window's values the result is off by at
// most 3 2^-53 times `drift`, the sum over the rows of |carry| (and the
// carry a rebuild leaves, below half an ulp of the sum). The sums are
// computed again from the window's values (`stale` asks the caller to call
// `rebuild`) once drift exceeds a quarter of |sum|, so a result is within
// an ulp or so of the window's exact sum (the bound stays below 3/4 of
// 2^-53 |sum|, and sum + carry rounds once). The carry only grows
// large when a large value passes through (its rounding is what the carry
// holds) and the bound only nears |sum| when the window's values cancel
// after it: a large value leaving, or a sum crossing zero far from its
// history. On ordinary data drift grows as the rows' count to the power
// 1.5 times 2^-53 of the sum, so the check asks for nothing for billions of
// rows; rebuilds come where cancellation is possible and stay rare.
//
// A sum that leaves the doubles (an infinite value entered, or finite values
// whose sum overflows) also asks for a rebuild, which counts the infinite
// values apart, and sums the window in units of 2^-64 where its partial sums
// could overflow.
struct SumCount {
    double sum = 0;    // the finite values
    double carry = 0;  // the rounding errors of sum; where the sum overflows, the sum in units of 2^64
    double drift = 0;  // the carry's magnitudes since the last rebuild (above)
    INDEX count = 0;   // non-null values, infinite ones included
    INDEX up = 0, down = 0;
    INDEX odd = 0;     // 1 where up or down, or the finite values' sum overflows (set by a rebuild)
    bool stale = false;

    // `v` enters the window; `leaving` is the value that leaves it when
    // `hasLeaving` (the window already held n rows before this one). The
    // tolerance is the other states' (see Tolerance): the sum's bound is
    // relative to the sum itself.
    [[gnu::always_inline]] void step(double v, bool hasLeaving, double leaving, const Tolerance&) {
        double in = 0, out = 0;
        if (v != NULL_DOUBLE) {
            ++count;
            in = v;
        }
        if (hasLeaving && leaving != NULL_DOUBLE) {
            --count;
            out = leaving;
        }
        const double change = in - out, next = sum + change;
        carry += twoDifferenceError(in, out, change) + twoSumError(sum, change, next);
        sum = next;
        drift += std::fabs(carry);
        if (count == 0) {
            *this = SumCount();  // an empty window forgets rounding left over
            return;
        }
        // A value or a sum that is not finite makes the two-sums' errors NaN
        // (inf - inf), and so the drift: the check fails for it as well.
        stale = !(drift * 4 <= std::fabs(sum));
    }

    // Recomputes the sums from the window's rows at(0) .. at(rows - 1), nulls included.
    template <class At>
    void rebuild(At at, INDEX rows) {
        *this = rebuilt(at, rows);
    }
    // The same as a new state: out of line and by value, so a loop's state
    // never has its address taken and can stay in registers.
    template <class At>
    [[gnu::noinline]] static SumCount rebuilt(At at, INDEX rows) {
        SumCount s;
        bool huge = false;
        for (INDEX j = 0; j < rows; ++j) {
            const double v = at(j);
            if (v == NULL_DOUBLE) continue;
            ++s.count;
            if (finiteValue(v)) {
                huge |= std::fabs(v) > 0x1p960;
            } else if (v > 0) {
                ++s.up;
            } else {
                ++s.down;
            }
        }
        if (s.up > 0 || s.down > 0) {
            s.odd = 1;
            return s;
        }
        // The window's exact sum, held as the rounded sum and the rest; in
        // units of 2^64 when a value is so large that partial sums could
        // overflow (exact for all but subnormal values).
        const double unit = huge ? 0x1p-64 : 1;
        ExactSum exact;
        for (INDEX j = 0; j < rows; ++j) {
            const double v = at(j);
            if (v != NULL_DOUBLE) exact.add(v * unit);
        }
        double rest = 0;
        const double total = exact.rounded(rest);
        s.sum = total / unit;
        s.carry = rest / unit;
        if (!finiteValue(s.sum)) {
            // Kept in the carry (such a state is rebuilt at every step), so
            // the mean can still be given.
            s.carry = total;
            s.odd = 1;
        }
        return s;
    }

    double value() const {
        if (__builtin_expect(odd != 0, 0)) return oddValue();
        return sum + carry;
    }
    double average(bool full) const {
        if (__builtin_expect(odd != 0, 0)) {
            if (!full || count == 0) return NULL_DOUBLE;
            // The mean of a window whose sum overflows while its mean does not.
            if (up == 0 && down == 0) return carry / static_cast<double>(count) * 0x1p64;
            return oddValue();
        }
        return full && count != 0 ? (sum + carry) / static_cast<double>(count) : NULL_DOUBLE;
    }
    double total(bool full) const { return full && count > 0 ? value() : NULL_DOUBLE; }
    int counted(bool full) const { return full ? static_cast<int>(count) : NULL_INT; }

    // The sum of a window holding infinite values, or whose sum overflows.
    double oddValue() const {
        if (up > 0 || down > 0) return up > 0 && down > 0 ? NULL_DOUBLE : up > 0 ? INFINITY : -INFINITY;
        return sum;
    }

    // The exact rounding error of t = a + v (Knuth's two-sum: no comparison,
    // so the running step stays free of branches).
    [[gnu::always_inline]] static double twoSumError(double a, double v, double t) {
        const double back = t - a;
        return (a - (t - back)) + (v - back);
    }
    // The same for t = a - v, with no negation of v.
    [[gnu::always_inline]] static double twoDifferenceError(double a, double v, double t) {
        const double back = t - a;
        return (a - (t - back)) - (v + back);
    }
};

// Sums of t = (x - shift) * scale and its square over the window's non-null
// values (mstd, mvar, mstdp, mvarp), with the magnitudes |t| and t^2 of the
// values entered since the last rebuild (p1, p2; see Tolerance). The sums
// are rebuilt from the window's values once the rounding bound they give,
// carried to the central sum of squares m2 (b2 + 2 |mean of t| b1, b_k
// being 2 n + 2 times p_k), exceeds the tolerance times m2.
//
// A rebuild also chooses the shift (the window's mean) and a power-of-two
// scale (the largest |t| in [1/2, 1)), so the result is scale-free over the
// whole range of doubles: a finite value so far from the shift that the
// check's products could overflow is kept out of the sums and asks for a
// rebuild, as does a tiny value entering a window whose sums are all tiny
// (its square would underflow). Infinite values are counted and kept out of
// the sums (a window holding one has no finite variance).
struct WindowVariance {
    static constexpr double LIMIT = 0x1p230;  // the check multiplies squares
    static constexpr double LOW = 1 / LIMIT;

    double shift = 0, scale = 1;
    double s1 = 0, s2 = 0;
    double p1 = 0, p2 = 0;  // |t| and t^2 entered since the last rebuild
    double nm2 = 0;         // n m2, as of the last step
    INDEX n = 0;            // values in the sums
    INDEX odd = 0;          // non-null values kept out of the sums
    bool shifted = false;
    bool stale = false;

    INDEX count() const { return n + odd; }

    [[gnu::always_inline]] void step(double v, bool hasLeaving, double leaving, const Tolerance& tol) {
        if (v != NULL_DOUBLE) {
            const double t = (v - shift) * scale, a = std::fabs(t);
            // False for an infinite or NaN value, and before the first value sets the shift.
            if (__builtin_expect(!((a <= LIMIT) & ((a >= LOW) | (a == 0)) & shifted), 0)) {
                enter(v);
            } else {
                const double q = t * t;
                s1 += t;
                s2 += q;
                p1 += a;
                p2 += q;
                ++n;
            }
        }
        if (hasLeaving && leaving != NULL_DOUBLE) leave(leaving);
        if (n + odd == 0) {
            *this = WindowVariance();  // an empty window forgets rounding left over
            return;
        }
        central();
        if (n >= 2) stale |= !withinBounds(tol);
    }

    // Rebuilds the sums from the window's rows at(0) .. at(rows - 1), oldest
    // first, nulls included.
    template <class At>
    void rebuild(At at, INDEX rows) {
        *this = rebuilt(at, rows);
    }
    // The same as a new state, out of line and by value (see SumCount::rebuilt).
    template <class At>
    [[gnu::noinline]] static WindowVariance rebuilt(At at, INDEX rows) {
        WindowVariance m;
        m.build(at, rows);
        return m;
    }

private:
    template <class At>
    void build(At at, INDEX rows) {
        double total = 0;
        INDEX finite = 0, infinite = 0;
        for (INDEX j = 0; j < rows; ++j) {
            const double v = at(j);
            if (v == NULL_DOUBLE) continue;
            if (!finiteValue(v)) {
                ++infinite;
                continue;
            }
            total += v;
            ++finite;
        }
        double mean = finite > 0 ? total / static_cast<double>(finite) : 0;
        if (!finiteValue(mean)) {  // the total overflowed: sum quarters
            total = 0;
            for (INDEX j = 0; j < rows; ++j) {
                const double v = at(j);
                if (v != NULL_DOUBLE && finiteValue(v)) total += v * 0.25;
            }
            mean = total / static_cast<double>(finite) * 4;
        }
        double spread = 0;
        for (INDEX j = 0; j < rows; ++j) {
            const double v = at(j);
            if (v != NULL_DOUBLE && finiteValue(v)) spread = std::max(spread, std::fabs(v - mean));
        }
        *this = WindowVariance();
        shift = mean;
        shifted = finite > 0;
        // A power of two, so scaling loses no digit: the largest |t| is in [1/2, 1).
        if (spread > 0 && spread <= DBL_MAX) scale = std::ldexp(1.0, -std::ilogb(spread) - 1);
        odd = infinite;
        for (INDEX j = 0; j < rows; ++j) {
            const double v = at(j);
            if (v == NULL_DOUBLE || !finiteValue(v)) continue;
            const double t = (v - shift) * scale;
            if (std::fabs(t) <= LIMIT) {
                add(t, 1);
            } else {
                ++odd;
            }
        }
        central();
    }

public:
    // The central sum of squares in units of 1 / scale^2: sum (t - mean)^2.
    double m2() const { return std::max(0.0, nm2) / static_cast<double>(n); }
    // Variance with `ddof` (or its root), in the values' own units; null
    // without the values it needs or with an infinite value in the window.
    double variance(int ddof, bool root) const {
        if (n + odd <= ddof) return NULL_DOUBLE;
        if (odd > 0) return NULL_DOUBLE;
        if (n == 1) return 0.0;  // one value has no spread, whatever rounding the sums hold
        const double v = m2() / static_cast<double>(n - ddof);
        return root ? std::sqrt(v) / scale : v / scale / scale;
    }
    // The sample variance of a window of n rows once it is `full` (mstd, mvar).
    double variance(bool full, bool root) const { return full ? variance(1, root) : NULL_DOUBLE; }

private:
    // n m2 from the sums, with no division.
    [[gnu::always_inline]] void central() { nm2 = static_cast<double>(n) * s2 - s1 * s1; }
    // Whether m2's rounding bound (first order in the sums' bounds) is
    // within the tolerance of m2: b2 + 2 |mu| b1 <= factor m2 with
    // mu = s1 / n, multiplied out by n (no division a row).
    [[gnu::always_inline]] bool withinBounds(const Tolerance& tol) const {
        return static_cast<double>(n) * p2 + 2 * std::fabs(s1) * p1 <= tol.limit * nm2;
    }
    void add(double t, int sign) {
        const double t2 = t * t;
        if (sign > 0) {
            s1 += t;
            s2 += t2;
            ++n;
        } else {
            s1 -= t;
            s2 -= t2;
            --n;
        }
        if (sign > 0) {
            p1 += std::fabs(t);
            p2 += t2;
        }
    }
    // The general entering step: the shift, the odd values and the requests
    // for a rebuild.
    void enter(double v) {
        if (!shifted && finiteValue(v)) {
            shift = v;
            shifted = true;
        }
        const double t = (v - shift) * scale;
        if (!(std::fabs(t) <= LIMIT)) {
            ++odd;
            if (finiteValue(v)) stale = true;  // finite but too far: rescale
            return;
        }
        if (t != 0 && std::fabs(t) < LOW && s2 < LOW) stale = true;  // all tiny: rescale
        add(t, 1);
    }
    void leave(double v) {
        const double t = (v - shift) * scale;
        if (!(std::fabs(t) <= LIMIT)) {
            --odd;
            return;
        }
        add(t, -1);
    }
};


// Sums of the powers 1..K of t = (x - shift) * scale over the window's
// non-null values (mskew, mkurtosis).
//
// Values enter and leave by adding and subtracting their terms, which is O(1)
// a row but leaves the rounding of every term that passed through in the
// sums. The state keeps them exact to rounding for the window it holds by
// rebuilding its sums from the window's values (`stale` asks the caller to
// call `rebuild`) when
//  - the sums since the last rebuild reached more than COLLAPSE times the
//    window's own spread (a large value left, or the mean drifted away from
//    the shift): their rounding would then show in the result;
//  - the squares entered since the last rebuild reached the tolerance's
//    limit times the window's central sum of squares (see Tolerance): the
//    rounding of a long run of rows, each add and subtract rounding by up to
//    2^-53 of the sums, is then bounded as the states of one column bound it;
//  - a value lies so far from the shift that a power of its term could
//    overflow, or so close that the powers would underflow while nothing
//    larger is in the window: the rebuild chooses a shift and a power-of-two
//    scale for the values now in the window, so the moments are scale-free
//    over the whole range of doubles.
// The first needs the spread to fall by COLLAPSE since the last rebuild, the
// second a few thousand rows or a few windows, and the third a value
// 2^(1000/K) away from the others, so rebuilds are rare and a series can only
// cause a bounded number of them per window it passes (squared deviations
// span 2^4200): the work stays O(n).
// Infinite values are counted and kept out of the sums (a window holding one
// has no finite moments).
template <int K>
struct WindowMoments {
    static constexpr double LIMIT = K == 2 ? 0x1p400 : K == 3 ? 0x1p300 : 0x1p240;
    static constexpr double LOW = 1 / LIMIT;
    static constexpr double COLLAPSE = K == 2 ? 0x1p8 : K == 3 ? 0x1p5 : 0x1p4;

    double shift = 0, scale = 1;
    double s1 = 0, s2 = 0, s3 = 0, s4 = 0;
    double peak = 0;     // the largest s2 since the last rebuild
    double entered = 0;  // the squares entered since the last rebuild
    INDEX n = 0;         // values in the sums
    INDEX odd = 0;       // non-null values kept out of the sums
    bool shifted = false;
    bool stale = false;

    INDEX count() const { return n + odd; }

    void step(double v, bool hasLeaving, double leaving, const Tolerance& tol) {
        if (v != NULL_DOUBLE) enter(v);
        if (hasLeaving && leaving != NULL_DOUBLE) leave(leaving);
        if (n + odd == 0) {
            *this = WindowMoments();  // an empty window forgets rounding left over
            return;
        }
        // peak > COLLAPSE * m2 and entered > limit * m2, multiplied out by n
        // (no division on the common path).
        if (n >= 2) {
            const double c = static_cast<double>(n), central = std::max(0.0, s2 * c - s1 * s1);
            if (peak * c > COLLAPSE * central || entered * c > tol.limit * central) stale = true;
        }
    }

    // Rebuilds the sums from the window's rows at(0) .. at(rows - 1), oldest
    // first, nulls included.
    template <class At>
    void rebuild(At at, INDEX rows) {
        double total = 0;
        INDEX finite = 0, infinite = 0;
        for (INDEX j = 0; j < rows; ++j) {
            const double v = at(j);
            if (v == NULL_DOUBLE) continue;
            if (!(std::fabs(v) <= DBL_MAX)) {
                ++infinite;
                continue;
            }
            total += v;
            ++finite;
        }
        double mean = finite > 0 ? total / static_cast<double>(finite) : 0;
        if (!(std::fabs(mean) <= DBL_MAX)) {  // the total overflowed: sum quarters
            total = 0;
            for (INDEX j = 0; j < rows; ++j) {
                const double v = at(j);
                if (v != NULL_DOUBLE && std::fabs(v) <= DBL_MAX) total += v * 0.25;
            }
            mean = total / static_cast<double>(finite) * 4;
        }
        double spread = 0;
        for (INDEX j = 0; j < rows; ++j) {
            const double v = at(j);
            if (v != NULL_DOUBLE && std::fabs(v) <= DBL_MAX) spread = std::max(spread, std::fabs(v - mean));
        }
        *this = WindowMoments();
        shift = mean;
        shifted = finite > 0;
        // A power of two, so scaling loses no digit: the largest |t| is in [1/2, 1).
        if (spread > 0 && spread <= DBL_MAX) scale = std::ldexp(1.0, -std::ilogb(spread) - 1);
        odd = infinite;
        for (INDEX j = 0; j < rows; ++j) {
            const double v = at(j);
            if (v == NULL_DOUBLE || !(std::fabs(v) <= DBL_MAX)) continue;
            const double t = (v - shift) * scale;
            if (std::fabs(t) <= LIMIT) {
                add(t, 1);
            } else {
                ++odd;
            }
        }
        peak = s2;
    }

    // Central sums of the window in units of 1 / scale: sum (t - mean)^k.
    double m2() const { return std::max(0.0, s2 - s1 * s1 / static_cast<double>(n)); }
    double m3() const {
        const double c = static_cast<double>(n), mu = s1 / c;
        return s3 - 3 * mu * s2 + 2 * c * mu * mu * mu;
    }
    double m4() const {
        const double c = static_cast<double>(n), mu = s1 / c;
        return s4 - 4 * mu * s3 + 6 * mu * mu * s2 - 3 * c * mu * mu * mu * mu;
    }
    // Variance with `ddof` (or its root), in the values' own units; null
    // without the values it needs or with an infinite value in the window.
    double variance(int ddof, bool root) const {
        if (n + odd <= ddof) return NULL_DOUBLE;
        if (odd > 0) return NULL_DOUBLE;
        const double v = m2() / static_cast<double>(n - ddof);
        return root ? std::sqrt(v) / scale : v / scale / scale;
    }
    // The sample variance of a window of n rows once it is `full` (mstd, mvar).
    double variance(bool full, bool root) const { return full ? variance(1, root) : NULL_DOUBLE; }

private:
    void add(double t, int sign) {
        const double t2 = t * t;
        if (sign > 0) {
            s1 += t;
            s2 += t2;
            if (K >= 3) s3 += t2 * t;
            if (K >= 4) s4 += t2 * t2;
            ++n;
            peak = std::max(peak, s2);
            entered += t2;
        } else {
            s1 -= t;
            s2 -= t2;
            if (K >= 3) s3 -= t2 * t;
            if (K >= 4) s4 -= t2 * t2;
            --n;
        }
    }
    void enter(double v) {
        if (!shifted && std::fabs(v) <= DBL_MAX) {
            shift = v;
            shifted = true;
        }
        const double t = (v - shift) * scale;
        if (!(std::fabs(t) <= LIMIT)) {
            ++odd;
            if (std::fabs(v) <= DBL_MAX) stale = true;  // finite but too far: rescale
            return;
        }
        if (t != 0 && std::fabs(t) < LOW && peak < 1) stale = true;  // all tiny: rescale
        add(t, 1);
    }
    void leave(double v) {
        const double t = (v - shift) * scale;
        if (!(std::fabs(t) <= LIMIT)) {
            --odd;
            return;
        }
        add(t, -1);
    }
};

// Runs `state` over the rows 0 .. n - 1, row i's value being value(i), with
// a window of w rows: steps each row (the row w back leaving), recomputes
// the state from the window when it asks, then calls emit(i, state). The
// first w rows have no leaving row, so the two loops take no choice for it.
// A run that was interrupted (krv/interrupt.h) stops between blocks of rows.
template <class State, class Value, class Emit>
inline void slideBy(INDEX n, int w, State& state, Value value, Emit emit) {
    const Tolerance tol(w);
    const INDEX head = std::min<INDEX>(n, w);
    const BlockChecks checks;
    // The loops run on a copy held in registers; the caller's state is
    // written back at the end (bench_moving_sums: msum a third faster).
    State s = state;
    for (INDEX from = 0, to = 0; from < head; from = to) {
        to = checks.blockEnd(from, head);
        for (INDEX i = from; i < to; ++i) {
            s.step(value(i), false, NULL_DOUBLE, tol);
            if (__builtin_expect(s.stale, 0)) s = State::rebuilt(value, i + 1);
            emit(i, s);
        }
    }
    for (INDEX from = head, to = from; from < n; from = to) {
        to = checks.blockEnd(from, n);
        for (INDEX i = from; i < to; ++i) {
            s.step(value(i), true, value(i - w), tol);
            if (__builtin_expect(s.stale, 0)) {
                const INDEX first = i - w + 1;
                s = State::rebuilt([value, first](INDEX j) { return value(first + j); }, w);
            }
            emit(i, s);
        }
    }
    state = s;
}

// The same over the values x[0 .. n).
template <class State, class Emit>
inline void slide(const double* x, INDEX n, int w, State& s, Emit emit) {
    slideBy(n, w, s, [x](INDEX i) { return x[i]; }, emit);
}

// One candidate of a monotonic queue: its row and value (a double, or the
// storage unit of an integral vector, whose extremes keep their type).
template <class T>
struct CandidateOf {
    long long row;
    T value;
};
using Candidate = CandidateOf<double>;

// Extreme of the window with a monotonic queue of candidates (mmax, mmin,
// mimax, mimin). The queue lives in caller storage of `capacity` slots used
// as a ring: it never holds more candidates than the window's n rows, nor
// more than the rows seen, so min(n, rows) slots suffice.
struct MonotonicQueue {
    int head = 0;
    int size = 0;
    // Row `row` (rows count from 0, one more each call) with value `v`
    // enters a window of n rows; a value equal to `null` enters no candidate.
    template <class T>
    void step(CandidateOf<T>* slots, int capacity, int n, long long row, T v, T null, bool wantMax) {
        if (size > 0 && slots[head].row <= row - n) {
            head = head + 1 == capacity ? 0 : head + 1;
            --size;
        }
        if (v == null) return;
        // Strict comparison keeps the earliest of equal extremes in front.
        while (size > 0) {
            int back = head + size - 1;
            if (back >= capacity) back -= capacity;
            if (!(wantMax ? slots[back].value < v : slots[back].value > v)) break;
            --size;
        }
        int tail = head + size;
        if (tail >= capacity) tail -= capacity;
        slots[tail] = CandidateOf<T>{row, v};
        ++size;
    }
    void step(Candidate* slots, int capacity, int n, long long row, double v, bool wantMax) {
        step<double>(slots, capacity, n, row, v, NULL_DOUBLE, wantMax);
    }
    bool empty() const { return size == 0; }
    template <class T>
    const CandidateOf<T>& front(const CandidateOf<T>* slots) const {
        return slots[head];
    }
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

// slide of the moving window sums over a vector, checked a block at a time.
#include "lib/window_sum_blocks.h"
