// The sum kernels of sum_kernels.h. The kernels marked KRV_SUM_CLONES carry
// clones for AVX2 and AVX-512 units; the loops below are inlined into every
// clone and vectorised for its unit. The moving window kernels
// (KRV_WINDOW_CLONES) stop at AVX2: their vector loops are short beside the
// running sums stepped row after row between them, and wider units gained
// nothing measurable there. Sanitizer builds keep one version: the
// clone resolvers run while the library is relocated, before the sanitizer
// runtimes are ready.
#include "lib/sum_kernels.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#include "krv/type_traits.h"
#include "lib/window_state.h"
#include "vector/unit_scan.h"

#if defined(KRV_NO_TARGET_CLONES) || !defined(__x86_64__)
#define KRV_SUM_CLONES
#define KRV_WINDOW_CLONES
#else
#define KRV_SUM_CLONES __attribute__((target_clones("default", "arch=x86-64-v3", "arch=x86-64-v4")))
#define KRV_WINDOW_CLONES __attribute__((target_clones("default", "arch=x86-64-v3")))
#endif
#define KRV_SUM_INLINE inline __attribute__((always_inline))

namespace krv {
namespace lib {
namespace sums {
namespace {

using ULL = unsigned long long;

// ---- exact run sums ----------------------------------------------------------------------

constexpr int LANES = 8;
constexpr int SUM_BLOCK = 1024;

template <class U, bool NULLS>
KRV_SUM_INLINE Wide wideSum(const U* p, int len) {
    Wide s = 0;
    for (int k = 0; k < len; ++k) {
        if (!NULLS || p[k] != nullOf<U>()) s += static_cast<long long>(p[k]);
    }
    return s;
}

// Runs without nulls: blocks of eight lanes, each cache line's memory asked
// for ahead as it is read. A LONG add ORs the sign bit of ((a ^ r) & (x ^ r)),
// set when a + x wraps into r, into its lane's flag: a block whose lanes
// never wrapped holds the exact sum whatever its values; another is added
// again in 128 bits. Narrower units never wrap a 64-bit lane (a vector holds
// fewer than 2^31 of them).
template <class U>
KRV_SUM_INLINE RunSum plainRunSum(const U* __restrict p, INDEX len) {
    constexpr bool WATCH = sizeof(U) == sizeof(long long);
    Wide total = 0;
    for (INDEX start = 0; start < len; start += SUM_BLOCK) {
        const int m = static_cast<int>(std::min<INDEX>(SUM_BLOCK, len - start));
        const U* __restrict q = p + start;
        ULL lane[LANES] = {}, flag[LANES] = {};
        int k = 0;
        for (; k + LANES <= m; k += LANES) {
            vecimpl::prefetchAhead(q + k);
#pragma GCC unroll 8
            for (int j = 0; j < LANES; ++j) {
                const auto x = static_cast<ULL>(static_cast<long long>(q[k + j]));
                const ULL sum = lane[j] + x;
                if constexpr (WATCH) flag[j] |= (lane[j] ^ sum) & (x ^ sum);
                lane[j] = sum;
            }
        }
        // The last units (fewer than the lanes) exactly.
        Wide rest = 0;
        for (; k < m; ++k) rest += static_cast<long long>(q[k]);
        ULL wrapped = 0;
        for (int j = 0; j < LANES; ++j) wrapped |= flag[j];
        if (WATCH && (wrapped >> 63) != 0) {
            total += wideSum<U, false>(q, m);
            continue;
        }
        // Each lane is exact as a signed 64-bit value.
        total += rest;
        for (int j = 0; j < LANES; ++j) total += static_cast<long long>(lane[j]);
    }
    RunSum r;
    r.total = total;
    r.present = len;
    return r;
}

// Runs with nulls: a null adds 0. Spans of SPAN units; a span of LONG
// values that all lie in [-2^50, 2^50) sums to within +-2^62 however its
// adds are grouped, so its 64-bit lanes never wrap: (value + 2^50) ORed over
// the span stays below 2^51 exactly then. Another span is added again in
// 128 bits. The loop over a stretch of 4 KiB vectorises with its selects;
// the stretch's cache lines are asked for ahead of it.
constexpr int SPAN = 4096;
constexpr ULL SMALL_SHIFT = ULL(1) << 50;
constexpr int SMALL_BITS = 51;
template <class U>
constexpr int STRIDE = 4096 / static_cast<int>(sizeof(U));
template <class U>
constexpr int LINE_UNITS = 64 / static_cast<int>(sizeof(U));

template <class U>
KRV_SUM_INLINE RunSum nullRunSum(const U* __restrict p, INDEX len) {
    constexpr bool WATCH = sizeof(U) == sizeof(long long);
    RunSum r;
    for (INDEX start = 0; start < len; start += SPAN) {
        const int m = static_cast<int>(std::min<INDEX>(SPAN, len - start));
        const U* __restrict q = p + start;
        ULL total = 0, bits = 0;
        long long present = 0;
        auto add = [&](int from, int to) __attribute__((always_inline)) {
            for (int k = from; k < to; ++k) {
                const U x = q[k];
                const bool value = x != nullOf<U>();
                const long long v = value ? static_cast<long long>(x) : 0;
                present += value;
                total += static_cast<ULL>(v);
                if constexpr (WATCH) bits |= static_cast<ULL>(v) + SMALL_SHIFT;
            }
        };
        int k = 0;
        for (; k + STRIDE<U> <= m; k += STRIDE<U>) {
            for (int line = 0; line < STRIDE<U>; line += LINE_UNITS<U>) vecimpl::prefetchAhead(q + k + line);
            add(k, k + STRIDE<U>);
        }
        add(k, m);
        if (WATCH && (bits >> SMALL_BITS) != 0) {
            r.total += wideSum<U, true>(q, m);
        } else {
            r.total += static_cast<long long>(total);
        }
        r.present += present;
    }
    return r;
}

KRV_SUM_CLONES RunSum nullRunSumOf(const char* p, INDEX len) { return nullRunSum(p, len); }
KRV_SUM_CLONES RunSum nullRunSumOf(const short* p, INDEX len) { return nullRunSum(p, len); }
KRV_SUM_CLONES RunSum nullRunSumOf(const int* p, INDEX len) { return nullRunSum(p, len); }
KRV_SUM_CLONES RunSum nullRunSumOf(const long long* p, INDEX len) { return nullRunSum(p, len); }

// The baseline unit only: the clones for wider units took longer over
// LONG runs in memory (the loop is bound by the memory's pace).
RunSum plainRunSumOf(const char* p, INDEX len) { return plainRunSum(p, len); }
RunSum plainRunSumOf(const short* p, INDEX len) { return plainRunSum(p, len); }
RunSum plainRunSumOf(const int* p, INDEX len) { return plainRunSum(p, len); }
RunSum plainRunSumOf(const long long* p, INDEX len) { return plainRunSum(p, len); }

template <class U>
RunSum runSumOf(const U* p, INDEX len, bool nulls) {
    return nulls ? nullRunSumOf(p, len) : plainRunSumOf(p, len);
}

// ---- row sums -----------------------------------------------------------------------------
//
// Up to four columns at a time, each row's total kept in a register across
// them; more columns go through the block's running totals. A LONG add ORs
// the sign bit of ((a ^ r) & (x ^ r)), set when a + x wraps into r, into a
// flag tested once per block.

constexpr int ROWS = 1024;

template <int N, bool NULLS, bool FIRST, bool LAST>
KRV_SUM_INLINE void longGroup(const long long* const* cols, int len, ULL* __restrict acc, ULL* __restrict any,
                              long long* __restrict out, ULL& flag) {
    const long long* __restrict c[N];
    for (int j = 0; j < N; ++j) c[j] = cols[j];
    // One OR into the flag a row: bit 63 a wrap, bit 0 a total on the null.
    ULL bad = 0;
    for (int k = 0; k < len; ++k) {
        ULL s = FIRST ? 0 : acc[k];
        ULL a = FIRST ? 0 : any[k];
        ULL wrapped = 0;
#pragma GCC unroll 4
        for (int j = 0; j < N; ++j) {
            const long long x = c[j][k];
            ULL v = static_cast<ULL>(x);
            if constexpr (NULLS) {
                const ULL value = x != NULL_LONG;
                v = value ? v : 0;
                a |= value;
            }
            const ULL r = s + v;
            wrapped |= (s ^ r) & (v ^ r);
            s = r;
        }
        if constexpr (LAST) {
            const long long total = static_cast<long long>(s);
            const ULL onNull = (NULLS ? a : 1) & (total == NULL_LONG);
            out[k] = NULLS && !a ? NULL_LONG : total;
            bad |= (wrapped >> 63) | onNull;
        } else {
            acc[k] = s;
            if constexpr (NULLS) any[k] = a;
            bad |= wrapped >> 63;
        }
    }
    flag |= bad;
}

template <int N, bool NULLS, bool FIRST, bool LAST>
KRV_SUM_INLINE void doubleGroup(const double* const* cols, int len, double* __restrict acc, ULL* __restrict any,
                                double* __restrict out) {
    const double* __restrict c[N];
    for (int j = 0; j < N; ++j) c[j] = cols[j];
    for (int k = 0; k < len; ++k) {
        double s = FIRST ? 0.0 : acc[k];
        ULL a = FIRST ? 0 : any[k];
#pragma GCC unroll 4
        for (int j = 0; j < N; ++j) {
            const double x = c[j][k];
            if constexpr (NULLS) {
                const bool value = x != NULL_DOUBLE;
                s += value ? x : 0.0;
                a |= value;
            } else {
                s += x;
            }
        }
        if constexpr (LAST) {
            const bool keep = (!NULLS || a != 0) && std::fabs(s) <= DBL_MAX;
            out[k] = keep ? s : NULL_DOUBLE;
        } else {
            acc[k] = s;
            if constexpr (NULLS) any[k] = a;
        }
    }
}

// The rows' sums over the columns in groups of up to four, the group's
// size, first and last as template arguments (a plain function each, so
// every clone inlines and vectorises all of them).
template <class Group, int N, class... Args>
KRV_SUM_INLINE void groupOf(bool first, bool last, Args... args) {
    if (first && last) Group::template run<N, true, true>(args...);
    else if (first) Group::template run<N, true, false>(args...);
    else if (last) Group::template run<N, false, true>(args...);
    else Group::template run<N, false, false>(args...);
}

template <class Group, class T, class... Args>
KRV_SUM_INLINE void byGroups(const T* const* cols, INDEX columns, Args... args) {
    for (INDEX c = 0; c < columns; c += 4) {
        const INDEX n = std::min<INDEX>(4, columns - c);
        const bool first = c == 0, last = c + n == columns;
        switch (n) {
            case 1: groupOf<Group, 1>(first, last, cols + c, args...); break;
            case 2: groupOf<Group, 2>(first, last, cols + c, args...); break;
            case 3: groupOf<Group, 3>(first, last, cols + c, args...); break;
            default: groupOf<Group, 4>(first, last, cols + c, args...); break;
        }
    }
}

template <bool NULLS>
struct LongGroup {
    template <int N, bool FIRST, bool LAST>
    static KRV_SUM_INLINE void run(const long long* const* cols, int len, ULL* acc, ULL* any, long long* out,
                                   ULL* flag) {
        longGroup<N, NULLS, FIRST, LAST>(cols, len, acc, any, out, *flag);
    }
};

template <bool NULLS>
struct DoubleGroup {
    template <int N, bool FIRST, bool LAST>
    static KRV_SUM_INLINE void run(const double* const* cols, int len, double* acc, ULL* any, double* out) {
        doubleGroup<N, NULLS, FIRST, LAST>(cols, len, acc, any, out);
    }
};

template <bool NULLS>
KRV_SUM_INLINE bool longRowSumsOf(const long long* const* cols, INDEX columns, int len, long long* out) {
    ULL acc[ROWS], any[ROWS];
    ULL flag = 0;
    byGroups<LongGroup<NULLS>>(cols, columns, len, acc, any, out, &flag);
    return flag == 0;
}

template <bool NULLS>
KRV_SUM_INLINE void doubleRowSumsOf(const double* const* cols, INDEX columns, int len, double* out) {
    double acc[ROWS];
    ULL any[ROWS];
    byGroups<DoubleGroup<NULLS>>(cols, columns, len, acc, any, out);
}

}  // namespace

RunSum runSum(const char* p, INDEX len, bool nulls) { return runSumOf(p, len, nulls); }
RunSum runSum(const short* p, INDEX len, bool nulls) { return runSumOf(p, len, nulls); }
RunSum runSum(const int* p, INDEX len, bool nulls) { return runSumOf(p, len, nulls); }
RunSum runSum(const long long* p, INDEX len, bool nulls) { return runSumOf(p, len, nulls); }

KRV_SUM_CLONES bool longRowSums(const long long* const* cols, INDEX columns, int len, long long* out, bool nulls) {
    if (columns == 0) {
        std::fill(out, out + len, NULL_LONG);
        return true;
    }
    return nulls ? longRowSumsOf<true>(cols, columns, len, out) : longRowSumsOf<false>(cols, columns, len, out);
}

KRV_SUM_CLONES void doubleRowSums(const double* const* cols, INDEX columns, int len, double* out, bool nulls) {
    if (columns == 0) {
        std::fill(out, out + len, NULL_DOUBLE);
        return;
    }
    if (nulls) {
        doubleRowSumsOf<true>(cols, columns, len, out);
    } else {
        doubleRowSumsOf<false>(cols, columns, len, out);
    }
}

KRV_SUM_CLONES LongBlock scanLongs(const long long* p, int len, long long bound) {
    // x lies outside [-bound, bound] exactly when x + bound, as unsigned, exceeds 2 * bound.
    const ULL b = static_cast<ULL>(bound), span = 2 * b;
    ULL null = 0, big = 0;
    for (int k = 0; k < len; ++k) {
        const long long x = p[k];
        const ULL isNull = x == NULL_LONG;
        null |= isNull;
        big |= (static_cast<ULL>(x) + b > span) & (isNull ^ 1);
    }
    return LongBlock{null != 0, big != 0};
}

namespace {
template <class U>
KRV_SUM_INLINE bool hasNullOf(const U* p, int len) {
    unsigned found = 0;
    for (int k = 0; k < len; ++k) found |= p[k] == nullOf<U>();
    return found != 0;
}
}  // namespace

KRV_SUM_CLONES bool hasNull(const char* p, int len) { return hasNullOf(p, len); }
KRV_SUM_CLONES bool hasNull(const short* p, int len) { return hasNullOf(p, len); }
KRV_SUM_CLONES bool hasNull(const int* p, int len) { return hasNullOf(p, len); }

// ---- moving window sums of doubles --------------------------------------------------------

namespace {
// The running sums of a block from (s, e, n), each row's to `rows`, and with
// MEANS each row's mean to means[k] (the null below `least` values).
template <bool MEANS>
KRV_SUM_INLINE void runningSums(const double* change, const double* error, const int* counted, double& s, double& e,
                                int& n, WindowSums& rows, double* means, int least) {
    for (int k = 0; k < WINDOW_BLOCK; ++k) {
        const double next = s + change[k];
        e += error[k] + window::SumCount::twoSumError(s, change[k], next);
        s = next;
        n += counted[k];
        rows.sum[k] = s;
        rows.carry[k] = e;
        rows.count[k] = n;
        if constexpr (MEANS) {
            const double mean = (s + e) / static_cast<double>(n);
            means[k] = n >= least ? mean : NULL_DOUBLE;
        }
    }
}

// Magnitudes as bits: those of non-negative doubles order as the doubles do,
// so or-ing them bounds the largest from above and and-ing them the least
// from below, in integer lanes (no comparison of doubles).
KRV_SUM_INLINE ULL magnitudeBits(double v) { return __builtin_bit_cast(ULL, v) & (~ULL{0} >> 1); }
}  // namespace

KRV_WINDOW_CLONES bool windowSums(const double* x, int w, double& sum, double& carry, int& count, double& drift,
                                  WindowSums& rows, double* means, int least) {
    using window::SumCount;
    constexpr int B = WINDOW_BLOCK;
    // What enters and leaves each row: a null adds nothing and counts nothing.
    double change[B], error[B];
    int counted[B];
    const double* leaving = x - w;
    for (int k = 0; k < B; ++k) {
        const double v = x[k], l = leaving[k];
        const bool present = v != NULL_DOUBLE, left = l != NULL_DOUBLE;
        const double in = present ? v : 0.0, out = left ? l : 0.0;
        const double c = in - out;
        change[k] = c;
        error[k] = SumCount::twoDifferenceError(in, out, c);
        counted[k] = static_cast<int>(present) - static_cast<int>(left);
    }
    // The running sums, in SumCount::step's order of operations; the means
    // in the same loop, where its division costs nothing beside the sums'
    // chain of additions (as a loop of its own it took a sixth of the time).
    double s = sum, e = carry;
    int n = count;
    if (means != nullptr) runningSums<true>(change, error, counted, s, e, n, rows, means, least);
    else runningSums<false>(change, error, counted, s, e, n, rows, nullptr, 0);
    // Every row's drift is at most the drift before the block plus the
    // block's rows times its largest |carry| (rounded up); when four times
    // that is within the least |sum|, every row's check of SumCount::step
    // holds. A sum or a carry that is not finite stays so to the block's end.
    ULL largestBits = 0, leastBits = ~ULL{0} >> 1;
    int fewest = n;
    for (int k = 0; k < B; ++k) {
        largestBits |= magnitudeBits(rows.carry[k]);
        leastBits &= magnitudeBits(rows.sum[k]);
        fewest = std::min(fewest, rows.count[k]);
    }
    const double largest = __builtin_bit_cast(double, largestBits), smallest = __builtin_bit_cast(double, leastBits);
    const double bound = (drift + static_cast<double>(B) * largest) * (1 + 0x1p-50);
    if (!(bound * 4 <= smallest && std::fabs(e) <= DBL_MAX && std::fabs(s) <= DBL_MAX && fewest > 0)) return false;
    sum = s;
    carry = e;
    count = n;
    drift = bound;
    return true;
}

KRV_WINDOW_CLONES void windowTotals(const WindowSums& rows, int least, double* out) {
    for (int k = 0; k < WINDOW_BLOCK; ++k) {
        const double total = rows.sum[k] + rows.carry[k];
        out[k] = rows.count[k] >= least ? total : NULL_DOUBLE;
    }
}

KRV_WINDOW_CLONES void windowCounts(const WindowSums& rows, int least, int* out) {
    for (int k = 0; k < WINDOW_BLOCK; ++k) out[k] = rows.count[k] >= least ? rows.count[k] : NULL_INT;
}

}  // namespace sums
}  // namespace lib
}  // namespace krv
