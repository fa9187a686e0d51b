// The moving window sums of doubles (window::SumCount) over a whole vector,
// their rounding checked a block of rows at a time.
//
// SumCount's compensated sum checks at every row that the rounding its
// carry may have left (3 2^-53 times drift, the sum of |carry| over the rows
// since its last rebuild) stays below a quarter of |sum|. Here a block of
// rows steps without that check, keeping instead the largest |carry| and the
// smallest |sum| of the block; at the block's end, the drift of every row is
// at most the drift before the block plus the block's rows times the
// largest carry, and when four times that is within the smallest sum, every
// row's check held and the block's results stand. Otherwise (a large value
// passed, a window's values cancelled or were all null, a value was not
// finite) the block is stepped again from the state before it, row by row
// with the check and the rebuilds it asks for, and its results are given
// again. On data that never needs a rebuild the results are those of the
// row-by-row check, for a few operations a row less.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "lib/window_state.h"

namespace krv {
namespace window {

inline uint64_t magnitudeBits(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits & (~uint64_t{0} >> 1);
}

// Rows a block of the sums checks at once.
constexpr INDEX SUM_BLOCK = 128;

// Steps t over rows [from, to) without checks, giving each row to emit and
// keeping the bounds of |carry| and |sum| (above).
template <class Emit>
[[gnu::always_inline]] inline void uncheckedRows(const double* x, INDEX from, INDEX to, int w, SumCount& t, Emit& emit,
                                                 uint64_t& largestBits, uint64_t& leastBits) {
    // On copies held in registers: emit's writes could otherwise alias them.
    SumCount s = t;
    s.odd = 0;
    uint64_t largest = largestBits, least = leastBits;
    for (INDEX i = from; i < to; ++i) {
        s.stepUnchecked(x[i], x[i - w]);
        largest |= magnitudeBits(s.carry);
        least &= magnitudeBits(s.sum);
        emit(i, static_cast<const SumCount&>(s));
    }
    t = s;
    largestBits = largest;
    leastBits = least;
}
// The same compiled for the three-operand AVX2 instructions (fewer copies
// a row, the same operations and results), where the processor has them.
template <class Emit>
[[gnu::noinline]] void uncheckedBlock(const double* x, INDEX from, INDEX to, int w, SumCount& t, Emit& emit,
                                      uint64_t& largestBits, uint64_t& leastBits) {
    uncheckedRows(x, from, to, w, t, emit, largestBits, leastBits);
}
template <class Emit>
[[gnu::noinline, gnu::target("avx2")]] void uncheckedBlockWide(const double* x, INDEX from, INDEX to, int w,
                                                               SumCount& t, Emit& emit, uint64_t& largestBits,
                                                               uint64_t& leastBits) {
    uncheckedRows(x, from, to, w, t, emit, largestBits, leastBits);
}
inline bool wideCodes() {
    static const bool wide = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2");
    }();
    return wide;
}

// slide of the moving window sums over x[0 .. n), for an emit that only
// writes row i's result (a block may be given twice: its second results
// replace the first).
template <class Emit>
inline void slideSumBlocks(const double* x, INDEX n, int w, SumCount& state, Emit emit) {
    const auto value = [x](INDEX i) { return x[i]; };
    if (n <= w) {
        slideBy(n, w, state, value, emit);
        return;
    }
    slideBy(static_cast<INDEX>(w), w, state, value, emit);  // the first w rows: none leaves
    const Tolerance tol(w);
    const BlockChecks checks;
    SumCount s = state;
    for (INDEX from = w, to = from; from < n; from = to) {
        to = checks.blockEnd(from, n, SUM_BLOCK);
        if (s.odd == 0) {
            SumCount t = s;
            t.odd = 0;
            t.stale = false;
            // The bits of non-negative doubles order as they do: or-ing
            // them bounds the largest from above, and-ing them the
            // smallest from below (an infinite or NaN carry stays so).
            uint64_t largestBits = 0, leastBits = ~uint64_t{0} >> 1;
            if (wideCodes()) uncheckedBlockWide(x, from, to, w, t, emit, largestBits, leastBits);
            else uncheckedBlock(x, from, to, w, t, emit, largestBits, leastBits);
            double largest, least;
            std::memcpy(&largest, &largestBits, sizeof largest);
            std::memcpy(&least, &leastBits, sizeof least);
            // An upper bound of every row's drift (rounded up); a sum or a
            // carry that is not finite stays so to the block's end.
            const double drift = (s.drift + static_cast<double>(to - from) * largest) * (1 + 0x1p-50);
            if (drift * 4 <= least && std::fabs(t.carry) <= DBL_MAX && std::fabs(t.sum) <= DBL_MAX && t.count > 0) {
                t.drift = drift;
                s = t;
                continue;
            }
        }
        for (INDEX i = from; i < to; ++i) {
            s.step(x[i], true, x[i - w], tol);
            if (__builtin_expect(s.stale, 0)) {
                const INDEX first = i - w + 1;
                s = SumCount::rebuilt([x, first](INDEX j) { return x[first + j]; }, w);
            }
            emit(i, static_cast<const SumCount&>(s));
        }
    }
    state = s;
}

}  // namespace window
}  // namespace krv
