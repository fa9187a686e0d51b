// Equality of short texts (symbols), compared inline.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace krv {
namespace BacktestPlugin {

// Whether two texts are equal; symbols are short, so they are compared
// inline, a word at a time, rather than through a library call per row.
inline bool sameText(const std::string& a, const std::string& b) {
    const size_t n = a.size();
    if (n != b.size()) return false;
    const char* x = a.data();
    const char* y = b.data();
    if (n > 16) return std::memcmp(x, y, n) == 0;
    if (n >= 8) {
        uint64_t a0, a1, b0, b1;
        std::memcpy(&a0, x, 8);
        std::memcpy(&b0, y, 8);
        std::memcpy(&a1, x + n - 8, 8);
        std::memcpy(&b1, y + n - 8, 8);
        return ((a0 ^ b0) | (a1 ^ b1)) == 0;
    }
    for (size_t i = 0; i < n; ++i)
        if (x[i] != y[i]) return false;
    return true;
}

}  // namespace BacktestPlugin
}  // namespace krv
