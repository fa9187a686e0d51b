// The moving window sums of doubles (window::SumCount) over a whole vector,
// their rounding checked a block of rows at a time.
//
// SumCount's compensated sum checks at every row that the rounding its
// carry may have left (3 2^-53 times drift, the sum of |carry| over the rows
// since its last rebuild) stays below a quarter of |sum|. Here a block of
// rows steps without that check (sums::windowSums), keeping instead the
// largest |carry| and the smallest |sum| of the block; at the block's end,
// the drift of every row is at most the drift before the block plus the
// block's rows times the largest carry, and when four times that is within
// the smallest sum, every row's check held and the block's results stand.
// Otherwise (a large value passed, a window's values cancelled or were all
// null, a value was not finite) the block is stepped again from the state
// before it, row by row with the check and the rebuilds it asks for. On data
// that never needs a rebuild the results are those of the row-by-row check.
//
// A rebuild sums the window afresh, which costs its rows. Where rebuilds
// come close together (a large value entering or leaving every few rows,
// its partner cancelling it) the window's exact sum is kept instead, each
// row adding what enters and taking away what leaves, and a rebuild reads
// it: the window is summed once, however many rebuilds follow, and a
// rebuild gives the bits of a fresh one (ExactSum::rounded).
#pragma once

#include "krv/interrupt.h"
#include "lib/sum_kernels.h"
#include "lib/window_sum_exact.h"
#include "lib/window_state.h"

namespace krv {
namespace window {

using lib::sums::WindowSums;
constexpr INDEX SUM_BLOCK = lib::sums::WINDOW_BLOCK;

// The rows of a checked block given one at a time to emit(i, state).
template <class Emit>
struct EachRow {
    Emit& emit;
    void operator()(INDEX from, const WindowSums& b) const {
        SumCount r;
        for (INDEX k = 0; k < SUM_BLOCK; ++k) {
            r.sum = b.sum[k];
            r.carry = b.carry[k];
            r.count = b.count[k];
            emit(from + k, static_cast<const SumCount&>(r));
        }
    }
};

// Writers of a checked block's rows for the common results: row i's mean,
// total or count at out[i - shift], or the null where its window holds
// fewer than `least` values (with least 0, every row of a checked block is
// full); the values SumCount::average, total and counted give those rows.
// The means are written by the block's own loop of running sums
// (sums::windowSums), given where they go.
struct BlockMeans {
    double* out;
    INDEX least = 0, shift = 0;
    double* means(INDEX from) const { return out + (from - shift); }
    void operator()(INDEX, const WindowSums&) const {}
};
struct BlockTotals {
    double* out;
    INDEX least = 0, shift = 0;
    void operator()(INDEX from, const WindowSums& b) const { lib::sums::windowTotals(b, least, out + (from - shift)); }
};
struct BlockCounts {
    int* out;
    INDEX least = 0;
    void operator()(INDEX from, const WindowSums& b) const { lib::sums::windowCounts(b, least, out + from); }
};

// Where a block writer's means go, when the block's loop writes them.
template <class Rows>
double* meansOf(const Rows&, INDEX) { return nullptr; }
inline double* meansOf(const BlockMeans& rows, INDEX from) { return rows.means(from); }
template <class Rows>
int leastOf(const Rows&) { return 0; }
inline int leastOf(const BlockMeans& rows) { return rows.least; }

// slide of the moving window sums over x[0 .. n): emit(i, state) gives row
// i's result where the rows are stepped one by one, rows(from, block) the
// results of the SUM_BLOCK rows from `from` of a checked block, whose every
// window holds a value and is past the first w rows (so full, where only
// the row decides). The rows of a block whose check fails may have been
// written once already (BlockMeans): emit writes them again.
template <class Emit, class Rows>
inline void slideSumBlocks(const double* x, INDEX n, int w, SumCount& state, Emit emit, Rows rows) {
    const Tolerance tol(w);
    const BlockChecks checks;
    ExactWindow exact(w);
    SumCount s = state;
    // The first w rows: none leaves.
    const INDEX head = std::min<INDEX>(n, w);
    for (INDEX from = 0, to = 0; from < head; from = to) {
        to = checks.blockEnd(from, head);
        for (INDEX i = from; i < to; ++i) {
            s.step(x[i], false, NULL_DOUBLE, tol);
            exact.step(i, x[i], NULL_DOUBLE);
            if (__builtin_expect(s.stale, 0)) s = exact.rebuilt(s, i, [x](INDEX j) { return x[j]; }, i + 1);
            emit(i, static_cast<const SumCount&>(s));
        }
    }
    WindowSums block;
    for (INDEX from = head, to = from; from < n; from = to) {
        to = checks.blockEnd(from, n, SUM_BLOCK);
        if (s.odd == 0 && to - from == SUM_BLOCK &&
            lib::sums::windowSums(x + from, w, s.sum, s.carry, s.count, s.drift, block, meansOf(rows, from),
                                  leastOf(rows))) {
            s.stale = false;
            // A pass over the block only while the exact sum is kept: on
            // data that never asks for a rebuild it never is, and the pass
            // cost msum a third of its time (bench_query_peers mavg).
            if (exact.kept())
                for (INDEX i = from; i < to; ++i) exact.step(i, x[i], x[i - w]);
            rows(from, static_cast<const WindowSums&>(block));
            continue;
        }
        for (INDEX i = from; i < to; ++i) {
            s.step(x[i], true, x[i - w], tol);
            exact.step(i, x[i], x[i - w]);
            if (__builtin_expect(s.stale, 0)) {
                const INDEX first = i - w + 1;
                s = exact.rebuilt(s, i, [x, first](INDEX j) { return x[first + j]; }, w);
            }
            emit(i, static_cast<const SumCount&>(s));
        }
    }
    state = s;
}

// The same with each row of a checked block given to emit too.
template <class Emit>
inline void slideSumBlocks(const double* x, INDEX n, int w, SumCount& state, Emit emit) {
    slideSumBlocks(x, n, w, state, emit, EachRow<Emit>{emit});
}

}  // namespace window
}  // namespace krv
