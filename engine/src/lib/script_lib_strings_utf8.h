// UTF-8 characters of the text built-ins.
//
// A text is read as a sequence of characters: each well-formed UTF-8
// sequence (no overlong forms, no surrogates, nothing past U+10FFFF) is one
// character, and each byte that starts none is a character of its own, read
// as U+DC80..U+DCFF as Python's "surrogateescape" decoding reads it. Invalid
// bytes are therefore never an error: they count one position each and are
// written back as the bytes they were. Positions and lengths count these
// characters, so a valid text is never cut inside a sequence.
//
// Every loop first checks a run of bytes for values >= 0x80 eight at a time:
// ASCII text takes the byte path.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace krv {
namespace lib {
namespace text {
namespace utf8 {

// The helpers run once per character: always inlined (a call through the
// library's symbol table would cost more than their work).
#define KRV_UTF8_INLINE [[gnu::always_inline]] inline

// The first code point of the characters that stand for invalid bytes.
constexpr char32_t ESCAPED_BYTE = 0xDC00;

KRV_UTF8_INLINE bool isEscapedByte(char32_t c) { return c >= 0xDC80 && c <= 0xDCFF; }

constexpr uint64_t HIGH_BITS = 0x8080808080808080ULL;

// The length of the ASCII prefix of [p, p + n).
KRV_UTF8_INLINE size_t asciiPrefix(const char* p, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t word;
        std::memcpy(&word, p + i, 8);
        if (word & HIGH_BITS) break;
    }
    while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
    return i;
}

// Whether [p, p + n) is all ASCII: words ORed together, the last one
// overlapping, so a short text costs one or two loads.
KRV_UTF8_INLINE bool isAscii(const char* p, size_t n) {
    uint64_t any = 0, word;
    if (n >= 8) {
        for (size_t i = 0; i + 8 <= n; i += 8) {
            std::memcpy(&word, p + i, 8);
            any |= word;
        }
        std::memcpy(&word, p + n - 8, 8);
        return ((any | word) & HIGH_BITS) == 0;
    }
    for (size_t i = 0; i < n; ++i) any |= static_cast<unsigned char>(p[i]);
    return (any & 0x80) == 0;
}

KRV_UTF8_INLINE bool isAscii(std::string_view s) { return isAscii(s.data(), s.size()); }

// The length (2 to 4) of the well-formed multi-byte sequence at p, or 1 when
// the byte there starts none. `left` is the number of bytes from p on.
KRV_UTF8_INLINE int sequenceLength(const unsigned char* p, size_t left) {
    const unsigned char c = p[0];
    auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        return k < left && p[k] >= lo && p[k] <= hi;
    };
    if (c < 0xC2) return 1;
    if (c < 0xE0) return cont(1) ? 2 : 1;
    if (c < 0xF0) {
        const bool second = c == 0xE0 ? cont(1, 0xA0) : c == 0xED ? cont(1, 0x80, 0x9F) : cont(1);
        return second && cont(2) ? 3 : 1;
    }
    if (c < 0xF5) {
        const bool second = c == 0xF0 ? cont(1, 0x90) : c == 0xF4 ? cont(1, 0x80, 0x8F) : cont(1);
        return second && cont(2) && cont(3) ? 4 : 1;
    }
    return 1;
}

// The character at s[i] (advancing i past it).
KRV_UTF8_INLINE char32_t next(std::string_view s, size_t& i) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
    const unsigned char c = p[0];
    if (c < 0x80) {
        ++i;
        return c;
    }
    const int n = sequenceLength(p, s.size() - i);
    i += static_cast<size_t>(n);
    switch (n) {
        case 2: return (char32_t(c & 0x1F) << 6) | (p[1] & 0x3F);
        case 3: return (char32_t(c & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
        case 4:
            return (char32_t(c & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) |
                   (p[3] & 0x3F);
        default: return ESCAPED_BYTE | c;
    }
}

// The byte length of the character at s[i].
KRV_UTF8_INLINE size_t charBytes(std::string_view s, size_t i) {
    return static_cast<size_t>(sequenceLength(reinterpret_cast<const unsigned char*>(s.data()) + i, s.size() - i));
}

// Appends a character: UTF-8 for a code point, the byte itself for an escaped byte.
KRV_UTF8_INLINE void append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (isEscapedByte(c)) {
        out.push_back(static_cast<char>(c & 0xFF));
    } else if (c < 0x800) {
        const char b[2] = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
        out.append(b, 2);
    } else if (c < 0x10000) {
        const char b[3] = {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                           static_cast<char>(0x80 | (c & 0x3F))};
        out.append(b, 3);
    } else {
        const char b[4] = {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                           static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
        out.append(b, 4);
    }
}

// The number of characters.
inline size_t count(std::string_view s) {
    if (isAscii(s)) return s.size();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t n = 0;
    for (size_t i = 0; i < s.size(); ++n) i += p[i] < 0x80 ? 1 : static_cast<size_t>(sequenceLength(p + i, s.size() - i));
    return n;
}

// The byte offset of character k (s.size() when the text is shorter).
inline size_t offset(std::string_view s, size_t k) {
    // The common case: k characters into a text whose first k bytes are ASCII
    // (one word loaded for a short prefix).
    if (k <= 8 && s.size() >= 8) {
        uint64_t word;
        std::memcpy(&word, s.data(), 8);
        const uint64_t mask = k == 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * k)) - 1;
        if ((word & mask & HIGH_BITS) == 0) return k;
    } else if (k < s.size() && isAscii(s.data(), k)) {
        return k;
    }
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t i = 0;
    for (; i < s.size() && k > 0; --k) i += p[i] < 0x80 ? 1 : static_cast<size_t>(sequenceLength(p + i, s.size() - i));
    return i;
}

// Whether every byte of the text is part of a well-formed sequence.
inline bool isValid(std::string_view s) {
    if (isAscii(s)) return true;
    for (size_t i = 0; i < s.size();) {
        i += asciiPrefix(s.data() + i, s.size() - i);
        if (i < s.size()) {
            const size_t n = charBytes(s, i);
            if (n == 1) return false;
            i += n;
        }
    }
    return true;
}

// Whether a character starts at byte `at` (true at either end).
inline bool isBoundary(std::string_view s, size_t at) {
    if (at == 0 || at >= s.size()) return true;
    if ((static_cast<unsigned char>(s[at]) & 0xC0) != 0x80) return true;
    // A continuation byte: inside the sequence of a lead up to 3 bytes back, or a character of its own.
    for (size_t back = 1; back <= 3 && back <= at; ++back) {
        const unsigned char c = static_cast<unsigned char>(s[at - back]);
        if ((c & 0xC0) != 0x80) return c < 0xC0 || charBytes(s, at - back) <= back;
    }
    return true;
}

// A text searched for within others: a valid one matches at byte level (UTF-8
// cannot match inside a character); one holding invalid bytes matches only
// where both its ends fall on characters of the text, as its characters.
class Needle {
public:
    explicit Needle(std::string_view needle) : needle_(needle), valid_(isValid(needle)) {}
    std::string_view text() const { return needle_; }
    bool empty() const { return needle_.empty(); }
    size_t size() const { return needle_.size(); }
    // The byte position of the first match at or after byte `from`, or npos.
    size_t find(std::string_view s, size_t from = 0) const {
        for (size_t at = s.find(needle_, from); at != std::string_view::npos; at = s.find(needle_, at + 1)) {
            if (valid_ || matchesAt(s, at)) return at;
        }
        return std::string_view::npos;
    }
    bool matchesAt(std::string_view s, size_t at) const {
        return s.size() >= at + needle_.size() && s.compare(at, needle_.size(), needle_) == 0 &&
               (valid_ || (isBoundary(s, at) && isBoundary(s, at + needle_.size())));
    }

private:
    std::string needle_;
    bool valid_;
};

// ---- Unicode case (utf8proc) -----------------------------------------------------------------

// Text in upper case as Python's str.upper: the full mappings (ß to SS).
void upper(std::string_view s, std::string& out);
// Text in lower case as Python's str.lower: İ to i̇ and Σ to ς at a word's end.
void lower(std::string_view s, std::string& out);
// The first character of each word (a run of letters, digits and combining
// marks) in title case, the others in lower case.
void initcap(std::string_view s, std::string& out);
// A character folded for comparisons without case (one character to one, as
// Python's re.IGNORECASE compares).
char32_t fold(char32_t c);

// A SQL LIKE pattern: '%' stands for any run of characters, '_' for one
// character, anything else for itself (compared without case for ilike).
class LikePattern {
public:
    LikePattern(std::string_view pattern, bool noCase);
    bool matches(std::string_view s) const;

private:
    bool matchWithCase(std::string_view s) const;
    bool matchBytes(std::string_view s) const;
    bool matchCharacters(std::string_view s) const;

    std::string bytes_;             // the pattern (ASCII letters in lower case without case)
    std::vector<char32_t> items_;   // its characters (folded without case), ANY_RUN and ANY_ONE
    bool noCase_;
    bool ascii_;                    // the pattern is ASCII
    bool bytesSuffice_;             // byte matching is exact for any text: no '_', valid, with case
};

}  // namespace utf8
}  // namespace text
}  // namespace lib
}  // namespace krv
