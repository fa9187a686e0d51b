// Moving the bytes of texts that are mostly short, one text at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace krv {

// memcpy of `len` bytes for the short texts most columns hold, inline: two
// overlapping fixed-size moves read and write only the text's own bytes (a
// call to memcpy per text costs more than most texts' copy: a third of
// appending Arrow texts, bench_text_frame). The ranges must not overlap.
inline void copyTextBytes(char* dst, const char* src, std::size_t len) {
    if (len > 16) {
        std::memcpy(dst, src, len);
    } else if (len >= 8) {
        std::uint64_t head, tail;
        std::memcpy(&head, src, 8);
        std::memcpy(&tail, src + len - 8, 8);
        std::memcpy(dst, &head, 8);
        std::memcpy(dst + len - 8, &tail, 8);
    } else if (len >= 4) {
        std::uint32_t head, tail;
        std::memcpy(&head, src, 4);
        std::memcpy(&tail, src + len - 4, 4);
        std::memcpy(dst, &head, 4);
        std::memcpy(dst + len - 4, &tail, 4);
    } else {
        for (std::size_t k = 0; k < len; ++k) dst[k] = src[k];
    }
}

// OR of the bytes [p, p + n), 8 at a time: a byte above 127 among them sets
// a bit of TEXT_TOP_BITS.
inline std::uint64_t orOfBytes(const char* p, std::size_t n) {
    std::uint64_t any = 0;
    std::size_t i = 0;
    for (std::uint64_t w; i + 8 <= n; i += 8) {
        std::memcpy(&w, p + i, 8);
        any |= w;
    }
    for (; i < n; ++i) any |= static_cast<unsigned char>(p[i]);
    return any;
}

constexpr std::uint64_t TEXT_TOP_BITS = 0x8080808080808080ULL;

// Whether the bytes [p, p + n) are ASCII only.
inline bool asciiOnly(const char* p, std::size_t n) { return (orOfBytes(p, n) & TEXT_TOP_BITS) == 0; }

}  // namespace krv
