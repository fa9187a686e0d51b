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

}  // namespace krv
