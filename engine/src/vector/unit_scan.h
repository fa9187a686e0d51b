// Scans of runs of storage units written as plain loops over several
// independent accumulators, which the compiler turns into wide instructions
// (no branch, no compare per unit).
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "krv/type_traits.h"

namespace krv {
namespace vecimpl {

// Independent accumulators of the scans.
constexpr int SCAN_LANES = 8;

// Bytes a streaming loop asks the memory for ahead of where it reads: the
// hardware's own stream detection alone leaves long scans waiting on memory.
constexpr std::uintptr_t PREFETCH_AHEAD = 8192;

// Asks for the cache line PREFETCH_AHEAD bytes past p (a hint: it never
// faults, wherever that is).
inline void prefetchAhead(const void* p) {
    __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(p) + PREFETCH_AHEAD));
}

// The unsigned integer of a unit's width.
template <class U>
using UnitBits = std::conditional_t<sizeof(U) == 1, unsigned char,
                 std::conditional_t<sizeof(U) == 2, unsigned short,
                 std::conditional_t<sizeof(U) == 4, unsigned int,
                 std::conditional_t<sizeof(U) == 8, unsigned long long, unsigned __int128>>>>;

template <class U>
inline UnitBits<U> unitBits(U v) {
    static_assert(sizeof(U) <= 16, "units of at most 16 bytes");
    UnitBits<U> b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// True when one of the n units is `value`, bit for bit. With t = unit ^
// value, (t - 1) & ~t has its top bit set exactly when t is 0.
template <class U>
inline bool hasUnit(const U* p, int n, U value) {
    using B = UnitBits<U>;
    const B needle = unitBits(value);
    B acc[SCAN_LANES] = {};
    int k = 0;
    for (; k + SCAN_LANES <= n; k += SCAN_LANES) {
        prefetchAhead(p + k);
#pragma GCC unroll 8
        for (int j = 0; j < SCAN_LANES; ++j) {
            const B t = static_cast<B>(unitBits(p[k + j]) ^ needle);
            acc[j] |= static_cast<B>((t - 1) & ~t);
        }
    }
    for (; k < n; ++k) {
        const B t = static_cast<B>(unitBits(p[k]) ^ needle);
        acc[0] |= static_cast<B>((t - 1) & ~t);
    }
    B all = 0;
    for (int j = 0; j < SCAN_LANES; ++j) all |= acc[j];
    return (all >> (8 * sizeof(B) - 1)) != 0;
}

// True when one of the n units is the null sentinel of U.
template <class U>
inline bool hasNullUnit(const U* p, int n) {
    return hasUnit(p, n, nullOf<U>());
}

}  // namespace vecimpl
}  // namespace krv
