// Unicode case of the text built-ins through utf8proc's tables.
//
// utf8proc gives each code point's simple (one to one) upper, lower and
// title case and its full case folding. Python's str.upper also applies the
// full mappings of Unicode's SpecialCasing ("ß" to "SS", "ﬁ" to "FI"): for
// a character that is not upper case and folds to several characters, that
// mapping is the upper case of its folding, which is what is written here.
// Lower case is one to one except "İ" (to "i̇") and the final-sigma rule
// ("Σ" to "ς" after a cased letter at a word's end), both as Python.
#include "lib/script_lib_strings_utf8.h"

#include <utf8proc.h>

#include <atomic>

namespace krv {
namespace lib {
namespace text {
namespace utf8 {
namespace {

inline bool asciiLower(char c) { return c >= 'a' && c <= 'z'; }
inline bool asciiUpper(char c) { return c >= 'A' && c <= 'Z'; }

utf8proc_int32_t cp(char32_t c) { return static_cast<utf8proc_int32_t>(c); }

// The full case folding of c when it has several characters (0 otherwise).
int multiFolding(char32_t c, utf8proc_int32_t (&folded)[8]) {
    if (isEscapedByte(c)) return 0;
    const utf8proc_property_t* p = utf8proc_get_property(cp(c));
    if (p->casefold_seqindex == UINT16_MAX || p->category == UTF8PROC_CATEGORY_LU) return 0;
    int boundclass = 0;
    const utf8proc_ssize_t n = utf8proc_decompose_char(cp(c), folded, 8, UTF8PROC_CASEFOLD, &boundclass);
    return n > 1 && n <= 8 ? static_cast<int>(n) : 0;
}

// What the case functions need of one code point, read from utf8proc once.
struct CaseInfo {
    char32_t upper = 0, lower = 0, title = 0;
    uint8_t flags = 0;
};
enum : uint8_t {
    FULL_UPPER = 1,  // upper case is the upper case of a folding to several characters
    FULL_TITLE = 2,  // title case is the title case of such a folding
    CASED = 4,       // an upper-, lower- or title-case character (Unicode's Cased)
    IGNORABLE = 8,   // Unicode's Case_Ignorable: marks, modifiers, format characters, inner apostrophes and points
    WORD = 16,       // a letter, digit or combining mark
};

bool caseIgnorablePunctuation(char32_t c) {
    switch (c) {
        case 0x27: case 0x2E: case 0x3A: case 0xB7: case 0x387: case 0x55F: case 0x5F4: case 0x2018: case 0x2019:
        case 0x2024: case 0x2027: case 0xFE13: case 0xFE52: case 0xFE55: case 0xFF07: case 0xFF0E: case 0xFF1A:
            return true;
        default: return false;
    }
}

CaseInfo computeCaseInfo(char32_t c) {
    CaseInfo info;
    info.upper = static_cast<char32_t>(utf8proc_toupper(cp(c)));
    info.lower = static_cast<char32_t>(utf8proc_tolower(cp(c)));
    info.title = static_cast<char32_t>(utf8proc_totitle(cp(c)));
    const utf8proc_category_t k = utf8proc_category(cp(c));
    utf8proc_int32_t folded[8];
    if (multiFolding(c, folded) > 0) {
        info.flags |= FULL_UPPER;
        // A simple mapping to a title-case letter (ᾳ to ᾼ) is the full one.
        if (utf8proc_category(cp(info.title)) != UTF8PROC_CATEGORY_LT) info.flags |= FULL_TITLE;
    }
    if (k == UTF8PROC_CATEGORY_LU || k == UTF8PROC_CATEGORY_LL || k == UTF8PROC_CATEGORY_LT || info.upper != c ||
        info.lower != c) {
        info.flags |= CASED;
    }
    if (k == UTF8PROC_CATEGORY_MN || k == UTF8PROC_CATEGORY_ME || k == UTF8PROC_CATEGORY_CF ||
        k == UTF8PROC_CATEGORY_LM || k == UTF8PROC_CATEGORY_SK || caseIgnorablePunctuation(c)) {
        info.flags |= IGNORABLE;
    }
    switch (k) {
        case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT: case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
        case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
            info.flags |= WORD;
            break;
        default: break;
    }
    return info;
}

// The case data of each page of 256 code points, made from utf8proc at the
// first character of the page any call meets and kept for the process (the
// data never changes); a page two threads make at once is kept once.
constexpr size_t PAGE_BITS = 8;
std::atomic<const CaseInfo*> casePages[(0x10FFFF >> PAGE_BITS) + 1];

const CaseInfo* makePage(size_t page) {
    auto* made = new CaseInfo[size_t(1) << PAGE_BITS];
    for (size_t k = 0; k < (size_t(1) << PAGE_BITS); ++k) {
        made[k] = computeCaseInfo(static_cast<char32_t>((page << PAGE_BITS) | k));
    }
    const CaseInfo* expected = nullptr;
    if (!casePages[page].compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
        delete[] made;
        return expected;
    }
    return made;
}

// The case data of a code point; escaped bytes have none (they map to themselves).
inline const CaseInfo& caseInfo(char32_t c) {
    static const CaseInfo none{};
    if (c > 0x10FFFF || isEscapedByte(c)) return none;
    const size_t page = c >> PAGE_BITS;
    const CaseInfo* p = casePages[page].load(std::memory_order_acquire);
    if (p == nullptr) p = makePage(page);
    return p[c & ((1u << PAGE_BITS) - 1)];
}

// ASCII letters and the ASCII case-ignorable characters (' . :).
inline bool asciiIgnorable(char c) { return c == '\'' || c == '.' || c == ':'; }

bool isCased(char32_t c) {
    if (c < 0x80) return asciiLower(static_cast<char>(c)) || asciiUpper(static_cast<char>(c));
    return (caseInfo(c).flags & CASED) != 0;
}

bool isCaseIgnorable(char32_t c) {
    if (c < 0x80) return asciiIgnorable(static_cast<char>(c));
    return (caseInfo(c).flags & IGNORABLE) != 0;
}

bool isWordCharacter(char32_t c) {
    if (c < 0x80) {
        const char a = static_cast<char>(c);
        return asciiLower(a) || asciiUpper(a) || (a >= '0' && a <= '9');
    }
    return (caseInfo(c).flags & WORD) != 0;
}

// A character whose mapping is itself is copied (an escaped byte stays the byte it was).
inline void appendMapped(std::string& out, char32_t c, char32_t mapped) { append(out, mapped == 0 ? c : mapped); }

void appendUpper(std::string& out, char32_t c) {
    const CaseInfo& info = caseInfo(c);
    if (!(info.flags & FULL_UPPER)) {
        appendMapped(out, c, info.upper);
        return;
    }
    utf8proc_int32_t folded[8];
    const int n = multiFolding(c, folded);
    for (int k = 0; k < n; ++k) append(out, caseInfo(static_cast<char32_t>(folded[k])).upper);
}

// A character folding to several ("ß", "ﬁ", "ŉ") takes the title case of its
// folding ("Ss", "Fi", "ʼN"): its first cased character in title case, the
// rest in lower case.
void appendTitle(std::string& out, char32_t c) {
    const CaseInfo& info = caseInfo(c);
    if (!(info.flags & FULL_TITLE)) {
        appendMapped(out, c, info.title);
        return;
    }
    utf8proc_int32_t folded[8];
    const int n = multiFolding(c, folded);
    bool titled = false;
    for (int k = 0; k < n; ++k) {
        const char32_t f = static_cast<char32_t>(folded[k]);
        append(out, titled ? caseInfo(f).lower : caseInfo(f).title);
        titled |= isCased(f);
    }
}

// Whether the Σ ending at byte `after` closes a word: no cased character
// follows it past case-ignorable ones (the caller knows a cased one precedes).
bool sigmaIsFinal(std::string_view s, size_t after) {
    for (size_t i = after; i < s.size();) {
        const char32_t c = next(s, i);
        if (!isCaseIgnorable(c)) return !isCased(c);
    }
    return true;
}

// Lower case of the character c that ends at byte `after`; `casedBefore`
// says whether the last character before it that is not case-ignorable is cased.
void appendLower(std::string& out, char32_t c, std::string_view s, size_t after, bool casedBefore) {
    if (c == 0x130) {
        append(out, U'i');
        append(out, 0x307);
    } else if (c == 0x3A3) {
        append(out, casedBefore && sigmaIsFinal(s, after) ? 0x3C2 : 0x3C3);
    } else {
        appendMapped(out, c, caseInfo(c).lower);
    }
}

}  // namespace

// Appends the ASCII run s[i, i + n) with `map` applied to each byte.
template <class Map>
void appendAsciiRun(std::string& out, const char* s, size_t n, Map map) {
    const size_t at = out.size();
    out.resize(at + n);
    char* o = &out[at];
    for (size_t k = 0; k < n; ++k) o[k] = map(s[k]);
}

void upper(std::string_view s, std::string& out) {
    for (size_t i = 0; i < s.size();) {
        const size_t ascii = asciiPrefix(s.data() + i, s.size() - i);
        appendAsciiRun(out, s.data() + i, ascii, [](char c) { return asciiLower(c) ? static_cast<char>(c - 32) : c; });
        i += ascii;
        if (i < s.size()) appendUpper(out, next(s, i));
    }
}

void lower(std::string_view s, std::string& out) {
    bool casedBefore = false;
    for (size_t i = 0; i < s.size();) {
        const size_t ascii = asciiPrefix(s.data() + i, s.size() - i);
        if (ascii > 0) {
            appendAsciiRun(out, s.data() + i, ascii, [](char c) { return asciiUpper(c) ? static_cast<char>(c + 32) : c; });
            // Whether the run's last character that is not case-ignorable is a letter.
            for (size_t k = i + ascii; k > i; --k) {
                if (!asciiIgnorable(s[k - 1])) {
                    casedBefore = asciiLower(s[k - 1]) || asciiUpper(s[k - 1]);
                    break;
                }
            }
            i += ascii;
        }
        if (i >= s.size()) break;
        const char32_t c = next(s, i);
        const CaseInfo& info = caseInfo(c);
        if (c == 0x130 || c == 0x3A3) appendLower(out, c, s, i, casedBefore);
        else appendMapped(out, c, info.lower);
        if (!(info.flags & IGNORABLE)) casedBefore = (info.flags & CASED) != 0;
    }
}

void initcap(std::string_view s, std::string& out) {
    bool inWord = false, casedBefore = false;
    if (isAscii(s)) {
        const size_t at = out.size();
        out.resize(at + s.size());
        char* o = &out[at];
        for (char c : s) {
            const bool word = asciiLower(c) || asciiUpper(c) || (c >= '0' && c <= '9');
            *o++ = asciiLower(c) && !inWord ? static_cast<char>(c - 32) : asciiUpper(c) && inWord ? static_cast<char>(c + 32) : c;
            inWord = word;
        }
        return;
    }
    for (size_t i = 0; i < s.size();) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            char c = static_cast<char>(b);
            const bool word = isWordCharacter(b);
            if (asciiLower(c) && !inWord) c = static_cast<char>(c - 32);
            else if (asciiUpper(c) && inWord) c = static_cast<char>(c + 32);
            out.push_back(c);
            if (!isCaseIgnorable(b)) casedBefore = asciiLower(c) || asciiUpper(c);
            inWord = word;
            ++i;
            continue;
        }
        const char32_t c = next(s, i);
        const bool word = isWordCharacter(c);
        if (word && !inWord) appendTitle(out, c);
        else appendLower(out, c, s, i, casedBefore);
        if (!isCaseIgnorable(c)) casedBefore = isCased(c);
        inWord = word;
    }
}

char32_t fold(char32_t c) {
    if (c < 0x80) return asciiUpper(static_cast<char>(c)) ? c + 32 : c;
    if (isEscapedByte(c)) return c;
    const char32_t upper = caseInfo(c).upper;
    const char32_t lower = caseInfo(upper == 0 ? c : upper).lower;
    return lower == 0 ? c : lower;
}

namespace {
constexpr char32_t ANY_RUN = 0x110000;
constexpr char32_t ANY_ONE = 0x110001;
inline char asciiFold(char c) { return asciiUpper(c) ? static_cast<char>(c + 32) : c; }

// The pattern `p` of '%' and bytes over the bytes of `s`, same(pattern byte,
// text byte) telling a byte that matches. '%' backtracks to the last one seen,
// so the match is found in time O(|s| |pattern|) at worst.
template <class Same>
bool matchPatternBytes(const std::string& p, std::string_view s, Same same) {
    size_t t = 0, k = 0, star = std::string::npos, mark = 0;
    while (t < s.size()) {
        if (k < p.size() && p[k] == '%') {
            star = k++;
            mark = t;
        } else if (k < p.size() && same(p[k], s[t])) {
            ++k;
            ++t;
        } else if (star != std::string::npos) {
            k = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (k < p.size() && p[k] == '%') ++k;
    return k == p.size();
}
}  // namespace

LikePattern::LikePattern(std::string_view pattern, bool noCase)
    : bytes_(pattern), noCase_(noCase), ascii_(isAscii(pattern)) {
    if (noCase_) {
        for (char& c : bytes_) c = asciiFold(c);
    }
    bytesSuffice_ = !noCase_ && pattern.find('_') == std::string_view::npos && isValid(pattern);
    for (size_t i = 0; i < pattern.size();) {
        const char32_t c = next(pattern, i);
        items_.push_back(c == '%' ? ANY_RUN : c == '_' ? ANY_ONE : noCase_ ? fold(c) : c);
    }
}

bool LikePattern::matches(std::string_view s) const {
    if (bytesSuffice_) return matchWithCase(s);
    if (ascii_ && isAscii(s)) return matchBytes(s);
    return matchCharacters(s);
}

// '%' and literal bytes only: a valid pattern matches whole characters.
bool LikePattern::matchWithCase(std::string_view s) const {
    return matchPatternBytes(bytes_, s, [](char p, char c) { return p == c; });
}

// An ASCII pattern over ASCII text: '_' is one byte.
bool LikePattern::matchBytes(std::string_view s) const {
    if (noCase_) return matchPatternBytes(bytes_, s, [](char p, char c) { return p == '_' || p == asciiFold(c); });
    return matchPatternBytes(bytes_, s, [](char p, char c) { return p == '_' || p == c; });
}

bool LikePattern::matchCharacters(std::string_view s) const {
    const size_t n = items_.size();
    size_t t = 0, k = 0, star = std::string::npos, mark = 0;
    while (t < s.size()) {
        if (k < n && items_[k] == ANY_RUN) {
            star = k++;
            mark = t;
            continue;
        }
        if (k < n) {
            size_t after = t;
            const char32_t c = next(s, after);
            if (items_[k] == ANY_ONE || items_[k] == (noCase_ ? fold(c) : c)) {
                ++k;
                t = after;
                continue;
            }
        }
        if (star == std::string::npos) return false;
        k = star + 1;
        mark += charBytes(s, mark);
        t = mark;
    }
    while (k < n && items_[k] == ANY_RUN) ++k;
    return k == n;
}

}  // namespace utf8
}  // namespace text
}  // namespace lib
}  // namespace krv
