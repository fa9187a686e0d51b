// Floating values stored as the engine's vectors hold them (float_units.h).
#include "convert/float_units.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "krv/null_origins.h"
#include "krv/type_traits.h"
#include "krv/worker_pool.h"

namespace converter {

namespace {

// Blocks of a run scanned, copied and mapped in turn (32 KiB of doubles).
constexpr krv::INDEX BLOCK = 4096;

// What a block holds: an infinity, a NaN, the null.
struct Found {
    // Infinities and NaN are kept apart because both become the null but only infinities have
    // their rows recorded. The null flag marks a null already in the input, which needs no mapping
    // but counts in the result.
    bool infinity = false, nan = false, null = false;
};

// Two lanes at a time (SSE2, which every x86-64 runs); the memory, not the
// compares, bounds the pass.
Found scanBlock(const double* p, int n) {
    // Mask that clears the sign bit, so one compare with +infinity finds both infinities.
    const __m128d abs = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
    const __m128d inf = _mm_set1_pd(std::numeric_limits<double>::infinity());
    const __m128d nul = _mm_set1_pd(krv::NULL_DOUBLE);
    __m128d infs = _mm_setzero_pd(), nans = _mm_setzero_pd(), nulls = _mm_setzero_pd();
    int i = 0;
    for (; i + 2 <= n; i += 2) {
        const __m128d x = _mm_loadu_pd(p + i);
        infs = _mm_or_pd(infs, _mm_cmpeq_pd(_mm_and_pd(x, abs), inf));
        // Compares give all-ones lanes, which the ORs gather over the run. An unordered compare of
        // x with itself is true only for NaN.
        nans = _mm_or_pd(nans, _mm_cmpunord_pd(x, x));
        nulls = _mm_or_pd(nulls, _mm_cmpeq_pd(x, nul));
    }
    Found f{_mm_movemask_pd(infs) != 0, _mm_movemask_pd(nans) != 0, _mm_movemask_pd(nulls) != 0};
    // The one value left over when n is odd.
    for (; i < n; ++i) {
        f.infinity |= std::isinf(p[i]);
        f.nan |= std::isnan(p[i]);
        f.null |= p[i] == krv::NULL_DOUBLE;
    }
    return f;
}

// The same pass with four float lanes; up to three values are left for the scalar loop.
Found scanBlock(const float* p, int n) {
    const __m128 abs = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    const __m128 inf = _mm_set1_ps(std::numeric_limits<float>::infinity());
    const __m128 nul = _mm_set1_ps(krv::NULL_FLOAT);
    __m128 infs = _mm_setzero_ps(), nans = _mm_setzero_ps(), nulls = _mm_setzero_ps();
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128 x = _mm_loadu_ps(p + i);
        infs = _mm_or_ps(infs, _mm_cmpeq_ps(_mm_and_ps(x, abs), inf));
        nans = _mm_or_ps(nans, _mm_cmpunord_ps(x, x));
        nulls = _mm_or_ps(nulls, _mm_cmpeq_ps(x, nul));
    }
    Found f{_mm_movemask_ps(infs) != 0, _mm_movemask_ps(nans) != 0, _mm_movemask_ps(nulls) != 0};
    for (; i < n; ++i) {
        f.infinity |= std::isinf(p[i]);
        f.nan |= std::isnan(p[i]);
        f.null |= p[i] == krv::NULL_FLOAT;
    }
    return f;
}

// Copies p[0, n) to out (the same array allowed) with NaN and the
// infinities as the null, two or four lanes at a time.
void storeMapped(const double* p, double* out, int n) {
    const __m128d abs = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
    const __m128d inf = _mm_set1_pd(std::numeric_limits<double>::infinity());
    const __m128d nul = _mm_set1_pd(krv::NULL_DOUBLE);
    int i = 0;
    for (; i + 2 <= n; i += 2) {
        const __m128d x = _mm_loadu_pd(p + i);
        const __m128d bad = _mm_or_pd(_mm_cmpunord_pd(x, x), _mm_cmpeq_pd(_mm_and_pd(x, abs), inf));
        // Picks per lane without a branch: bad is all ones where the null goes, so the pair 1.5,
        // NaN becomes 1.5, null. Each pair is loaded before it is stored, which is what lets out
        // be p itself.
        _mm_storeu_pd(out + i, _mm_or_pd(_mm_andnot_pd(bad, x), _mm_and_pd(bad, nul)));
    }
    for (; i < n; ++i) out[i] = std::isfinite(p[i]) ? p[i] : krv::NULL_DOUBLE;
}

void storeMapped(const float* p, float* out, int n) {
    const __m128 abs = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    const __m128 inf = _mm_set1_ps(std::numeric_limits<float>::infinity());
    const __m128 nul = _mm_set1_ps(krv::NULL_FLOAT);
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128 x = _mm_loadu_ps(p + i);
        const __m128 bad = _mm_or_ps(_mm_cmpunord_ps(x, x), _mm_cmpeq_ps(_mm_and_ps(x, abs), inf));
        _mm_storeu_ps(out + i, _mm_or_ps(_mm_andnot_ps(bad, x), _mm_and_ps(bad, nul)));
    }
    for (; i < n; ++i) out[i] = std::isfinite(p[i]) ? p[i] : krv::NULL_FLOAT;
}

