// Text helpers: splitting, case, affixes, trimming, names and hex.
#include <cstring>

#include "krv/util.h"

namespace krv {

// String helpers that work byte by byte, treat only ASCII letters and digits as such whatever the
// locale, and keep no state between calls. split gives one part more than there are delimiters, so
// "a,,b" gives three parts with an empty one in the middle, but an empty text gives no parts.
// toHex and fromHex undo each other when called with the same byte order.
std::vector<std::string> Util::split(const std::string& text, char delimiter) {
    std::vector<std::string> parts;
    if (text.empty()) return parts;
    size_t start = 0;
    while (true) {
        size_t pos = text.find(delimiter, start);
        if (pos == std::string::npos) {
            parts.emplace_back(text, start);
            return parts;
        }
        parts.emplace_back(text, start, pos - start);
        start = pos + 1;
    }
}

std::string Util::upper(const std::string& text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::string Util::lower(const std::string& text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool Util::endWith(const std::string& text, const std::string& suffix) {
    // The size test comes first because the subtraction would wrap around for a text shorter than
    // the suffix.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool Util::startWith(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

std::string Util::trim(const std::string& text) {
    const char* spaces = " \t\r\n\f\v";
    size_t first = text.find_first_not_of(spaces);
    // Nothing but whitespace, or no text at all. Past this point a last character is sure to be
    // found.
    if (first == std::string::npos) return std::string();
    size_t last = text.find_last_not_of(spaces);
    return text.substr(first, last - first + 1);
}

bool Util::isVariableCandidate(const std::string& name) {
    if (name.empty()) return false;
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    // Digits are allowed only after the first character: "a1" passes, "1a" does not.
    if (!letter(name[0])) return false;
    for (char c : name) {
        if (!letter(c) && !(c >= '0' && c <= '9')) return false;
    }
    return true;
}

// LITTLE_ENDIAN_ORDER data is printed most significant (last) byte first, so
// the text reads as the number; BIG_ENDIAN_ORDER data is printed as stored.
void Util::toHex(const unsigned char* data, int len, ByteOrder order, char* out) {
    static constexpr char HEX_DIGITS[] = "0123456789abcdef";
    for (int i = 0; i < len; ++i) {
        // The bytes 34 12 give "1234" in little-endian order and "3412" in big-endian order. `out`
        // needs room for 2 * len characters; no terminator is written.
        unsigned char b = order == LITTLE_ENDIAN_ORDER ? data[len - 1 - i] : data[i];
        out[2 * i] = HEX_DIGITS[b >> 4];
        out[2 * i + 1] = HEX_DIGITS[b & 0x0f];
    }
}

bool Util::fromHex(const char* text, int len, ByteOrder order, unsigned char* out) {
    auto digit = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (int i = 0; i < len; ++i) {
        int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
        // Stops at the first bad digit, so after a false return `out` may be partly filled.
        if (hi < 0 || lo < 0) return false;
        out[order == LITTLE_ENDIAN_ORDER ? len - 1 - i : i] = static_cast<unsigned char>((hi << 4) | lo);
    }
    return true;
}

}  // namespace krv
