// Built-ins over text, element by element, as Python's str methods and SQL's
// string functions: character classes, padding and trimming, repetition,
// positions, code-point lengths and substrings, initial capitals, patterns
// without case and word counts. A STRING or SYMBOL scalar or vector gives a
// result of the same form; the null (empty) text gives null.
//
// Positions and lengths count characters from 0 (code points; each byte
// outside a well-formed UTF-8 sequence counts as one, see
// script_lib_strings_utf8.h). Character classes follow Python for ASCII and
// the C.UTF-8 locale's classes for other code points; case follows Unicode
// through utf8proc.
#include <algorithm>
#include <clocale>
#include <cwctype>
#include <locale.h>

#include "lib/script_lib_strings.h"
#include "lib/script_lib_strings_utf8.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace text {
namespace {

// ---- character classes --------------------------------------------------------------------

locale_t utf8Locale() {
    static locale_t locale = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        return l ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
    }();
    return locale;
}

enum class CharClass { Alpha, Digit, AlNum, Space, Numeric };

bool inClass(char32_t c, CharClass k) {
    if (c < 0x80) {
        bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool digit = c >= '0' && c <= '9';
        switch (k) {
            case CharClass::Alpha: return alpha;
            case CharClass::Digit:
            case CharClass::Numeric: return digit;
            case CharClass::AlNum: return alpha || digit;
            case CharClass::Space: return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1C && c <= 0x1F);
        }
    }
    if (k == CharClass::Space) {
        // Unicode's White_Space beyond ASCII (the locale leaves out the no-break spaces).
        return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
               c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
    }
    const wint_t w = static_cast<wint_t>(c);
    switch (k) {
        case CharClass::Alpha: return iswalpha_l(w, utf8Locale()) != 0;
        case CharClass::Digit:
        case CharClass::Numeric: return iswdigit_l(w, utf8Locale()) != 0;
        case CharClass::AlNum: return iswalnum_l(w, utf8Locale()) != 0;
        case CharClass::Space: return iswspace_l(w, utf8Locale()) != 0;
    }
    return false;
}

// Whether every character of a non-empty text is in the class (Python's str.isalpha and kin).
bool allInClass(std::string_view s, CharClass k) {
    if (s.empty()) return false;
    for (size_t i = 0; i < s.size();) {
        if (!inClass(utf8::next(s, i), k)) return false;
    }
    return true;
}

bool isLowerCase(char32_t c) { return c < 0x80 ? (c >= 'a' && c <= 'z') : iswlower_l(c, utf8Locale()) != 0; }
bool isUpperCase(char32_t c) { return c < 0x80 ? (c >= 'A' && c <= 'Z') : iswupper_l(c, utf8Locale()) != 0; }

// Python's str.islower (wantLower) and str.isupper: at least one cased
// character and none of the other case.
bool allOneCase(std::string_view s, bool wantLower) {
    bool cased = false;
    for (size_t i = 0; i < s.size();) {
        char32_t c = utf8::next(s, i);
        bool lower = isLowerCase(c), upper = isUpperCase(c);
        if (wantLower ? upper : lower) return false;
        cased |= lower || upper;
    }
    return cased;
}

// Python's str.istitle: upper-case letters follow uncased characters only,
// lower-case letters follow cased ones only, and one cased character at least.
bool isTitleCase(std::string_view s) {
    bool previousCased = false, cased = false;
    for (size_t i = 0; i < s.size();) {
        char32_t c = utf8::next(s, i);
        if (isUpperCase(c)) {
            if (previousCased) return false;
            previousCased = cased = true;
        } else if (isLowerCase(c)) {
            if (!previousCased) return false;
            previousCased = cased = true;
        } else {
            previousCased = false;
        }
    }
    return cased;
}

template <CharClass K>
ConstantSP classBody(const char* name, std::vector<ConstantSP>& args) {
    return mapToNumber<char>(args[0], name, DT_BOOL, [](std::string_view s) { return allInClass(s, K) ? 1 : 0; });
}

