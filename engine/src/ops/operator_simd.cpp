/*
 * Adds, subtracts or multiplies two double arrays in blocks of four, folding NaN, infinities and
 * null operands into NULL_DOUBLE and reporting whether a null was stored. The AVX2 code is
 * compiled per function through a target attribute, so simdDoubleRuns must have returned true
 * before doubleArithRun is called; on a processor without AVX2 the call would hit an illegal
 * instruction.
 */
#include "ops/operator_simd.h"

#include <immintrin.h>

#include "krv/type_traits.h"

namespace krv {
namespace opimpl {
namespace {

template <DoubleArith op>
inline double apply(double x, double y) {
    return op == DoubleArith::ADD ? x + y : op == DoubleArith::SUB ? x - y : x * y;
}

// With len 10 the wide loop covers k = 0 to 7 and the scalar loop the last two, and both must
// apply the same null rules or results would depend on position.
template <DoubleArith op>
__attribute__((target("avx2"))) bool runAvx2(const double* x, const double* y, double* out, int len, bool nulls) {
    const __m256d nul = _mm256_set1_pd(NULL_DOUBLE);
    const __m256d inf = _mm256_set1_pd(__builtin_inf());
    const __m256d absMask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
    __m256d acc = _mm256_setzero_pd();
    int k = 0;
    for (; k + 4 <= len; k += 4) {
        __m256d a = _mm256_loadu_pd(x + k);
        __m256d b = _mm256_loadu_pd(y + k);
        __m256d r = op == DoubleArith::ADD ? _mm256_add_pd(a, b)
                    : op == DoubleArith::SUB ? _mm256_sub_pd(a, b)
                                             : _mm256_mul_pd(a, b);
        // A NaN is unordered with itself, and clearing the sign bit lets one comparison catch both
        // infinities.
        __m256d bad = _mm256_or_pd(_mm256_cmp_pd(r, r, _CMP_UNORD_Q),
                                   _mm256_cmp_pd(_mm256_and_pd(r, absMask), inf, _CMP_EQ_OQ));
        if (nulls) {
            bad = _mm256_or_pd(bad, _mm256_or_pd(_mm256_cmp_pd(a, nul, _CMP_EQ_OQ), _mm256_cmp_pd(b, nul, _CMP_EQ_OQ)));
        }
        r = _mm256_blendv_pd(r, nul, bad);
        // Tested after the blend, so a result that merely equals NULL_DOUBLE counts as a null too.
        acc = _mm256_or_pd(acc, _mm256_cmp_pd(r, nul, _CMP_EQ_OQ));
        _mm256_storeu_pd(out + k, r);
    }
    bool anyNull = _mm256_movemask_pd(acc) != 0;
    for (; k < len; ++k) {
        double a = x[k], b = y[k];
        double r = apply<op>(a, b);
        if (!__builtin_isfinite(r) || (nulls && (a == NULL_DOUBLE || b == NULL_DOUBLE))) r = NULL_DOUBLE;
        anyNull |= r == NULL_DOUBLE;
        out[k] = r;
    }
    return anyNull;
}

}  // namespace

bool simdDoubleRuns() {
    // The static is initialised once, so the processor is queried on the first call only.
    static const bool avx2 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return avx2;
}

bool doubleArithRun(DoubleArith op, const double* x, const double* y, double* out, int len, bool nulls) {
    switch (op) {
        case DoubleArith::ADD: return runAvx2<DoubleArith::ADD>(x, y, out, len, nulls);
        case DoubleArith::SUB: return runAvx2<DoubleArith::SUB>(x, y, out, len, nulls);
        default: return runAvx2<DoubleArith::MUL>(x, y, out, len, nulls);
    }
}

}  // namespace opimpl
}  // namespace krv
