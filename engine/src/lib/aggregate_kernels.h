// Whole-column aggregate kernels: sums, counts and extremes over runs of a
// vector's storage units, read block by block through the vector's windows
// (a pointer into contiguous storage, or a converted copy of one block), so
// no column is ever copied whole.
//
// A vector whose has-null flag is clear holds no null (the contract every
// kernel of the engine relies on), so its blocks skip the null test. Other
// blocks are first tested for the null sentinel in bulk; a block without one
// takes a plain loop over several independent accumulators, which the
// compiler turns into wide instructions; a block with nulls takes the same
// loop with a test per element. Results do not depend on the path taken.
#pragma once

#include <algorithm>
#include <atomic>
#include <vector>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "core/int_overflow.h"
#include "lib/sum_kernels.h"
#include "krv/type_traits.h"
#include "krv/vector.h"
#include "runtime/worker_pool.h"
#include "vector/unit_scan.h"

namespace krv {
namespace lib {
namespace agg {

// Elements per block. Sums are blocked at fixed offsets from the start of
// the column, so a column gives the same sum however it is read.
constexpr int BLOCK = 1024;
// Independent accumulators per loop.
constexpr int LANES = 8;

// ---- null tests -------------------------------------------------------------------------

// True when a block read from v may hold a null: v's flag is set, or its
// blocks are read converted to double from a type other than those whose
// conversion is known to make no null of a value (FLOAT and the decimals,
// for one).
inline bool mayHoldNull(const Vector& v) {
    const DATA_CATEGORY c = v.getCategory();
    return v.getNullFlag() || !(v.getType() == DT_DOUBLE || c == INTEGRAL || c == LOGICAL || c == TEMPORAL);
}

// ---- double sums -------------------------------------------------------------------------

// The sum of the values of one block (at most BLOCK) with the null sentinel
// left out, and how many were not null (nulls are looked for only when
// `nulls`). Lane j adds the elements j, j+8, j+16, ... in order; the eight
// lanes are then added pairwise.
inline double blockSum(const double* p, int len, bool nulls, int& present) {
    double acc[LANES] = {};
    int k = 0;
    if (!nulls || !vecimpl::hasNullUnit(p, len)) {
        for (; k + LANES <= len; k += LANES) {
            vecimpl::prefetchAhead(p + k);
#pragma GCC unroll 8
            for (int j = 0; j < LANES; ++j) acc[j] += p[k + j];
        }
        for (int j = 0; k + j < len; ++j) acc[j] += p[k + j];
        present = len;
    } else {
        // Leaving a null out is adding +0.0 to its lane, which never holds
        // -0.0 (it starts at +0.0): the plain loop's result for the others.
        int n = 0;
        for (; k < len; ++k) {
            if (p[k] != NULL_DOUBLE) {
                acc[k % LANES] += p[k];
                ++n;
            }
        }
        present = n;
    }
    return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

// A sum of doubles fed block by block: each block's lane sum (above), the
// block sums combined pairwise (a binary counter of partial sums of 1, 2,
// 4, ... blocks). NaN and the infinities are values and propagate as IEEE
// addition makes them.
//
// Error: every value passes through at most BLOCK/LANES - 1 additions in its
// lane, 3 combining the lanes and about 2*log2(blocks) combining blocks, so
// |computed - exact| <= (BLOCK/LANES + 2 + 2*log2(n/BLOCK + 1)) * u * sum|x|
// to first order (u = 2^-53): about 160 u sum|x| at 10 million values, where
// one running total allows n u sum|x|.
class DoubleSum {
public:
    // Adds one block of at most BLOCK values (every block but the last
    // full); `nulls`: the block may hold nulls.
    void add(const double* p, int len, bool nulls = true) {
        int present = 0;
        double s = blockSum(p, len, nulls, present);
        count_ += present;
        int level = 0;
        for (uint64_t b = blocks_; b & 1; b >>= 1, ++level) s = partial_[level] + s;
        partial_[level] = s;
        ++blocks_;
    }
    // Adds the sum of the blocks that follow those added so far, taken
    // apart from the same block boundaries: a whole morsel (a power of two
    // of blocks, with as many blocks added here as a multiple of it) or the
    // last, shorter one. The result is that of adding its blocks here.
    void append(const DoubleSum& part) {
        count_ += part.count_;
        const uint64_t b = part.blocks_;
        if (b == 0) return;
        if ((b & (b - 1)) == 0) {
            int level = __builtin_ctzll(b);
            double s = part.partial_[level];
            for (uint64_t rest = blocks_ >> level; rest & 1; rest >>= 1, ++level) s = partial_[level] + s;
            partial_[level] = s;
        } else {
            for (int level = 0; level < 64; ++level)
                if ((b >> level) & 1) partial_[level] = part.partial_[level];
        }
        blocks_ += b;
    }
    long long count() const { return count_; }
    double total() const {
        double t = 0;
        for (int level = 0; level < 64; ++level)
            if ((blocks_ >> level) & 1) t = partial_[level] + t;
        return t;
    }

private:
    double partial_[64];
    uint64_t blocks_ = 0;
    long long count_ = 0;
};

// Calls f(run, len) for the runs of BLOCK values of v read as doubles (nulls
// as NULL_DOUBLE): DOUBLE storage in place, other types converted a block at
// a time into a buffer.
template <class F>
void forEachDoubleBlock(const Vector& v, F&& f) {
    double buf[BLOCK];
    const INDEX n = v.size();
    for (INDEX start = 0; start < n; start += BLOCK) {
        const int len = static_cast<int>(std::min<INDEX>(BLOCK, n - start));
        f(v.getDoubleConst(start, len, buf), len);
    }
}

static_assert(pool::MORSEL % BLOCK == 0 && ((pool::MORSEL / BLOCK) & (pool::MORSEL / BLOCK - 1)) == 0,
              "a morsel is a power of two of blocks");

// Calls f(run, len) for the runs of BLOCK values in [from, to) of v read as
// doubles (from a multiple of BLOCK).
template <class F>
void forDoubleBlocksIn(const Vector& v, INDEX from, INDEX to, F&& f) {
    double buf[BLOCK];
    for (INDEX start = from; start < to; start += BLOCK) {
        const int len = static_cast<int>(std::min<INDEX>(BLOCK, to - start));
        f(v.getDoubleConst(start, len, buf), len);
    }
}

// True when v is long enough to be read a morsel per task, and its blocks
// are read in place (so readers on several threads share nothing).
inline bool splitReads(const Vector& v) { return pool::parallel(v.size()) && v.getDataArray() != nullptr; }

// A sum of n values fed by feed(sum, from, to) for runs of whole blocks:
// morsels summed apart on the pool and appended in order when n is long.
// `split`: the values may be read from several threads (false: all on the
// calling thread).
template <class Feed>
DoubleSum sumByMorsels(INDEX n, bool split, Feed&& feed) {
    DoubleSum sum;
    if (!split || !pool::parallel(n)) {
        if (n > 0) feed(sum, INDEX(0), n);
        return sum;
    }
    std::vector<DoubleSum> parts(static_cast<size_t>((n + pool::MORSEL - 1) / pool::MORSEL));
    pool::forMorsels(n, [&](INDEX from, INDEX to) { feed(parts[static_cast<size_t>(from / pool::MORSEL)], from, to); });
    for (const DoubleSum& part : parts) sum.append(part);
    return sum;
}

// The sum and count of the non-null values of v read as doubles.
inline DoubleSum sumAsDoubles(const Vector& v) {
    const bool nulls = mayHoldNull(v);
    return sumByMorsels(v.size(), splitReads(v), [&](DoubleSum& sum, INDEX from, INDEX to) {
        forDoubleBlocksIn(v, from, to, [&](const double* p, int len) { sum.add(p, len, nulls); });
    });
}

// The number of non-null values of v read as doubles.
inline long long countAsDoubles(const Vector& v) {
    if (!mayHoldNull(v)) return v.size();
    const INDEX n = v.size();
    auto countIn = [&](INDEX from, INDEX to) {
        long long c = 0;
        forDoubleBlocksIn(v, from, to, [&](const double* p, int len) {
            if (!vecimpl::hasNullUnit(p, len)) {
                c += len;
                return;
            }
            for (int k = 0; k < len; ++k) c += p[k] != NULL_DOUBLE;
        });
        return c;
    };
    if (!splitReads(v)) return countIn(0, n);
    std::atomic<long long> total{0};
    pool::forMorsels(n, [&](INDEX from, INDEX to) { total.fetch_add(countIn(from, to), std::memory_order_relaxed); });
    return total.load();
}

// ---- integral units --------------------------------------------------------------------

// The signed integral storage units.
template <class U>
constexpr bool IS_INTEGRAL_UNIT = std::is_same<U, char>::value || std::is_same<U, short>::value ||
                                  std::is_same<U, int>::value || std::is_same<U, long long>::value;

// A block of v's units U: in place for contiguous storage of U, else converted into buf.
template <class U>
const U* unitWindow(const Vector& v, INDEX start, int len, U* buf) {
    if constexpr (std::is_same<U, char>::value) return v.getCharConst(start, len, buf);
    else if constexpr (std::is_same<U, short>::value) return v.getShortConst(start, len, buf);
    else if constexpr (std::is_same<U, int>::value) return v.getIntConst(start, len, buf);
    else return v.getLongConst(start, len, buf);
}

// Calls f(run, start, len) for the runs of BLOCK units U of v.
template <class U, class F>
void forEachUnitBlock(const Vector& v, F&& f) {
    U buf[BLOCK];
    const INDEX n = v.size();
    for (INDEX start = 0; start < n; start += BLOCK) {
        const int len = static_cast<int>(std::min<INDEX>(BLOCK, n - start));
        f(unitWindow<U>(v, start, len, buf), start, len);
    }
}

// ---- exact integer sums -----------------------------------------------------------------
//
// An integer sum is exact or refused: the sums below are exact (128 bits
// wide where LONG values are added), and the caller turns the exact total
// into a LONG with longOrOverflow, which refuses a total outside LONG's range
// or equal to its smallest value (the null). Values of CHAR, SHORT and INT
// never overflow a 64-bit total (a vector holds fewer than 2^31 of them), so
// only LONG values are watched: their 64-bit adds OR the sign bits of
// ((a ^ r) & (x ^ r)), set when a + x wraps into r, into a flag tested once
// per block; a block whose flag is set is added again in 128 bits.

using Wide = __int128;

// Adds x to the 64-bit total a, wrapping, and ORs into flag a word whose
// sign bit is set when the signed addition overflowed (no branch).
inline void addWatched(unsigned long long& a, unsigned long long x, unsigned long long& flag) {
    const unsigned long long r = a + x;
    flag |= (a ^ r) & (x ^ r);
    a = r;
}
inline bool overflowed(unsigned long long flag) { return (flag >> 63) != 0; }
// The same for loops that stay scalar (a scatter by group, a running
// total): the processor's overflow flag, two instructions fewer.
inline void addChecked(unsigned long long& a, unsigned long long x, bool& wrapped) {
    long long r;
    wrapped |= __builtin_add_overflow(static_cast<long long>(a), static_cast<long long>(x), &r);
    a = static_cast<unsigned long long>(r);
}

// The exact total as a LONG: the null when no value was added (`any`
// false); an overflow error naming `op` and `type` when it does not fit
// or is LONG's smallest value, the null.
inline long long longOrOverflow(Wide total, bool any, const char* op, DATA_TYPE type) {
    if (!any) return NULL_LONG;
    if (total <= static_cast<Wide>(std::numeric_limits<long long>::min()) ||
        total > static_cast<Wide>(std::numeric_limits<long long>::max())) {
        throwIntegerOverflow(op, type);
    }
    return static_cast<long long>(total);
}

// Exact sum and count of the non-null units of one block (lib/sum_kernels.h).
template <class U>
inline Wide blockIntegralSum(const U* p, int len, bool nulls, int& present) {
    const sums::RunSum r = sums::runSum(p, len, nulls);
    present = static_cast<int>(r.present);
    return r.total;
}

struct IntegralSum {
    Wide total = 0;
    long long count = 0;
    // The sum as a LONG (null when no value): see longOrOverflow.
    long long value(const char* op, DATA_TYPE type) const { return longOrOverflow(total, count > 0, op, type); }
};

// The exact sum and count of the non-null values of v, read as its units
// U; a long v a morsel per task, the morsels' exact sums added after.
template <class U>
IntegralSum sumUnits(const Vector& v) {
    const bool nulls = v.getNullFlag();
    const INDEX n = v.size();
    // Summed in locals, stored once: the parts' sums sit side by side.
    const bool own = visitRawType(v.getType(), [](auto tag) { return std::is_same<typename decltype(tag)::type, U>::value; });
    const U* data = own ? static_cast<const U*>(v.getDataArray()) : nullptr;
    auto sumIn = [&](INDEX from, INDEX to) {
        IntegralSum sum;
        if (data) {
            // Units in place: the kernel takes the run whole.
            const sums::RunSum r = sums::runSum(data + from, to - from, nulls);
            sum.total = r.total;
            sum.count = r.present;
            return sum;
        }
        U buf[BLOCK];
        for (INDEX start = from; start < to; start += BLOCK) {
            const int len = static_cast<int>(std::min<INDEX>(BLOCK, to - start));
            int present = 0;
            sum.total += blockIntegralSum(unitWindow<U>(v, start, len, buf), len, nulls, present);
            sum.count += present;
        }
        return sum;
    };
    if (!splitReads(v)) return sumIn(0, n);
    std::vector<IntegralSum> parts(static_cast<size_t>((n + pool::MORSEL - 1) / pool::MORSEL));
    pool::forMorsels(n, [&](INDEX from, INDEX to) { parts[static_cast<size_t>(from / pool::MORSEL)] = sumIn(from, to); });
    IntegralSum sum;
    for (const IntegralSum& part : parts) {
        sum.total += part.total;
        sum.count += part.count;
    }
    return sum;
}

// ---- extremes ----------------------------------------------------------------------------

// The greatest (wantMax) or least value of a block with no null, by the
// type's < (for doubles a NaN is passed over, and -0.0 equals 0.0; a block
// of NaN alone gives -inf for the greatest, +inf for the least).
template <class T>
inline T blockExtreme(const T* p, int len, bool wantMax) {
    T m[LANES];
    int k = 0;
    if (wantMax) {
        const T low = std::is_floating_point<T>::value ? -std::numeric_limits<T>::infinity()
                                                        : std::numeric_limits<T>::lowest();
        for (int j = 0; j < LANES; ++j) m[j] = low;
        for (; k + LANES <= len; k += LANES) {
            vecimpl::prefetchAhead(p + k);
#pragma GCC unroll 8
            for (int j = 0; j < LANES; ++j) m[j] = p[k + j] > m[j] ? p[k + j] : m[j];
        }
        for (; k < len; ++k) m[0] = p[k] > m[0] ? p[k] : m[0];
        for (int j = 1; j < LANES; ++j) m[0] = m[j] > m[0] ? m[j] : m[0];
    } else {
        const T high = std::is_floating_point<T>::value ? std::numeric_limits<T>::infinity()
                                                         : std::numeric_limits<T>::max();
        for (int j = 0; j < LANES; ++j) m[j] = high;
        for (; k + LANES <= len; k += LANES) {
            vecimpl::prefetchAhead(p + k);
#pragma GCC unroll 8
            for (int j = 0; j < LANES; ++j) m[j] = p[k + j] < m[j] ? p[k + j] : m[j];
        }
        for (; k < len; ++k) m[0] = p[k] < m[0] ? p[k] : m[0];
        for (int j = 1; j < LANES; ++j) m[0] = m[j] < m[0] ? m[j] : m[0];
    }
    return m[0];
}

// What a run of whole blocks holds for extremePosition: its first non-null
// element and whether that is a NaN, and the extreme of its non-null values
// other than NaN with the first block whose extreme it is.
template <class T>
struct ExtremePart {
    INDEX first = -1;  // -1: every element is null
    bool firstNaN = false;
    bool found = false;  // best and bestBlock are set
    T best{};
    INDEX bestBlock = -1;
};

// The ExtremePart of the elements [from, to), from at a block boundary.
template <class T, class Window>
void extremePart(INDEX from, INDEX to, bool wantMax, bool nulls, Window& window, ExtremePart<T>& part) {
    T buf[BLOCK];
    const T null = nullOf<T>();
    auto better = [wantMax](T a, T b) { return wantMax ? a > b : a < b; };
    for (INDEX start = from; start < to; start += BLOCK) {
        const int len = static_cast<int>(std::min<INDEX>(BLOCK, to - start));
        const T* p = window(start, len, buf);
        if (part.first < 0) {
            int k = 0;
            while (k < len && p[k] == null) ++k;
            if (k == len) continue;
            part.first = start + k;
            part.firstNaN = p[k] != p[k];
        }
        T m{};
        bool found = true;
        if (!nulls || !vecimpl::hasNullUnit(p, len)) {
            m = blockExtreme(p, len, wantMax);
        } else {
            found = false;
            for (int k = 0; k < len; ++k) {
                if (p[k] == null || p[k] != p[k]) continue;
                if (!found || better(p[k], m)) {
                    m = p[k];
                    found = true;
                }
            }
        }
        if (found && (!part.found || better(m, part.best))) {
            part.best = m;
            part.bestBlock = start;
            part.found = true;
        }
    }
}

// Position of the first extreme non-null element among n elements read as
// units T (window(start, len, buf) gives a block); -1 when all are null.
// This is what comparing each value with the best so far, in order, finds:
// the first element equal to the extreme; for doubles a NaN is passed over,
// unless it is the first non-null value (nothing compares above or below
// it, so it stays the answer).
//
// Each block's extreme is found apart (no nulls: the accumulator loop), the
// first block holding the overall extreme is kept, and only that block is
// searched for the position. `split`: the blocks may be read from several
// threads at once; long inputs are then scanned a morsel per task on the
// worker pool, the morsels' findings joined in order (the same answer).
template <class T, class Window>
INDEX extremePosition(INDEX n, bool wantMax, bool nulls, Window window, bool split = false) {
    std::vector<ExtremePart<T>> parts(split && pool::parallel(n) ? static_cast<size_t>((n + pool::MORSEL - 1) / pool::MORSEL)
                                                                  : 1);
    if (parts.size() > 1) {
        pool::forMorsels(n, [&](INDEX from, INDEX to) {
            extremePart(from, to, wantMax, nulls, window, parts[static_cast<size_t>(from / pool::MORSEL)]);
        });
    } else {
        extremePart(0, n, wantMax, nulls, window, parts[0]);
    }
    auto better = [wantMax](T a, T b) { return wantMax ? a > b : a < b; };
    const ExtremePart<T>* firstPart = nullptr;
    const ExtremePart<T>* bestPart = nullptr;
    for (const ExtremePart<T>& part : parts) {
        if (!firstPart && part.first >= 0) firstPart = &part;
        if (part.found && (!bestPart || better(part.best, bestPart->best))) bestPart = &part;
    }
    if (!firstPart) return -1;
    if (firstPart->firstNaN || !bestPart) return firstPart->first;
    T buf[BLOCK];
    const T null = nullOf<T>();
    const INDEX block = bestPart->bestBlock;
    const int len = static_cast<int>(std::min<INDEX>(BLOCK, n - block));
    const T* p = window(block, len, buf);
    for (int k = 0; k < len; ++k) {
        if (p[k] != null && p[k] == bestPart->best) return block + k;
    }
    return block;  // not reached: the block holds the value
}

}  // namespace agg
}  // namespace lib
}  // namespace krv