ConstantSP isAlphaBody(Heap*, std::vector<ConstantSP>& args) { return classBody<CharClass::Alpha>("isAlpha", args); }
ConstantSP isDigitBody(Heap*, std::vector<ConstantSP>& args) { return classBody<CharClass::Digit>("isDigit", args); }
ConstantSP isAlNumBody(Heap*, std::vector<ConstantSP>& args) { return classBody<CharClass::AlNum>("isAlNum", args); }
ConstantSP isSpaceBody(Heap*, std::vector<ConstantSP>& args) { return classBody<CharClass::Space>("isSpace", args); }
ConstantSP isNumericBody(Heap*, std::vector<ConstantSP>& args) {
    return classBody<CharClass::Numeric>("isNumeric", args);
}
ConstantSP isLowerBody(Heap*, std::vector<ConstantSP>& args) {
    return mapToNumber<char>(args[0], "isLower", DT_BOOL, [](std::string_view s) { return allOneCase(s, true) ? 1 : 0; });
}
ConstantSP isUpperBody(Heap*, std::vector<ConstantSP>& args) {
    return mapToNumber<char>(args[0], "isUpper", DT_BOOL, [](std::string_view s) { return allOneCase(s, false) ? 1 : 0; });
}
ConstantSP isTitleBody(Heap*, std::vector<ConstantSP>& args) {
    return mapToNumber<char>(args[0], "isTitle", DT_BOOL, [](std::string_view s) { return isTitleCase(s) ? 1 : 0; });
}

// ---- padding and trimming -----------------------------------------------------------------

// lpad/rpad(X, length, pattern = " ") as SQL: the text cut or filled with
// the pattern repeated to `length` code points, on the left or the right.
template <bool Left>
ConstantSP padBody(const char* name, std::vector<ConstantSP>& args) {
    const long long length = integerScalar(args[1], name, "length");
    if (length < 0) throw RuntimeException(std::string(name) + ": the length must not be negative.");
    if (length > MAX_VECTOR_SIZE) throw RuntimeException(std::string(name) + ": the length is too large.");
    const std::string pattern = args.size() > 2 ? textScalar(args[2], name, "pattern") : std::string(" ");
    const long long patternLength = utf8::count(pattern);
    // The pattern repeated to `length` code points, made at the first text
    // that needs it; each fill is a prefix of it (one append per text instead
    // of one per repetition, about 3x faster on short patterns). The fill's
    // bytes are counted on the pattern's own characters, so a pattern with
    // invalid bytes fills as many characters as it is asked for.
    std::string padding;
    const BlockChecks checks;  // the padding may take gigabytes
    return mapToText(args[0], name, [&](std::string_view s, std::string& out) {
        if (s.empty()) return;
        const long long have = utf8::count(s);
        if (have >= length) {
            out.append(s.substr(0, utf8::offset(s, length)));
            return;
        }
        if (patternLength == 0) {
            out.append(s);
            return;
        }
        if (padding.empty()) {
            for (long long made = 0, k = 0; made < length; made += patternLength, ++k) {
                if (k % INTERRUPT_BLOCK == 0) checks.check();
                padding.append(pattern);
            }
        }
        const long long fill = length - have;
        const size_t fillBytes = static_cast<size_t>(fill / patternLength) * pattern.size() +
                                 utf8::offset(pattern, static_cast<size_t>(fill % patternLength));
        if (!Left) out.append(s);
        out.append(padding, 0, fillBytes);
        if (Left) out.append(s);
    });
}
ConstantSP lpadBody(Heap*, std::vector<ConstantSP>& args) { return padBody<true>("lpad", args); }
ConstantSP rpadBody(Heap*, std::vector<ConstantSP>& args) { return padBody<false>("rpad", args); }

// ltrim/rtrim/strip(X, characters = white space) as Python's lstrip/rstrip/strip:
// `characters` is a set of characters (not of bytes); the default is ASCII
// white space.
template <bool Front, bool Back>
ConstantSP trimBody(const char* name, std::vector<ConstantSP>& args) {
    const bool custom = args.size() > 1;
    const std::string chars = custom ? textScalar(args[1], name, "characters") : std::string(" \t\n\r\v\f\x1c\x1d\x1e\x1f");
    std::vector<char32_t> set;
    for (size_t i = 0; i < chars.size();) set.push_back(utf8::next(chars, i));
    std::sort(set.begin(), set.end());
    // An ASCII set trims bytes: a byte below 0x80 is always a character of its own.
    const bool asciiSet = utf8::isAscii(chars);
    auto inSet = [&](char32_t c) { return std::binary_search(set.begin(), set.end(), c); };
    return mapToText(args[0], name, [&](std::string_view s, std::string& out) {
        size_t first = 0, last = s.size();
        if (asciiSet) {
            if (Front) {
                first = s.find_first_not_of(chars);
                if (first == std::string_view::npos) return;
            }
            if (Back) {
                size_t at = s.find_last_not_of(chars);
                if (at == std::string_view::npos) return;
                last = at + 1;
            }
        } else {
            // The first character outside the set, and the end of the last one (walking forward:
            // where a character starts depends on what comes before it).
            size_t i = 0, keptEnd = 0;
            bool seen = false;
            while (i < s.size()) {
                const size_t at = i;
                const bool kept = !inSet(utf8::next(s, i));
                if (kept && !seen) {
                    first = at;
                    seen = true;
                    if (!Back) break;
                }
                if (kept) keptEnd = i;
            }
            if (!seen) return;
            if (!Front) first = 0;
            if (Back) last = keptEnd;
        }
        out.append(s.substr(first, last - first));
    });
}
ConstantSP ltrimBody(Heap*, std::vector<ConstantSP>& args) { return trimBody<true, false>("ltrim", args); }
ConstantSP rtrimBody(Heap*, std::vector<ConstantSP>& args) { return trimBody<false, true>("rtrim", args); }
ConstantSP stripBody(Heap*, std::vector<ConstantSP>& args) { return trimBody<true, true>("strip", args); }

