// Copying floating runs as the vectors store them (fast_vector_base.h,
// copyFloatingRun): NaN and the infinities become the null of DOUBLE and of
// FLOAT alike; each copy reports whether it holds a null, in one pass.
#include <immintrin.h>

#include <cstdint>

#include "vector/fast_vector_base.h"

namespace krv {
namespace vecimpl {

namespace {

// The unit a DOUBLE or FLOAT vector stores for x: NaN and the infinities
// are the null.
inline double storedUnit(double x) { return __builtin_isfinite(x) ? x : NULL_DOUBLE; }
inline float storedUnit(float x) { return __builtin_isfinite(x) ? x : NULL_FLOAT; }

template <class F>
bool copyFloatingTail(const F* src, F* dst, INDEX from, INDEX to) {
    bool anyNull = false;
    for (INDEX k = from; k < to; ++k) {
        const F x = storedUnit(src[k]);
        anyNull |= x == nullOf<F>();
        dst[k] = x;
    }
    return anyNull;
}

}  // namespace

bool copyFloatingRunSse2(const double* src, double* dst, INDEX n, bool stream) {
    const __m128d inf = _mm_set1_pd(__builtin_inf());
    const __m128d nul = _mm_set1_pd(NULL_DOUBLE);
    const __m128d absMask = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
    INDEX i = alignedStart(dst, n);
    bool anyNull = copyFloatingTail(src, dst, 0, i);
    __m128d acc = _mm_setzero_pd();
    for (; i + 2 <= n; i += 2) {
        __m128d x = _mm_loadu_pd(src + i);
        __m128d bad = _mm_or_pd(_mm_cmpunord_pd(x, x), _mm_cmpeq_pd(_mm_and_pd(x, absMask), inf));
        acc = _mm_or_pd(acc, _mm_or_pd(bad, _mm_cmpeq_pd(x, nul)));
        x = _mm_or_pd(_mm_andnot_pd(bad, x), _mm_and_pd(bad, nul));
        if (stream) _mm_stream_pd(dst + i, x);
        else _mm_store_pd(dst + i, x);
    }
    if (stream) _mm_sfence();
    anyNull |= _mm_movemask_pd(acc) != 0;
    return copyFloatingTail(src, dst, i, n) || anyNull;
}

__attribute__((target("avx2"))) bool copyFloatingRunAvx2(const double* src, double* dst, INDEX n, bool stream) {
    const __m256d inf = _mm256_set1_pd(__builtin_inf());
    const __m256d nul = _mm256_set1_pd(NULL_DOUBLE);
    const __m256d absMask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
    INDEX i = alignedStart(dst, n);
    bool anyNull = copyFloatingTail(src, dst, 0, i);
    __m256d acc = _mm256_setzero_pd();
    for (; i + 4 <= n; i += 4) {
        __m256d x = _mm256_loadu_pd(src + i);
        __m256d bad = _mm256_or_pd(_mm256_cmp_pd(x, x, _CMP_UNORD_Q),
                                   _mm256_cmp_pd(_mm256_and_pd(x, absMask), inf, _CMP_EQ_OQ));
        acc = _mm256_or_pd(acc, _mm256_or_pd(bad, _mm256_cmp_pd(x, nul, _CMP_EQ_OQ)));
        x = _mm256_blendv_pd(x, nul, bad);
        if (stream) _mm256_stream_pd(dst + i, x);
        else _mm256_store_pd(dst + i, x);
    }
    if (stream) _mm_sfence();
    anyNull |= _mm256_movemask_pd(acc) != 0;
    return copyFloatingTail(src, dst, i, n) || anyNull;
}

// FLOAT lanes are compared as bits: NaN and the infinities are the values
// whose exponent's bits are all set, whatever their sign, so their bits
// without the sign are above those of the largest finite float (a signed
// compare is right: the sign is cleared).
namespace {

constexpr int FLOAT_ABS_BITS = 0x7fffffff;
constexpr int FLOAT_MAX_BITS = 0x7f7fffff;

int nullFloatBits() {
    int bits;
    const float null = NULL_FLOAT;
    __builtin_memcpy(&bits, &null, sizeof bits);
    return bits;
}

}  // namespace

bool copyFloatingRunSse2(const float* src, float* dst, INDEX n, bool stream) {
    const __m128i abs = _mm_set1_epi32(FLOAT_ABS_BITS);
    const __m128i max = _mm_set1_epi32(FLOAT_MAX_BITS);
    const __m128i nul = _mm_set1_epi32(nullFloatBits());
    INDEX i = alignedStart(dst, n);
    bool anyNull = copyFloatingTail(src, dst, 0, i);
    __m128i acc = _mm_setzero_si128();
    for (; i + 4 <= n; i += 4) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        const __m128i bad = _mm_cmpgt_epi32(_mm_and_si128(x, abs), max);
        x = _mm_or_si128(_mm_andnot_si128(bad, x), _mm_and_si128(bad, nul));
        acc = _mm_or_si128(acc, _mm_cmpeq_epi32(x, nul));
        if (stream) _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i), x);
        else _mm_store_si128(reinterpret_cast<__m128i*>(dst + i), x);
    }
    if (stream) _mm_sfence();
    anyNull |= _mm_movemask_epi8(acc) != 0;
    return copyFloatingTail(src, dst, i, n) || anyNull;
}

__attribute__((target("avx2"))) bool copyFloatingRunAvx2(const float* src, float* dst, INDEX n, bool stream) {
    const __m256i abs = _mm256_set1_epi32(FLOAT_ABS_BITS);
    const __m256i max = _mm256_set1_epi32(FLOAT_MAX_BITS);
    const __m256i nul = _mm256_set1_epi32(nullFloatBits());
    INDEX i = alignedStart(dst, n);
    bool anyNull = copyFloatingTail(src, dst, 0, i);
    __m256i acc = _mm256_setzero_si256();
    for (; i + 8 <= n; i += 8) {
        __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
        const __m256i bad = _mm256_cmpgt_epi32(_mm256_and_si256(x, abs), max);
        x = _mm256_blendv_epi8(x, nul, bad);
        acc = _mm256_or_si256(acc, _mm256_cmpeq_epi32(x, nul));
        if (stream) _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + i), x);
        else _mm256_store_si256(reinterpret_cast<__m256i*>(dst + i), x);
    }
    if (stream) _mm_sfence();
    anyNull |= _mm256_movemask_epi8(acc) != 0;
    return copyFloatingTail(src, dst, i, n) || anyNull;
}

bool copyFloatingRun(const double* src, double* dst, INDEX n, bool stream) {
    return hasAvx2() ? copyFloatingRunAvx2(src, dst, n, stream) : copyFloatingRunSse2(src, dst, n, stream);
}

bool copyFloatingRun(const float* src, float* dst, INDEX n, bool stream) {
    return hasAvx2() ? copyFloatingRunAvx2(src, dst, n, stream) : copyFloatingRunSse2(src, dst, n, stream);
}

}  // namespace vecimpl
}  // namespace krv
