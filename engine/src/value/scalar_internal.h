// Helpers shared by the scalar sources (scalar.cpp, scalar_binary.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/hash_mix.h"

namespace krv {
namespace scalarimpl {

// The hash of a run of bytes (texts, 16-byte values).
inline uint64_t hashBytes(const void* data, size_t len) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    uint64_t h = 0xcbf29ce484222325ULL ^ len;
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t k;
        std::memcpy(&k, p + i, 8);
        h = mix64(h ^ k) * 0x9e3779b97f4a7c15ULL;
    }
    uint64_t tail = 0;
    for (size_t j = 0; i + j < len; ++j) tail |= static_cast<uint64_t>(p[i + j]) << (8 * j);
    return mix64(h ^ tail);
}

}  // namespace scalarimpl
}  // namespace krv
