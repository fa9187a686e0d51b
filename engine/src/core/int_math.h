// Integer division rounding toward negative infinity (private to engine/src).
#pragma once

#include "krv/types.h"

namespace krv {

// a / b rounded down (b != 0; the quotient must be representable).
inline long long floorDiv(long long a, long long b) {
    long long q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}
inline int128 floorDiv(int128 a, int128 b) {
    int128 q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// The remainder with the sign of b (0 <= r < b for b > 0). Computed from the
// truncated remainder, so it holds for every a, even near the type's limits.
inline long long floorMod(long long a, long long b) {
    long long r = a % b;
    if (r != 0 && ((r < 0) != (b < 0))) r += b;
    return r;
}
inline int128 floorMod(int128 a, int128 b) {
    int128 r = a % b;
    if (r != 0 && ((r < 0) != (b < 0))) r += b;
    return r;
}

}  // namespace krv
