// 256-bit middle steps of decimal arithmetic: a value rescaled to a common
// scale, a product of two high scales or a dividend times 10^scale may leave
// int128 while the result fits; these steps are then taken here, and only a
// result that does not fit its type is an overflow. Signed values as a sign
// and a 256-bit magnitude; the slow path of the kernels (operator_arith.cpp),
// taken only where the int128 step overflows.
#pragma once

#include <cstdint>

#include "krv/types.h"

namespace krv {
namespace decwide {

using u128 = unsigned __int128;

struct Wide {
    bool negative = false;
    u128 hi = 0, lo = 0;
    bool overflow = false;  // the value left 256 bits

    static Wide of(int128 v) {
        Wide w;
        w.negative = v < 0;
        w.lo = v < 0 ? static_cast<u128>(0) - static_cast<u128>(v) : static_cast<u128>(v);
        return w;
    }
    bool zero() const { return hi == 0 && lo == 0; }
};

// hi:lo = a * b.
inline void mulFull(u128 a, u128 b, u128& hi, u128& lo) {
    const uint64_t a0 = static_cast<uint64_t>(a), a1 = static_cast<uint64_t>(a >> 64);
    const uint64_t b0 = static_cast<uint64_t>(b), b1 = static_cast<uint64_t>(b >> 64);
    const u128 p00 = static_cast<u128>(a0) * b0, p01 = static_cast<u128>(a0) * b1;
    const u128 p10 = static_cast<u128>(a1) * b0, p11 = static_cast<u128>(a1) * b1;
    const u128 mid = (p00 >> 64) + static_cast<uint64_t>(p01) + static_cast<uint64_t>(p10);
    lo = static_cast<u128>(static_cast<uint64_t>(p00)) | (mid << 64);
    hi = p11 + (p01 >> 64) + (p10 >> 64) + (mid >> 64);
}

// w * m (m >= 0).
inline Wide times(Wide w, u128 m) {
    u128 h1, l1, h2, l2;
    mulFull(w.lo, m, h1, l1);
    mulFull(w.hi, m, h2, l2);
    Wide r = w;
    r.lo = l1;
    r.hi = h1 + l2;
    r.overflow = w.overflow || h2 != 0 || r.hi < h1;
    return r;
}

// w * 10^k for any k >= 0.
inline Wide timesPow10(Wide w, int k) {
    while (k > 0 && !w.overflow) {
        const int step = k > 38 ? 38 : k;
        u128 p = 1;
        for (int i = 0; i < step; ++i) p *= 10;
        w = times(w, p);
        k -= step;
    }
    return w;
}

inline bool lessMagnitude(const Wide& a, const Wide& b) { return a.hi != b.hi ? a.hi < b.hi : a.lo < b.lo; }

// a + b.
inline Wide plus(const Wide& a, const Wide& b) {
    Wide r;
    r.overflow = a.overflow || b.overflow;
    if (a.negative == b.negative) {
        r.negative = a.negative;
        r.lo = a.lo + b.lo;
        const u128 carry = r.lo < a.lo ? 1 : 0;
        r.hi = a.hi + b.hi + carry;
        if (r.hi < a.hi || (carry && r.hi == a.hi)) r.overflow = true;
        return r;
    }
    const bool aBigger = !lessMagnitude(a, b);
    const Wide& big = aBigger ? a : b;
    const Wide& small = aBigger ? b : a;
    r.negative = big.negative;
    r.lo = big.lo - small.lo;
    r.hi = big.hi - small.hi - (big.lo < small.lo ? 1 : 0);
    if (r.zero()) r.negative = false;
    return r;
}

// w / d rounded half away from zero (d > 0).
inline Wide dividedRounded(const Wide& w, u128 d) {
    Wide q;
    q.negative = w.negative;
    q.overflow = w.overflow;
    u128 rem = 0;
    for (int bit = 255; bit >= 0; --bit) {
        const u128 word = bit >= 128 ? w.hi : w.lo;
        const bool top = rem >> 127;  // rem < d <= 2^127, so this stays clear; kept for safety
        rem = (rem << 1) | ((word >> (bit & 127)) & 1);
        if (top || rem >= d) {
            rem -= d;
            if (bit >= 128) q.hi |= static_cast<u128>(1) << (bit - 128);
            else q.lo |= static_cast<u128>(1) << bit;
        }
    }
    if (rem >= d - rem) q = plus(q, Wide::of(w.negative ? -1 : 1));
    return q;
}

// |w| / d with the remainder (d > 0), the quotient keeping w's sign; bit by
// bit, for the rare steps whose dividend leaves int128.
inline u128 dividedWithRest(const Wide& w, u128 d, Wide& q) {
    q = Wide();
    q.negative = w.negative;
    q.overflow = w.overflow;
    u128 rem = 0;
    for (int bit = 255; bit >= 0; --bit) {
        const u128 word = bit >= 128 ? w.hi : w.lo;
        const bool top = rem >> 127;
        rem = (rem << 1) | ((word >> (bit & 127)) & 1);
        if (top || rem >= d) {
            rem -= d;
            if (bit >= 128) q.hi |= static_cast<u128>(1) << (bit - 128);
            else q.lo |= static_cast<u128>(1) << bit;
        }
    }
    if (q.zero()) q.negative = false;
    return rem;
}

// |w| / d for a small d (the magnitude in four 64-bit limbs), the
// remainder returned.
inline uint64_t divideSmall(Wide& w, uint64_t d) {
    uint64_t limbs[4] = {static_cast<uint64_t>(w.hi >> 64), static_cast<uint64_t>(w.hi),
                         static_cast<uint64_t>(w.lo >> 64), static_cast<uint64_t>(w.lo)};
    u128 rem = 0;
    for (uint64_t& limb : limbs) {
        const u128 cur = (rem << 64) | limb;
        limb = static_cast<uint64_t>(cur / d);
        rem = cur % d;
    }
    w.hi = (static_cast<u128>(limbs[0]) << 64) | limbs[1];
    w.lo = (static_cast<u128>(limbs[2]) << 64) | limbs[3];
    return static_cast<uint64_t>(rem);
}

// Whether |w| ends in at least k decimal zeros.
inline bool endsInZeros(Wide w, int k) {
    for (; k > 0; k -= 19) {
        uint64_t p = 1;
        for (int i = 0; i < (k < 19 ? k : 19); ++i) p *= 10;
        if (divideSmall(w, p) != 0) return false;
    }
    return true;
}

// The fewest decimal digits |w| must lose to fit int128 as a value other
// than its smallest (below 2^127).
inline int digitsOverInt128(Wide w) {
    const u128 limit = (static_cast<u128>(1) << 127) - 1;
    int digits = 0;
    while (w.hi != 0 || w.lo > limit) {
        divideSmall(w, 10);
        ++digits;
    }
    return digits;
}

// The value as an int128 other than its smallest (the decimal null): false
// when it does not fit.
inline bool toInt128(const Wide& w, int128& out) {
    if (w.overflow || w.hi != 0) return false;
    const u128 limit = (static_cast<u128>(1) << 127) - 1;
    if (w.lo > limit) return false;
    out = w.negative ? -static_cast<int128>(w.lo) : static_cast<int128>(w.lo);
    return true;
}

}  // namespace decwide
}  // namespace krv
