// The bit mixer behind the engine's hashes.
#pragma once

#include <cstdint>

namespace krv {

// Finaliser of MurmurHash3: spreads every input bit over the result.
inline uint64_t mix64(uint64_t k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ULL;
    k ^= k >> 33;
    return k;
}

}  // namespace krv