// ---- repetition, case, words ----------------------------------------------------------------

// repeat(X, n) as SQL repeat and Python's str * n.
ConstantSP repeatBody(Heap*, std::vector<ConstantSP>& args) {
    const long long n = integerScalar(args[1], "repeat", "count");
    if (n < 0) throw RuntimeException("repeat: the count must not be negative.");
    // One text may grow to gigabytes: a check every block of copies.
    const BlockChecks checks;
    return mapToText(args[0], "repeat", [&](std::string_view s, std::string& out) {
        if (!s.empty() && n > MAX_VECTOR_SIZE / static_cast<long long>(s.size())) {
            throw RuntimeException("repeat: the result is too long.");
        }
        for (long long k = 0; k < n; ++k) {
            if (k % INTERRUPT_BLOCK == 0) checks.check();
            out.append(s);
        }
    });
}

// initcap(X) as SQL: the first character of each word (a run of letters,
// digits and combining marks) in title case, the others in lower case, by
// Unicode's mappings.
ConstantSP initcapBody(Heap*, std::vector<ConstantSP>& args) {
    return mapToText(args[0], "initcap", utf8::initcap);
}

// wc(X): the number of words (runs of characters other than white space).
ConstantSP wcBody(Heap*, std::vector<ConstantSP>& args) {
    return mapToNumber<int>(args[0], "wc", DT_INT, [](std::string_view s) {
        int words = 0;
        bool inWord = false;
        for (size_t i = 0; i < s.size();) {
            bool space = inClass(utf8::next(s, i), CharClass::Space);
            words += !space && !inWord;
            inWord = !space;
        }
        return words;
    });
}

// ---- positions and code points --------------------------------------------------------------

// strpos(X, sub) as Python's str.find: the position of the first occurrence
// in characters counted from 0, or -1.
ConstantSP strposBody(Heap*, std::vector<ConstantSP>& args) {
    const utf8::Needle sub(textScalar(args[1], "strpos", "substring"));
    return mapToNumber<int>(args[0], "strpos", DT_INT, [&](std::string_view s) {
        const size_t at = sub.find(s);
        return at == std::string_view::npos ? -1 : static_cast<int>(utf8::count(s.substr(0, at)));
    });
}

// strlenu(X): the length in UTF-8 code points.
ConstantSP strlenuBody(Heap*, std::vector<ConstantSP>& args) {
    return mapToNumber<int>(
        args[0], "strlenu", DT_INT, [](std::string_view s) { return static_cast<int>(utf8::count(s)); }, false);
}

// substru(X, start, length = to the end): substr counted in code points.
ConstantSP substruBody(Heap*, std::vector<ConstantSP>& args) {
    const long long start = integerScalar(args[1], "substru", "start");
    const bool toEnd = args.size() < 3 || args[2]->isNothing();
    const long long length = toEnd ? 0 : integerScalar(args[2], "substru", "length");
    if (start < 0 || length < 0) throw RuntimeException("substru: the start and length must not be negative.");
    return mapToText(args[0], "substru", [&](std::string_view s, std::string& out) {
        size_t from = utf8::offset(s, start);
        if (from >= s.size()) return;
        std::string_view rest = s.substr(from);
        out.append(toEnd ? rest : rest.substr(0, utf8::offset(rest, length)));
    });
}

