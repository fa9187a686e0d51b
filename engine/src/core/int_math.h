// Integer division rounding toward negative infinity (private to engine/src).
#pragma once

#include "krv/types.h"

namespace krv {

// a / b rounded down, for any signed integer type T (b != 0; the quotient
// must be representable).
template <class T>
constexpr T floorDiv(T a, T b) {
    T q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// The remainder with the sign of b (0 <= r < b for b > 0). Computed from the
// truncated remainder, so it holds for every a, even near the type's limits.
template <class T>
constexpr T floorMod(T a, T b) {
    T r = a % b;
    if (r != 0 && ((r < 0) != (b < 0))) r += b;
    return r;
}

// The 64- and 128-bit forms, also for mixed arguments (a count and an int unit).
inline long long floorDiv(long long a, long long b) { return floorDiv<long long>(a, b); }
inline int128 floorDiv(int128 a, int128 b) { return floorDiv<int128>(a, b); }
inline long long floorMod(long long a, long long b) { return floorMod<long long>(a, b); }
inline int128 floorMod(int128 a, int128 b) { return floorMod<int128>(a, b); }

}  // namespace krv
