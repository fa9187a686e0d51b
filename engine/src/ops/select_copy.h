// Copies of the rows where a column compares with a constant (x < c,
// x <= c, x > c, x >= c, compared as select_blocks.h compares them), taken
// straight from the comparison a block at a time: the portable kernels
// compact the block's mask into positions that stay in working memory of
// one block and copy every column's units at those positions; with AVX-512
// (select_copy.cpp) each column is compressed straight from the block's
// bits. A block whose rows are all kept is copied whole and one with none
// is skipped. The positions of the whole selection are never written out.
//
// Two passes: countBlocks() gives each block's count (so the results can be
// made of their exact length, and a morsel's place in them is known), then
// copyWhere() fills them; or one, copyWhereUpTo(), into results with room
// to spare (a single thread, reading the compared column once).
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "krv/types.h"
#include "ops/select_blocks.h"

namespace krv {
namespace opimpl {

// Rows per block of countBlocks() and copyWhere() (a block's count fits an int).
constexpr int COPY_BLOCK = selectimpl::BLOCK;

// One column to copy: its units, `width` bytes each (1, 2, 4, 8 or 16), and
// the storage of its result.
struct CopyColumn {
    const void* src;
    void* dst;
    int width;
};

namespace selectimpl {

// m[k] = whether x[k] op c, for the block [p, p + len).
template <class T>
inline void blockMask(SelectOp op, const T* p, int len, T c, uint64_t* m) {
    if constexpr (std::is_floating_point<T>::value) {
        // A comparison with NaN or an infinity element by element throughout.
        if (!(c - c == 0) || !maskDouble(op, p, len, c, m)) maskExact(op, p, len, c, m);
    } else {
        maskIntegral(op, p, len, c, m);
    }
}

struct Unit16 {
    uint64_t lo, hi;
};

// d[i] = s[pos[i]] for i < count.
template <class U>
inline void gatherBlock(const void* src, void* dst, const INDEX* pos, int count) {
    const U* s = static_cast<const U*>(src);
    U* d = static_cast<U*>(dst);
    for (int i = 0; i < count; ++i) d[i] = s[pos[i]];
}

inline void gatherBlock(int width, const void* src, void* dst, const INDEX* pos, int count) {
    switch (width) {
        case 1: gatherBlock<uint8_t>(src, dst, pos, count); break;
        case 2: gatherBlock<uint16_t>(src, dst, pos, count); break;
        case 4: gatherBlock<uint32_t>(src, dst, pos, count); break;
        case 8: gatherBlock<uint64_t>(src, dst, pos, count); break;
        default: gatherBlock<Unit16>(src, dst, pos, count); break;
    }
}


// How many of x[0, len) hold x op c, with the comparisons of blockMask()
// (summed in lanes rather than written out). DOUBLE: the signs of the
// differences as maskDouble() takes them, element by element when the block
// holds NaN or an infinity.
template <class T>
inline int blockCount(SelectOp op, const T* __restrict x, int len, T c) {
    uint64_t acc[LANES] = {};
    int k = 0;
    if constexpr (std::is_floating_point<T>::value) {
        if (c - c == 0) {
            const bool above = op == SelectOp::Gt || op == SelectOp::Le;
            const bool flip = op == SelectOp::Le || op == SelectOp::Ge;
            if (c == 0) c = above ? 0.0 : -0.0;
            double special[LANES] = {};
            if (above) {
                for (; k + LANES <= len; k += LANES) {
                    vecimpl::prefetchAhead(x + k);
#pragma GCC unroll 8
                    for (int j = 0; j < LANES; ++j) {
                        acc[j] += signBit(c - x[k + j]);
                        special[j] += x[k + j] - x[k + j];
                    }
                }
            } else {
                for (; k + LANES <= len; k += LANES) {
                    vecimpl::prefetchAhead(x + k);
#pragma GCC unroll 8
                    for (int j = 0; j < LANES; ++j) {
                        acc[j] += signBit(x[k + j] - c);
                        special[j] += x[k + j] - x[k + j];
                    }
                }
            }
            double sp = 0;
            for (int j = 0; j < LANES; ++j) sp += special[j];
            if (sp == 0) {
                uint64_t s = 0;
                for (int j = 0; j < LANES; ++j) s += acc[j];
                if (flip) s = static_cast<uint64_t>(k) - s;
                for (; k < len; ++k) s += holds(op, x[k], c) ? 1 : 0;
                return static_cast<int>(s);
            }
        }
        int s = 0;
        for (k = 0; k < len; ++k) s += holds(op, x[k], c) ? 1 : 0;
        return s;
    } else {
        switch (op) {
            case SelectOp::Lt:
                for (; k + LANES <= len; k += LANES) {
                    vecimpl::prefetchAhead(x + k);
#pragma GCC unroll 8
                    for (int j = 0; j < LANES; ++j) acc[j] += static_cast<uint64_t>(x[k + j] < c);
                }
                break;
            case SelectOp::Le:
                for (; k + LANES <= len; k += LANES) {
                    vecimpl::prefetchAhead(x + k);
#pragma GCC unroll 8
                    for (int j = 0; j < LANES; ++j) acc[j] += static_cast<uint64_t>(x[k + j] <= c);
                }
                break;
            case SelectOp::Gt:
                for (; k + LANES <= len; k += LANES) {
                    vecimpl::prefetchAhead(x + k);
#pragma GCC unroll 8
                    for (int j = 0; j < LANES; ++j) acc[j] += static_cast<uint64_t>(x[k + j] > c);
                }
                break;
            default:
                for (; k + LANES <= len; k += LANES) {
                    vecimpl::prefetchAhead(x + k);
#pragma GCC unroll 8
                    for (int j = 0; j < LANES; ++j) acc[j] += static_cast<uint64_t>(x[k + j] >= c);
                }
                break;
        }
        uint64_t s = 0;
        for (int j = 0; j < LANES; ++j) s += acc[j];
        for (; k < len; ++k) s += holds(op, x[k], c) ? 1 : 0;
        return static_cast<int>(s);
    }
}

// counts[b] = how many rows of block b (rows [b * COPY_BLOCK, (b + 1) *
// COPY_BLOCK) of x[0, n)) hold x op c; returns their sum. T: int, long long
// or double.
template <class T>
INDEX countBlocksPortable(SelectOp op, const T* x, INDEX n, T c, int* counts) {
    static_assert(std::is_same<T, int>::value || std::is_same<T, long long>::value || std::is_same<T, double>::value,
                  "INT, LONG or DOUBLE units");
    INDEX total = 0;
    for (INDEX start = 0, b = 0; start < n; start += COPY_BLOCK, ++b) {
        const int len = static_cast<int>(n - start < COPY_BLOCK ? n - start : COPY_BLOCK);
        counts[b] = selectimpl::blockCount(op, x + start, len, c);
        total += counts[b];
    }
    return total;
}

// The rows of the block [start, start + len) of x where x op c, `kept` of
// them (or -1 when not counted yet): each column's units of those rows
// (from its src, indexed as x is) copied, in order, to its dst from
// position `at` on; returns how many.
template <class T>
int copyBlockPortable(SelectOp op, const T* x, INDEX start, int len, T c, int kept, const CopyColumn* columns,
                      int columnCount, INDEX at) {
    if (kept == 0) return 0;
    uint64_t m[COPY_BLOCK];
    INDEX pos[COPY_BLOCK];
    if (kept != len) {
        blockMask(op, x + start, len, c, m);
        kept = static_cast<int>(compact(m, len, 0, pos, 0));
    }
    for (int i = 0; i < columnCount; ++i) {
        const CopyColumn& col = columns[i];
        const char* s = static_cast<const char*>(col.src) + static_cast<size_t>(start) * col.width;
        char* d = static_cast<char*>(col.dst) + static_cast<size_t>(at) * col.width;
        if (kept == len) {
            std::memcpy(d, s, static_cast<size_t>(len) * col.width);
        } else {
            gatherBlock(col.width, s, d, pos, kept);
        }
    }
    return kept;
}

}  // namespace selectimpl

// The kernels the machine runs: with AVX-512 (select_copy.cpp) the block's
// comparison gives a bit per row and each column is compressed straight
// from those bits, 8 or 16 units at a time; else the portable ones above.
// The results are the same.
bool copyWhereWide();

// counts[b] = how many rows of block b (rows [b * COPY_BLOCK, (b + 1) *
// COPY_BLOCK) of x[0, n)) hold x op c; returns their sum.
INDEX countBlocks(SelectOp op, const double* x, INDEX n, double c, int* counts);
INDEX countBlocks(SelectOp op, const int* x, INDEX n, int c, int* counts);
INDEX countBlocks(SelectOp op, const long long* x, INDEX n, long long c, int* counts);

// The rows [from, to) of x where x op c (`from` a multiple of COPY_BLOCK),
// with counts[b] as countBlocks() gave them for block b of those rows: each
// column's units of those rows (from its src, indexed as x is) copied, in
// order, to its dst from position `at` on.
void copyWhere(SelectOp op, const double* x, INDEX from, INDEX to, double c, const int* counts,
               const CopyColumn* columns, int columnCount, INDEX at);
void copyWhere(SelectOp op, const int* x, INDEX from, INDEX to, int c, const int* counts, const CopyColumn* columns,
               int columnCount, INDEX at);
void copyWhere(SelectOp op, const long long* x, INDEX from, INDEX to, long long c, const int* counts,
               const CopyColumn* columns, int columnCount, INDEX at);

// The same without counts, each block counted as it is copied, for as long
// as the dst have room: a block starts only when `room` (units from
// position 0) holds all its rows after `at`. Returns the row it stopped at
// (`to` when done) and leaves `at` after the last copied unit.
INDEX copyWhereUpTo(SelectOp op, const double* x, INDEX from, INDEX to, double c, const CopyColumn* columns,
                    int columnCount, INDEX& at, INDEX room);
INDEX copyWhereUpTo(SelectOp op, const int* x, INDEX from, INDEX to, int c, const CopyColumn* columns,
                    int columnCount, INDEX& at, INDEX room);
INDEX copyWhereUpTo(SelectOp op, const long long* x, INDEX from, INDEX to, long long c, const CopyColumn* columns,
                    int columnCount, INDEX& at, INDEX room);

}  // namespace opimpl
}  // namespace krv
