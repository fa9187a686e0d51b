// The running sums of a window of pairs (x, y): mcorr, mcovar, mbeta, mslr,
// mmse and their time-based forms (see window_state.h for the states of one
// column).
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "krv/types.h"
#include "lib/window_state.h"

namespace krv {
namespace window {

// Sums over the window's rows where both x and y are non-null of
// tx = (x - cx) * fx and ty = (y - cy) * fy, with shifts near the window's
// means and power-of-two scales. As WindowMoments (window_state.h), they are
// rebuilt from the window's pairs when their rounding could show (the sums of squares
// since the last rebuild reached COLLAPSE times the window's own, the
// squares entered since then the tolerance's limit times them, or a value
// lies too far from or too close to the shift for its scale), so the result
// is exact to rounding whatever passed through the window, and scale-free.
struct PairSums {
    static constexpr double LIMIT = 0x1p400, LOW = 0x1p-400, COLLAPSE = 0x1p8;
    double cx = 0, cy = 0, fx = 1, fy = 1;
    double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
    double peakX = 0, peakY = 0;
    double enteredX = 0, enteredY = 0;  // the squares entered since the last rebuild
    double dxx = 0, dyy = 0;  // n * the central sums of squares, as of the last step or rebuild
    double ratio = 1;         // fy / fx, a power of two set at each rebuild
    INDEX n = 0, odd = 0;  // pairs in the sums, pairs kept out of them (an infinite value)
    bool shifted = false, stale = false;

    INDEX count() const { return n + odd; }
    // The row's step is forced inline (as enter, leave and add): called out
    // of line, it kept the sums in memory (mcorr on 10M rows 185 -> 150 ms).
    [[gnu::always_inline]] void step(bool enters, double x, double y, bool leaves, double lx, double ly,
                                     const Tolerance& tol) {
        if (enters) enter(x, y);
        if (leaves) leave(lx, ly);
        if (n + odd == 0) {
            *this = PairSums();
            return;
        }
        // n times the central sums: the stale test below and the results
        // (nxx, nyy, nxy) share them, so a row divides only for its result.
        const double c = static_cast<double>(n);
        dxx = std::max(0.0, sxx * c - sx * sx);
        dyy = std::max(0.0, syy * c - sy * sy);
        // peak > COLLAPSE * central sum and entered > limit * central sum, multiplied out by n.
        if (n >= 2 && (peakX * c > COLLAPSE * dxx || peakY * c > COLLAPSE * dyy || enteredX * c > tol.limit * dxx ||
                       enteredY * c > tol.limit * dyy)) {
            stale = true;
        }
    }
    // The sums of the pairs x[lo..hi], y[lo..hi] around a new shift and scale.
    // Out of line and by value, so the loop's state never has its address
    // taken and can stay in registers.
    [[gnu::noinline]] static PairSums rebuilt(const double* x, const double* y, INDEX lo, INDEX hi) {
        PairSums s;
        s.rebuild(x, y, lo, hi);
        return s;
    }
    void rebuild(const double* x, const double* y, INDEX lo, INDEX hi) {
        auto finite = [](double v) { return std::fabs(v) <= DBL_MAX; };
        auto present = [&](INDEX j) { return x[j] != NULL_DOUBLE && y[j] != NULL_DOUBLE; };
        double tx = 0, ty = 0;
        INDEX count = 0, infinite = 0;
        for (INDEX j = lo; j <= hi; ++j) {
            if (!present(j)) continue;
            if (!finite(x[j]) || !finite(y[j])) {
                ++infinite;
                continue;
            }
            tx += x[j] * 0.25;  // quarters: no total overflows
            ty += y[j] * 0.25;
            ++count;
        }
        *this = PairSums();
        if (count > 0) {
            cx = tx / static_cast<double>(count) * 4;
            cy = ty / static_cast<double>(count) * 4;
            shifted = true;
        }
        double spreadX = 0, spreadY = 0;
        for (INDEX j = lo; j <= hi; ++j) {
            if (!present(j) || !finite(x[j]) || !finite(y[j])) continue;
            spreadX = std::max(spreadX, std::fabs(x[j] - cx));
            spreadY = std::max(spreadY, std::fabs(y[j] - cy));
        }
        if (spreadX > 0 && finite(spreadX)) fx = std::ldexp(1.0, -std::ilogb(spreadX) - 1);
        if (spreadY > 0 && finite(spreadY)) fy = std::ldexp(1.0, -std::ilogb(spreadY) - 1);
        odd = infinite;
        for (INDEX j = lo; j <= hi; ++j) {
            if (!present(j) || !finite(x[j]) || !finite(y[j])) continue;
            const double ax = (x[j] - cx) * fx, ay = (y[j] - cy) * fy;
            if (std::fabs(ax) <= LIMIT && std::fabs(ay) <= LIMIT) {
                add(ax, ay, 1);
            } else {
                ++odd;
            }
        }
        peakX = sxx;
        peakY = syy;
        ratio = fy / fx;
        const double c = static_cast<double>(n);
        dxx = std::max(0.0, sxx * c - sx * sx);
        dyy = std::max(0.0, syy * c - sy * sy);
    }
    // n times the central sum of products, in the scaled units.
    double nxy() const { return sxy * static_cast<double>(n) - sx * sy; }
    // Central sums in the scaled units (x by fx, y by fy).
    double cxx() const { return std::max(0.0, sxx - sx * sx / static_cast<double>(n)); }
    double cyy() const { return std::max(0.0, syy - sy * sy / static_cast<double>(n)); }
    double cxy() const { return sxy - sx * sy / static_cast<double>(n); }
    double meanX() const { return cx + sx / static_cast<double>(n) / fx; }
    double meanY() const { return cy + sy / static_cast<double>(n) / fy; }

private:
    [[gnu::always_inline]] void add(double tx, double ty, int sign) {
        if (sign > 0) {
            sx += tx;
            sy += ty;
            sxx += tx * tx;
            syy += ty * ty;
            sxy += tx * ty;
            ++n;
            peakX = std::max(peakX, sxx);
            peakY = std::max(peakY, syy);
            enteredX += tx * tx;
            enteredY += ty * ty;
        } else {
            sx -= tx;
            sy -= ty;
            sxx -= tx * tx;
            syy -= ty * ty;
            sxy -= tx * ty;
            --n;
        }
    }
    [[gnu::always_inline]] void enter(double x, double y) {
        const bool finite = std::fabs(x) <= DBL_MAX && std::fabs(y) <= DBL_MAX;
        if (!shifted && finite) {
            cx = x;
            cy = y;
            shifted = true;
        }
        const double tx = (x - cx) * fx, ty = (y - cy) * fy;
        if (!(std::fabs(tx) <= LIMIT && std::fabs(ty) <= LIMIT)) {
            ++odd;
            if (finite) stale = true;
            return;
        }
        if ((tx != 0 && std::fabs(tx) < LOW && peakX < 1) || (ty != 0 && std::fabs(ty) < LOW && peakY < 1)) stale = true;
        add(tx, ty, 1);
    }
    [[gnu::always_inline]] void leave(double x, double y) {
        const double tx = (x - cx) * fx, ty = (y - cy) * fy;
        if (!(std::fabs(tx) <= LIMIT && std::fabs(ty) <= LIMIT)) {
            --odd;
            return;
        }
        add(tx, ty, -1);
    }
};

}  // namespace window
}  // namespace krv