// Runs `part(start, end, rows)` over [0, n): on the calling thread, or on
// the worker pool in parts of whole blocks when the run is long, each part
// gathering rows of its own, put together in order. Returns whether any
// part returned true.
template <class Part>
bool inParts(krv::INDEX n, InfiniteRows& rows, Part part) {
    // A short run writes straight into the caller's rows and needs no merging.
    if (!krv::pool::worthSplitting(n)) return part(0, n, rows);
    const krv::INDEX blocks = (n + BLOCK - 1) / BLOCK;
    const krv::INDEX tasks = std::min<krv::INDEX>(blocks, 4 * static_cast<krv::INDEX>(krv::pool::workerCount()));
    // Rounded up to whole blocks per task: 10 blocks over 4 tasks give 3 each, so the last task
    // gets 1.
    const krv::INDEX perTask = (blocks + tasks - 1) / tasks * BLOCK;
    std::vector<InfiniteRows> found(static_cast<std::size_t>(tasks));
    // Bytes rather than vector<bool>, whose packed bits could not be written by several threads at
    // once.
    std::vector<char> results(static_cast<std::size_t>(tasks), 0);
    krv::pool::parallelFor(tasks, [&](krv::INDEX k) {
        const krv::INDEX start = std::min(n, k * perTask), end = std::min(n, start + perTask);
        // Rounding up can leave a task with nothing: 5 blocks over 4 tasks give 2 each, and the
        // fourth starts at the end.
        if (start < end) results[static_cast<std::size_t>(k)] = part(start, end, found[static_cast<std::size_t>(k)]);
    });
    bool any = false;
    // Merged by task number, not by finishing order, which keeps the rows ascending as append
    // requires.
    for (krv::INDEX k = 0; k < tasks; ++k) {
        rows.append(found[static_cast<std::size_t>(k)]);
        any = any || results[static_cast<std::size_t>(k)];
    }
    return any;
}

template <class T>
bool storeRange(const T* in, T* out, krv::INDEX from, krv::INDEX to, krv::INDEX offset, InfiniteRows& rows) {
    bool anyNull = false;
    for (krv::INDEX start = from; start < to; start += BLOCK) {
        const int len = static_cast<int>(std::min(BLOCK, to - start));
        const T* src = in + start;
        T* dst = out + start;
        const Found f = scanBlock(src, len);
        // The rows before the copy: in place, it overwrites them.
        if (f.infinity) rows.scan(src, len, offset + start);
        // Input nulls alone need no mapping, so such a block is a plain copy, and in place there
        // is nothing to do at all.
        if (f.infinity || f.nan) storeMapped(src, dst, len);
        else if (src != dst) std::memcpy(dst, src, sizeof(T) * static_cast<std::size_t>(len));
        // Nulls already in the input count as much as those made here.
        anyNull = anyNull || f.null || f.infinity || f.nan;
    }
    return anyNull;
}

template <class T>
bool storeUnits(const T* in, T* out, krv::INDEX n, krv::INDEX offset, InfiniteRows& rows) {
    // Rows are recorded with the offset already added, so the parts need no shifting when merged:
    // with offset 10000, an infinity at index 4100 is found at position 4 of the block at 4096 and
    // recorded as 14100.
    return inParts(n, rows, [&](krv::INDEX from, krv::INDEX to, InfiniteRows& part) {
        return storeRange(in, out, from, to, offset, part);
    });
}

template <class T>
bool findRange(const T* in, krv::INDEX from, krv::INDEX to, krv::INDEX offset, InfiniteRows& rows) {
    for (krv::INDEX start = from; start < to; start += BLOCK) {
        const int len = static_cast<int>(std::min(BLOCK, to - start));
        if (scanBlock(in + start, len).infinity) rows.scan(in + start, len, offset + start);
    }
    // inParts wants a result, but a search makes no nulls, so it reports none and findUnits drops
    // the answer.
    return false;
}

template <class T>
void findUnits(const T* in, krv::INDEX n, krv::INDEX offset, InfiniteRows& rows) {
    inParts(n, rows, [&](krv::INDEX from, krv::INDEX to, InfiniteRows& part) {
        return findRange(in, from, to, offset, part);
    });
}

}  // namespace

void InfiniteRows::noteOn(krv::Constant& vector) const {
    // A vector without infinities gets no note. The rows must be positions in this vector, so the
    // offset given while gathering has to match.
    if (!rows_.empty()) krv::noteInfiniteNulls(vector, rows_.data(), rows_.size());
}

// The templates stay private to this file, so callers get just the double and float forms.
bool storeFloatUnits(const double* in, double* out, krv::INDEX n, krv::INDEX offset, InfiniteRows& rows) {
    return storeUnits(in, out, n, offset, rows);
}

bool storeFloatUnits(const float* in, float* out, krv::INDEX n, krv::INDEX offset, InfiniteRows& rows) {
    return storeUnits(in, out, n, offset, rows);
}

void findInfinities(const double* in, krv::INDEX n, krv::INDEX offset, InfiniteRows& rows) {
    findUnits(in, n, offset, rows);
}

void findInfinities(const float* in, krv::INDEX n, krv::INDEX offset, InfiniteRows& rows) {
    findUnits(in, n, offset, rows);
}

}  // namespace converter