// charAt(X, index): the byte at a position counted from 0 (a CHAR), null
// outside the text. `index` is a scalar or a vector of X's length.
ConstantSP charAtBody(Heap*, std::vector<ConstantSP>& args) {
    const ConstantSP& index = args[1];
    if (!index || index->getCategory() != INTEGRAL || !(index->isScalar() || index->isVector())) {
        throw RuntimeException("charAt: the index must be an integer or a vector of integers.");
    }
    requireText(args[0], "charAt");
    if (index->isVector() && (args[0]->isScalar() || index->size() != args[0]->size())) {
        throw RuntimeException("charAt: the index vector must have the text vector's length.");
    }
    std::vector<long long> positions;
    if (index->isVector()) {
        positions.resize(index->size());
        if (!positions.empty()) static_cast<const Vector*>(index.get())->getLong(0, index->size(), positions.data());
    }
    const long long single = index->isScalar() ? (index->isNull() ? NULL_LONG : index->getLong()) : 0;
    INDEX row = 0;
    return mapToNumber<char>(
        args[0], "charAt", DT_CHAR,
        [&](std::string_view s) {
            long long at = positions.empty() ? single : positions[row];
            ++row;
            if (at == NULL_LONG || at < 0 || static_cast<unsigned long long>(at) >= s.size()) return NULL_CHAR;
            return s[static_cast<size_t>(at)];
        },
        false);
}

// ilike(X, pattern): like without case ('%' any run of characters, '_' one),
// characters compared by their Unicode case folding.
ConstantSP ilikeBody(Heap*, std::vector<ConstantSP>& args) {
    const utf8::LikePattern pattern(textScalar(args[1], "ilike", "pattern"), true);
    return mapToNumber<char>(
        args[0], "ilike", DT_BOOL, [&](std::string_view s) { return pattern.matches(s) ? 1 : 0; }, false);
}

// toCharArray(X): the bytes of a text as a CHAR vector.
ConstantSP toCharArrayBody(Heap*, std::vector<ConstantSP>& args) {
    if (!args[0] || !args[0]->isScalar() || args[0]->getCategory() != LITERAL) {
        throw RuntimeException("toCharArray: the argument must be a string.");
    }
    std::string s = args[0]->getString();
    VectorSP out = Util::createVector(DT_CHAR, static_cast<INDEX>(s.size()));
    if (!s.empty()) std::copy(s.begin(), s.end(), static_cast<char*>(out->getDataArray()));
    return out;
}

const bool registeredStrings = [] {
    const BuiltinEntry entries[] = {
        {"isAlpha", &isAlphaBody, 1, 1},          // as Python `str.isalpha`
        {"isDigit", &isDigitBody, 1, 1},          // as Python `str.isdigit`
        {"isAlNum", &isAlNumBody, 1, 1},          // as Python `str.isalnum`
        {"isSpace", &isSpaceBody, 1, 1},          // as Python `str.isspace`
        {"isNumeric", &isNumericBody, 1, 1},      // as Python `str.isnumeric` (decimal digits)
        {"isLower", &isLowerBody, 1, 1},          // as Python `str.islower`
        {"isUpper", &isUpperBody, 1, 1},          // as Python `str.isupper`
        {"isTitle", &isTitleBody, 1, 1},          // as Python `str.istitle`
        {"lpad", &lpadBody, 2, 3},                // as SQL `lpad`
        {"rpad", &rpadBody, 2, 3},                // as SQL `rpad`
        {"ltrim", &ltrimBody, 1, 2},              // as Python `str.lstrip`
        {"rtrim", &rtrimBody, 1, 2},              // as Python `str.rstrip`
        {"strip", &stripBody, 1, 2},              // as Python `str.strip`
        {"repeat", &repeatBody, 2, 2},            // as SQL `repeat` (Python `s * n`)
        {"initcap", &initcapBody, 1, 1},          // as SQL `initcap`
        {"wc", &wcBody, 1, 1},                    // as `len(s.split())`
        {"strpos", &strposBody, 2, 2},            // as Python `str.find`
        {"strlenu", &strlenuBody, 1, 1},          // as Python `len(s)` (code points)
        {"substru", &substruBody, 2, 3},          // as Python `s[start:start + length]`
        {"charAt", &charAtBody, 2, 2},            // as Python `s.encode()[i]` as a CHAR
        {"ilike", &ilikeBody, 2, 2},              // as SQL `ilike`
        {"toCharArray", &toCharArrayBody, 1, 1},  // as Python `list(s.encode())` as CHARs
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace text
}  // namespace lib
}  // namespace krv
