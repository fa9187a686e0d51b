// Key kinds of the key store shared by sets and dictionaries, and the
// number forms its keys are held in.
#pragma once

#include <cstdint>
#include <cstring>

#include "krv/type_traits.h"

namespace krv {
namespace detail {

enum KeyKind { KIND_NONE = 0, KIND_INTEGRAL, KIND_FLOATING, KIND_TEXT, KIND_BINARY, KIND_DECIMAL };

inline int keyKindOf(DATA_TYPE type) {
    switch (typeCategory(type)) {
        case LOGICAL: case INTEGRAL: case TEMPORAL: return KIND_INTEGRAL;
        case FLOATING: return KIND_FLOATING;
        case LITERAL: return KIND_TEXT;
        case BINARY: return KIND_BINARY;
        case DENARY: return KIND_DECIMAL;
        default: return KIND_NONE;
    }
}

// Whether keys of `kind` are held in 128 bits (16-byte values, decimals)
// rather than 64 (counts and float bits).
inline bool keyKindIsWide(int kind) { return kind == KIND_BINARY || kind == KIND_DECIMAL; }

// Bytes of an integral or temporal count (decimal: of the unscaled value).
inline int widthOf(DATA_TYPE type) { return typeWidth(type); }

inline bool isTemporalKey(DATA_TYPE type) { return typeCategory(type) == TEMPORAL; }

inline int128 doubleBits(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return static_cast<int128>(bits);
}

inline double bitsDouble(int128 v) {
    const uint64_t bits = static_cast<uint64_t>(v);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

}  // namespace detail
}  // namespace krv
