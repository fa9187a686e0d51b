// The copies of select_copy.h with AVX-512 where the machine has it: a
// block's comparison gives a bit per row (bit k % 8 of byte k / 8), then
// each column of 4- or 8-byte units is compressed straight from those bits,
// 16 or 8 units a load; other widths go through the block's positions.
// The comparisons are the ordered ones, which are the operators' own (a
// NaN holds none of them); the null sentinels are ordinary values below
// every other.
//
// Measured with bench_query's filter (10M rows, a tenth kept, three
// columns, one worker): about 12 ms against the portable kernels' 17, whose
// mask, compaction and gathers cost more than the memory reads themselves.
// A compared column that is selected too is compressed from the registers
// of its comparison: copying it again from the block cost as much as the
// comparison's whole pass.
#include "ops/select_copy.h"

#include <immintrin.h>

#include <cstring>

namespace krv {
namespace opimpl {
namespace {

#define KRV_WIDE __attribute__((target("avx512f,avx512vl,avx512bw,avx512dq,popcnt,bmi,bmi2")))

// Bytes of a block's bits, and two more that stay zero past the last row
// (a 16-row step reads two bytes).
constexpr int BIT_BYTES = COPY_BLOCK / 8 + 2;

// Elements ahead a streaming loop asks the memory for.
template <class T>
constexpr int ahead() {
    return static_cast<int>(vecimpl::PREFETCH_AHEAD / sizeof(T));
}

KRV_WIDE inline unsigned validBits(int left, int lanes) {
    return left >= lanes ? (lanes == 16 ? 0xFFFFu : 0xFFu) : (1u << left) - 1;
}

// The block's bits of x[0, len) op c into bits; returns how many are set.
// With `keep`, the kept units of x go there too, in order, compressed from
// the registers the comparison loaded (a column that is both compared and
// selected is read once).
template <int IMM>
KRV_WIDE int bitsOf(const double* x, int len, double c, uint8_t* bits, double* keep) {
    const __m512d cv = _mm512_set1_pd(c);
    int count = 0;
    for (int k = 0; k < len; k += 8) {
        _mm_prefetch(reinterpret_cast<const char*>(x + k + ahead<double>()), _MM_HINT_T0);
        const __mmask8 valid = static_cast<__mmask8>(validBits(len - k, 8));
        const __m512d v = _mm512_maskz_loadu_pd(valid, x + k);
        const __mmask8 m = _mm512_mask_cmp_pd_mask(valid, v, cv, IMM);
        bits[k / 8] = m;
        const int n = _mm_popcnt_u32(m);
        if (keep) _mm512_mask_storeu_pd(keep + count, static_cast<__mmask8>((1u << n) - 1), _mm512_maskz_compress_pd(m, v));
        count += n;
    }
    return count;
}

template <int IMM>
KRV_WIDE int bitsOf(const long long* x, int len, long long c, uint8_t* bits, long long* keep) {
    const __m512i cv = _mm512_set1_epi64(c);
    int count = 0;
    for (int k = 0; k < len; k += 8) {
        _mm_prefetch(reinterpret_cast<const char*>(x + k + ahead<long long>()), _MM_HINT_T0);
        const __mmask8 valid = static_cast<__mmask8>(validBits(len - k, 8));
        const __m512i v = _mm512_maskz_loadu_epi64(valid, x + k);
        const __mmask8 m = _mm512_mask_cmp_epi64_mask(valid, v, cv, IMM);
        bits[k / 8] = m;
        const int n = _mm_popcnt_u32(m);
        if (keep) {
            _mm512_mask_storeu_epi64(keep + count, static_cast<__mmask8>((1u << n) - 1), _mm512_maskz_compress_epi64(m, v));
        }
        count += n;
    }
    return count;
}

template <int IMM>
KRV_WIDE int bitsOf(const int* x, int len, int c, uint8_t* bits, int* keep) {
    const __m512i cv = _mm512_set1_epi32(c);
    int count = 0;
    for (int k = 0; k < len; k += 16) {
        _mm_prefetch(reinterpret_cast<const char*>(x + k + ahead<int>()), _MM_HINT_T0);
        const __mmask16 valid = static_cast<__mmask16>(validBits(len - k, 16));
        const __m512i v = _mm512_maskz_loadu_epi32(valid, x + k);
        const __mmask16 m = _mm512_mask_cmp_epi32_mask(valid, v, cv, IMM);
        std::memcpy(bits + k / 8, &m, 2);
        const int n = _mm_popcnt_u32(m);
        if (keep) {
            _mm512_mask_storeu_epi32(keep + count, static_cast<__mmask16>((1u << n) - 1), _mm512_maskz_compress_epi32(m, v));
        }
        count += n;
    }
    return count;
}

// The immediates of the comparisons: the ordered ones for DOUBLE, the
// signed ones for integers.
template <class T>
struct Imm;
template <>
struct Imm<double> {
    static constexpr int LT = _CMP_LT_OQ, LE = _CMP_LE_OQ, GT = _CMP_GT_OQ, GE = _CMP_GE_OQ;
};
template <>
struct Imm<int> {
    static constexpr int LT = _MM_CMPINT_LT, LE = _MM_CMPINT_LE, GT = _MM_CMPINT_NLE, GE = _MM_CMPINT_NLT;
};
template <>
struct Imm<long long> : Imm<int> {};

// bitsOf() for the operator, the two bytes past the last row cleared.
template <class T>
KRV_WIDE int blockBits(SelectOp op, const T* x, int len, T c, uint8_t* bits, T* keep = nullptr) {
    int count;
    switch (op) {
        case SelectOp::Lt: count = bitsOf<Imm<T>::LT>(x, len, c, bits, keep); break;
        case SelectOp::Le: count = bitsOf<Imm<T>::LE>(x, len, c, bits, keep); break;
        case SelectOp::Gt: count = bitsOf<Imm<T>::GT>(x, len, c, bits, keep); break;
        default: count = bitsOf<Imm<T>::GE>(x, len, c, bits, keep); break;
    }
    const int end = (len + 7) / 8;
    bits[end] = 0;
    bits[end + 1] = 0;
    return count;
}

// Bytes ahead of a column's reads that compress4/8 ask the memory for: the
// hardware's stream detection alone left the 4-byte columns of bench_query's
// filter read at half the speed.
constexpr int COPY_AHEAD = 2048;

// The units of the rows whose bit is set, compressed in order into d, every
// step without a test (one that is often wrong costs more than the step).
KRV_WIDE void compress8(const long long* s, long long* d, const uint8_t* bits, int len) {
    for (int k = 0; k < len; k += 8) {
        _mm_prefetch(reinterpret_cast<const char*>(s + k) + COPY_AHEAD, _MM_HINT_T0);
        const __mmask8 m = bits[k / 8];
        const __m512i u = k + 8 <= len ? _mm512_loadu_si512(s + k) : _mm512_maskz_loadu_epi64(m, s + k);
        const __m512i v = _mm512_maskz_compress_epi64(m, u);
        const int n = _mm_popcnt_u32(m);
        _mm512_mask_storeu_epi64(d, static_cast<__mmask8>((1u << n) - 1), v);
        d += n;
    }
}

KRV_WIDE void compress4(const int* s, int* d, const uint8_t* bits, int len) {
    for (int k = 0; k < len; k += 16) {
        _mm_prefetch(reinterpret_cast<const char*>(s + k) + COPY_AHEAD, _MM_HINT_T0);
        __mmask16 m;
        std::memcpy(&m, bits + k / 8, 2);
        const __m512i u = k + 16 <= len ? _mm512_loadu_si512(s + k) : _mm512_maskz_loadu_epi32(m, s + k);
        const __m512i v = _mm512_maskz_compress_epi32(m, u);
        const int n = _mm_popcnt_u32(m);
        _mm512_mask_storeu_epi32(d, static_cast<__mmask16>((1u << n) - 1), v);
        d += n;
    }
}

// The positions of the set bits: for a block with few rows kept (its
// columns then read only the lines that hold them) and for the widths
// compress4/8 do not take.
KRV_WIDE int positionsOf(const uint8_t* bits, int len, INDEX* pos) {
    int count = 0;
    for (int k = 0; k < len; k += 8) {
        unsigned m = bits[k / 8];
        while (m != 0) {
            pos[count++] = k + static_cast<int>(_tzcnt_u32(m));
            m &= m - 1;
        }
    }
    return count;
}

template <class T>
KRV_WIDE INDEX countWide(SelectOp op, const T* x, INDEX n, T c, int* counts) {
    uint8_t bits[BIT_BYTES];
    INDEX total = 0;
    for (INDEX start = 0, b = 0; start < n; start += COPY_BLOCK, ++b) {
        const int len = static_cast<int>(n - start < COPY_BLOCK ? n - start : COPY_BLOCK);
        counts[b] = blockBits(op, x + start, len, c, bits);
        total += counts[b];
    }
    return total;
}

// copyBlockPortable() with the block's bits.
template <class T>
KRV_WIDE int copyBlockWide(SelectOp op, const T* x, INDEX start, int len, T c, int kept, const CopyColumn* columns,
                           int columnCount, INDEX at) {
    if (kept == 0) return 0;
    uint8_t bits[BIT_BYTES];
    // The compared column when it is selected too: copied as it is compared.
    int keyColumn = -1;
    if (kept != len) {
        for (int i = 0; i < columnCount && keyColumn < 0; ++i) {
            if (columns[i].src == x && columns[i].width == static_cast<int>(sizeof(T))) keyColumn = i;
        }
        T* keep = keyColumn < 0 ? nullptr : static_cast<T*>(columns[keyColumn].dst) + at;
        kept = blockBits(op, x + start, len, c, bits, keep);
    }
    if (kept == 0) return 0;
    // Few rows kept: gathered from their positions, reading only the lines
    // that hold them.
    const bool sparse = kept * 16 < len;
    INDEX pos[COPY_BLOCK];
    bool positions = false;
    for (int i = 0; i < columnCount; ++i) {
        if (i == keyColumn) continue;
        const CopyColumn& col = columns[i];
        const char* s = static_cast<const char*>(col.src) + static_cast<size_t>(start) * col.width;
        char* d = static_cast<char*>(col.dst) + static_cast<size_t>(at) * col.width;
        if (kept == len) {
            std::memcpy(d, s, static_cast<size_t>(len) * col.width);
        } else if (col.width == 8 && !sparse) {
            compress8(reinterpret_cast<const long long*>(s), reinterpret_cast<long long*>(d), bits, len);
        } else if (col.width == 4 && !sparse) {
            compress4(reinterpret_cast<const int*>(s), reinterpret_cast<int*>(d), bits, len);
        } else {
            if (!positions) positionsOf(bits, len, pos);
            positions = true;
            selectimpl::gatherBlock(col.width, s, d, pos, kept);
        }
    }
    return kept;
}

#undef KRV_WIDE

template <class T>
INDEX countChosen(SelectOp op, const T* x, INDEX n, T c, int* counts) {
    return copyWhereWide() ? countWide(op, x, n, c, counts) : selectimpl::countBlocksPortable(op, x, n, c, counts);
}

template <class T>
void copyChosen(SelectOp op, const T* x, INDEX from, INDEX to, T c, const int* counts, const CopyColumn* columns,
                int columnCount, INDEX at) {
    if (!copyWhereWide()) {
        for (INDEX start = from, b = 0; start < to; start += COPY_BLOCK, ++b) {
            const int len = static_cast<int>(to - start < COPY_BLOCK ? to - start : COPY_BLOCK);
            at += selectimpl::copyBlockPortable(op, x, start, len, c, counts[b], columns, columnCount, at);
        }
        return;
    }
    for (INDEX start = from, b = 0; start < to; start += COPY_BLOCK, ++b) {
        const int len = static_cast<int>(to - start < COPY_BLOCK ? to - start : COPY_BLOCK);
        at += copyBlockWide(op, x, start, len, c, counts[b], columns, columnCount, at);
    }
}

template <class T>
INDEX copyUpTo(SelectOp op, const T* x, INDEX from, INDEX to, T c, const CopyColumn* columns, int columnCount,
               INDEX& at, INDEX room) {
    const bool wide = copyWhereWide();
    INDEX start = from;
    for (; start < to; start += COPY_BLOCK) {
        const int len = static_cast<int>(to - start < COPY_BLOCK ? to - start : COPY_BLOCK);
        if (room - at < len) break;
        at += wide ? copyBlockWide(op, x, start, len, c, -1, columns, columnCount, at)
                   : selectimpl::copyBlockPortable(op, x, start, len, c, -1, columns, columnCount, at);
    }
    return start < to ? start : to;
}

}  // namespace

bool copyWhereWide() {
    static const bool wide = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
               __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq") &&
               __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
    }();
    return wide;
}

INDEX countBlocks(SelectOp op, const double* x, INDEX n, double c, int* counts) {
    return countChosen(op, x, n, c, counts);
}
INDEX countBlocks(SelectOp op, const int* x, INDEX n, int c, int* counts) { return countChosen(op, x, n, c, counts); }
INDEX countBlocks(SelectOp op, const long long* x, INDEX n, long long c, int* counts) {
    return countChosen(op, x, n, c, counts);
}

void copyWhere(SelectOp op, const double* x, INDEX from, INDEX to, double c, const int* counts,
               const CopyColumn* columns, int columnCount, INDEX at) {
    copyChosen(op, x, from, to, c, counts, columns, columnCount, at);
}
void copyWhere(SelectOp op, const int* x, INDEX from, INDEX to, int c, const int* counts, const CopyColumn* columns,
               int columnCount, INDEX at) {
    copyChosen(op, x, from, to, c, counts, columns, columnCount, at);
}
void copyWhere(SelectOp op, const long long* x, INDEX from, INDEX to, long long c, const int* counts,
               const CopyColumn* columns, int columnCount, INDEX at) {
    copyChosen(op, x, from, to, c, counts, columns, columnCount, at);
}

INDEX copyWhereUpTo(SelectOp op, const double* x, INDEX from, INDEX to, double c, const CopyColumn* columns,
                    int columnCount, INDEX& at, INDEX room) {
    return copyUpTo(op, x, from, to, c, columns, columnCount, at, room);
}
INDEX copyWhereUpTo(SelectOp op, const int* x, INDEX from, INDEX to, int c, const CopyColumn* columns,
                    int columnCount, INDEX& at, INDEX room) {
    return copyUpTo(op, x, from, to, c, columns, columnCount, at, room);
}
INDEX copyWhereUpTo(SelectOp op, const long long* x, INDEX from, INDEX to, long long c, const CopyColumn* columns,
                    int columnCount, INDEX& at, INDEX room) {
    return copyUpTo(op, x, from, to, c, columns, columnCount, at, room);
}

}  // namespace opimpl
}  // namespace krv
