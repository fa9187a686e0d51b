// The exact sum of a moving window's values, kept beside its running sums
// (window::SumCount) once they ask for rebuilds: a rebuild sums the window
// afresh, which costs its rows, and where rebuilds come close together (a
// large value entering or leaving every few rows, its partner cancelling
// it) the kept sum gives each rebuild instead, each row adding what enters
// and taking away what leaves. The window is summed once however many
// rebuilds follow, and a rebuild gives the bits of a fresh one
// (ExactSum::rounded).
#pragma once

#include <cmath>

#include "krv/types.h"
#include "lib/exact_sum.h"
#include "lib/window_state.h"

namespace krv {
namespace window {

// Kept from a rebuild on until the window has gone its rows without one
// (or a value enters that a fresh rebuild treats apart: infinite, or so
// large that partial sums could overflow).
class ExactWindow {
public:
    explicit ExactWindow(INDEX w = 0) : w_(w) {}
    // Row i of a window of w rows: its value v entered, `leaving` left (the null where none did).
    void step(INDEX i, double v, double leaving) {
        if (!keeps(i, w_)) return;
        enter(v);
        leave(leaving);
    }
    // Whether the exact sum is kept (stepping rows changes nothing while it is not).
    bool kept() const { return kept_; }
    // Row i begins, its window holding `rows` rows; false once the sum is let go.
    bool keeps(INDEX i, INDEX rows) {
        if (kept_ && i - last_ >= rows) kept_ = false;
        return kept_;
    }
    void enter(double v) {
        if (!kept_ || v == NULL_DOUBLE) return;
        if (!plain(v)) {
            kept_ = false;
            return;
        }
        exact_.add(v);
    }
    void leave(double v) {
        if (kept_ && v != NULL_DOUBLE) exact_.add(-v);
    }
    // The state `s` (stepped through row i) rebuilt from the window's rows
    // at(0) .. at(rows - 1).
    template <class At>
    SumCount rebuilt(const SumCount& s, INDEX i, At at, INDEX rows) {
        last_ = i;
        if (!kept_) {
            ExactSum fresh;
            for (INDEX j = 0; j < rows; ++j) {
                const double v = at(j);
                if (v == NULL_DOUBLE) continue;
                if (!plain(v)) return SumCount::rebuilt(at, rows);
                fresh.add(v);
            }
            exact_ = fresh;
            kept_ = true;
        }
        SumCount r;
        r.count = s.count;
        r.sum = exact_.rounded(r.carry);
        return r;
    }

private:
    // A value the fresh rebuild sums as it is (SumCount::rebuilt).
    static bool plain(double v) { return std::fabs(v) <= 0x1p960; }

    INDEX w_;
    INDEX last_ = 0;
    bool kept_ = false;
    ExactSum exact_;
};

}  // namespace window
}  // namespace krv
