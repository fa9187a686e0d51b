// Selection of the positions where a column compares with a constant
// (x < c, x <= c, x > c, x >= c, the units compared as they are: a null
// sentinel is below every value), a block at a time: the block's
// comparisons go into a mask with a loop the compiler turns into wide
// instructions, then the positions are compacted from the mask, eight at a
// time.
//
// DOUBLE masks come from the sign of a difference (c - x < 0 exactly when
// x > c, for a finite c and a zero taken with the sign that keeps equal
// values apart); a block holding NaN or an infinity, for which the
// difference says nothing, is compared element by element.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "krv/types.h"
#include "vector/unit_scan.h"

namespace krv {
namespace opimpl {

enum class SelectOp { Lt, Le, Gt, Ge };

namespace selectimpl {

constexpr int BLOCK = 1024;
constexpr int LANES = 8;

template <class T>
inline bool holds(SelectOp op, T x, T c) {
    switch (op) {
        case SelectOp::Lt: return x < c;
        case SelectOp::Le: return x <= c;
        case SelectOp::Gt: return x > c;
        default: return x >= c;
    }
}

// m[k] = 1 where x[k] op c, else 0 (k < len), for the element by element case.
template <class T>
inline void maskExact(SelectOp op, const T* x, int len, T c, uint64_t* m) {
    for (int k = 0; k < len; ++k) m[k] = holds(op, x[k], c) ? 1 : 0;
}

// Integral units: the comparison as 0 or 1 per lane.
template <class T>
inline void maskIntegral(SelectOp op, const T* __restrict x, int len, T c, uint64_t* __restrict m) {
    int k = 0;
    switch (op) {
        case SelectOp::Lt:
            for (; k + LANES <= len; k += LANES) {
                vecimpl::prefetchAhead(x + k);
#pragma GCC unroll 8
                for (int j = 0; j < LANES; ++j) m[k + j] = static_cast<uint64_t>(x[k + j] < c);
            }
            break;
        case SelectOp::Le:
            for (; k + LANES <= len; k += LANES) {
                vecimpl::prefetchAhead(x + k);
#pragma GCC unroll 8
                for (int j = 0; j < LANES; ++j) m[k + j] = static_cast<uint64_t>(x[k + j] <= c);
            }
            break;
        case SelectOp::Gt:
            for (; k + LANES <= len; k += LANES) {
                vecimpl::prefetchAhead(x + k);
#pragma GCC unroll 8
                for (int j = 0; j < LANES; ++j) m[k + j] = static_cast<uint64_t>(x[k + j] > c);
            }
            break;
        default:
            for (; k + LANES <= len; k += LANES) {
                vecimpl::prefetchAhead(x + k);
#pragma GCC unroll 8
                for (int j = 0; j < LANES; ++j) m[k + j] = static_cast<uint64_t>(x[k + j] >= c);
            }
            break;
    }
    for (; k < len; ++k) m[k] = holds(op, x[k], c) ? 1 : 0;
}

inline uint64_t signBit(double d) {
    uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b >> 63;
}

// DOUBLE: m[k] = the sign of (c - x[k]) for > (of x[k] - c for <), flipped
// for <= and >=. `c` is finite. Returns false when the block holds NaN or
// an infinity (the mask is then not to be used).
inline bool maskDouble(SelectOp op, const double* __restrict x, int len, double c, uint64_t* __restrict m) {
    // For > and <=: c - x, which must not be -0.0 for x == c: c as +0.0.
    // For < and >=: x - c, which must not be -0.0 for x == c: c as -0.0.
    const bool above = op == SelectOp::Gt || op == SelectOp::Le;
    const uint64_t flip = op == SelectOp::Le || op == SelectOp::Ge ? 1 : 0;
    if (c == 0) c = above ? 0.0 : -0.0;
    double special[LANES] = {};
    int k = 0;
    if (above) {
        for (; k + LANES <= len; k += LANES) {
            vecimpl::prefetchAhead(x + k);
#pragma GCC unroll 8
            for (int j = 0; j < LANES; ++j) {
                m[k + j] = signBit(c - x[k + j]) ^ flip;
                special[j] += x[k + j] - x[k + j];
            }
        }
    } else {
        for (; k + LANES <= len; k += LANES) {
            vecimpl::prefetchAhead(x + k);
#pragma GCC unroll 8
            for (int j = 0; j < LANES; ++j) {
                m[k + j] = signBit(x[k + j] - c) ^ flip;
                special[j] += x[k + j] - x[k + j];
            }
        }
    }
    for (; k < len; ++k) m[k] = holds(op, x[k], c) ? 1 : 0;
    double s = 0;
    for (int j = 0; j < LANES; ++j) s += special[j];
    return s == 0;
}

// Appends start + k for the k < len whose mask is set; returns the new
// count. A block with few set skips the eight-element groups without one
// (the test is then nearly always right); a denser block writes every
// group without a test (a test right about half the time costs more than
// the writes), each position stored where the next kept one goes.
inline INDEX compact(const uint64_t* m, int len, INDEX start, INDEX* out, INDEX count) {
    uint64_t set[LANES] = {};
    int k = 0;
    for (; k + LANES <= len; k += LANES) {
#pragma GCC unroll 8
        for (int j = 0; j < LANES; ++j) set[j] += m[k + j];
    }
    for (; k < len; ++k) set[0] += m[k];
    uint64_t total = 0;
    for (int j = 0; j < LANES; ++j) total += set[j];
    if (total == 0) return count;
    const bool sparse = total * 16 < static_cast<uint64_t>(len);
    for (k = 0; k + LANES <= len; k += LANES) {
        if (sparse) {
            uint64_t any = 0;
#pragma GCC unroll 8
            for (int j = 0; j < LANES; ++j) any |= m[k + j];
            if (any == 0) continue;
        }
#pragma GCC unroll 8
        for (int j = 0; j < LANES; ++j) {
            out[count] = start + k + j;
            count += static_cast<INDEX>(m[k + j]);
        }
    }
    for (; k < len; ++k) {
        out[count] = start + k;
        count += static_cast<INDEX>(m[k]);
    }
    return count;
}

}  // namespace selectimpl

// The positions i < n where x[i] op c holds, in order, written to out
// (room for n positions); returns how many. T: int, long long or double.
template <class T>
INDEX selectWhere(SelectOp op, const T* x, INDEX n, T c, INDEX* out, INDEX base = 0) {
    static_assert(std::is_same<T, int>::value || std::is_same<T, long long>::value || std::is_same<T, double>::value,
                  "INT, LONG or DOUBLE units");
    uint64_t m[selectimpl::BLOCK];
    INDEX count = 0;
    // A comparison with NaN or an infinity element by element throughout.
    const bool exactOnly = std::is_floating_point<T>::value && !(c - c == 0);
    for (INDEX start = 0; start < n; start += selectimpl::BLOCK) {
        const int len = static_cast<int>(n - start < selectimpl::BLOCK ? n - start : selectimpl::BLOCK);
        const T* p = x + start;
        if constexpr (std::is_floating_point<T>::value) {
            if (exactOnly || !selectimpl::maskDouble(op, p, len, c, m)) selectimpl::maskExact(op, p, len, c, m);
        } else {
            selectimpl::maskIntegral(op, p, len, c, m);
        }
        count = selectimpl::compact(m, len, base + start, out, count);
    }
    return count;
}

}  // namespace opimpl
}  // namespace krv
