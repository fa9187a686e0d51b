// Built-ins that write values as text by a pattern or read text as numbers
// and times: temporalFormat/temporalParse (the engine's format letters
// yyyy, yy, MM, M, dd, d, HH, H, mm, m, ss, s, S... and n...), parseInt,
// parseInteger and hex.
#include <climits>
#include <cmath>
#include <cstdio>

#include "core/int_math.h"
#include "krv/operator_imp.h"
#include "krv/temporal.h"
#include "lib/calendar_math.h"
#include "lib/script_lib_strings.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace text {
namespace {

using calendar::civilFromDays;
using calendar::daysFromCivil;
using calendar::daysInMonth;
using calendar::NANOS_PER_SECOND;

// The parts of a temporal value; `hasDate`/`hasTime` say which it carries.
struct Parts {
    long long year = 1970;
    int month = 1, day = 1, hour = 0, minute = 0, second = 0;
    long long nanos = 0;  // within the second
    bool hasDate = false, hasTime = false;
};

Parts partsOf(DATA_TYPE type, long long raw) {
    Parts p;
    long long days = 0, nanosOfDay = 0;
    switch (type) {
        case DT_DATE: days = raw; p.hasDate = true; break;
        case DT_MONTH:
            p.year = floorDiv(raw, 12LL);
            p.month = static_cast<int>(floorMod(raw, 12LL)) + 1;
            p.hasDate = true;
            return p;
        case DT_DATEHOUR: days = floorDiv(raw, 24LL); nanosOfDay = floorMod(raw, 24LL) * 3600 * NANOS_PER_SECOND; p.hasDate = p.hasTime = true; break;
        case DT_DATETIME: days = floorDiv(raw, 86400LL); nanosOfDay = floorMod(raw, 86400LL) * NANOS_PER_SECOND; p.hasDate = p.hasTime = true; break;
        case DT_TIMESTAMP: days = floorDiv(raw, MILLIS_PER_DAY); nanosOfDay = floorMod(raw, MILLIS_PER_DAY) * 1000000; p.hasDate = p.hasTime = true; break;
        case DT_NANOTIMESTAMP: days = floorDiv(raw, NANOS_PER_DAY); nanosOfDay = floorMod(raw, NANOS_PER_DAY); p.hasDate = p.hasTime = true; break;
        case DT_TIME: nanosOfDay = raw * 1000000; p.hasTime = true; break;
        case DT_SECOND: nanosOfDay = raw * NANOS_PER_SECOND; p.hasTime = true; break;
        case DT_MINUTE: nanosOfDay = raw * 60 * NANOS_PER_SECOND; p.hasTime = true; break;
        case DT_NANOTIME: nanosOfDay = raw; p.hasTime = true; break;
        default: break;
    }
    if (p.hasDate) civilFromDays(days, p.year, p.month, p.day);
    const long long seconds = nanosOfDay / NANOS_PER_SECOND;
    p.hour = static_cast<int>(seconds / 3600);
    p.minute = static_cast<int>(seconds / 60 % 60);
    p.second = static_cast<int>(seconds % 60);
    p.nanos = nanosOfDay % NANOS_PER_SECOND;
    return p;
}

// ---- format patterns ----------------------------------------------------------------------

// One piece of a pattern: a run of one letter, or literal text.
struct Token {
    char letter = 0;  // 0 for literal text
    int count = 0;
    std::string literal;
};

std::vector<Token> tokenize(const std::string& pattern, const char* function) {
    std::vector<Token> tokens;
    for (size_t i = 0; i < pattern.size();) {
        char c = pattern[i];
        if (c == '\'') {
            size_t close = pattern.find('\'', i + 1);
            if (close == std::string::npos) throw RuntimeException(std::string(function) + ": unclosed quote in the format.");
            Token t;
            t.literal = close == i + 1 ? "'" : pattern.substr(i + 1, close - i - 1);
            tokens.push_back(t);
            i = close + 1;
            continue;
        }
        if (std::string("yMdHmsSn").find(c) != std::string::npos) {
            size_t j = i;
            while (j < pattern.size() && pattern[j] == c) ++j;
            Token t;
            t.letter = c;
            t.count = static_cast<int>(j - i);
            if ((c == 'y' && t.count != 2 && t.count != 4) || (c != 'y' && c != 'S' && c != 'n' && t.count > 2) ||
                t.count > 9) {
                throw RuntimeException(std::string(function) + ": invalid format letters " + pattern.substr(i, j - i) + ".");
            }
            tokens.push_back(t);
            i = j;
            continue;
        }
        Token t;
        t.literal = std::string(1, c);
        tokens.push_back(t);
        ++i;
    }
    return tokens;
}

bool isDateLetter(char c) { return c == 'y' || c == 'M' || c == 'd'; }

// v in decimal, zero-filled to `width` digits (as printf's "%0*lld").
void appendNumber(std::string& out, long long v, int width) {
    char buf[32];
    if (v < 0) {
        int n = std::snprintf(buf, sizeof buf, "%0*lld", width, v);
        out.append(buf, static_cast<size_t>(n));
        return;
    }
    // Digits written from the right: several times faster than snprintf,
    // which dominated formatting (the calendar benchmark shows it).
    char* end = buf + sizeof buf;
    char* p = end;
    do {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v > 0);
    while (end - p < width) *--p = '0';
    out.append(p, static_cast<size_t>(end - p));
}

void formatParts(const Parts& p, const std::vector<Token>& tokens, std::string& out) {
    for (const Token& t : tokens) {
        switch (t.letter) {
            case 0: out += t.literal; break;
            case 'y': appendNumber(out, t.count == 2 ? floorMod(p.year, 100LL) : p.year, t.count); break;
            case 'M': appendNumber(out, p.month, t.count); break;
            case 'd': appendNumber(out, p.day, t.count); break;
            case 'H': appendNumber(out, p.hour, t.count); break;
            case 'm': appendNumber(out, p.minute, t.count); break;
            case 's': appendNumber(out, p.second, t.count); break;
            default: {  // S and n: the leading digits of the fraction of the second
                long long scale = 1;
                for (int k = t.count; k < 9; ++k) scale *= 10;
                appendNumber(out, p.nanos / scale, t.count);
            }
        }
    }
}

// temporalFormat(X, format): each value written by the format letters.
ConstantSP temporalFormatBody(Heap*, std::vector<ConstantSP>& args) {
    const ConstantSP& x = args[0];
    if (!x || x->getCategory() != TEMPORAL || !(x->isScalar() || x->isVector())) {
        throw RuntimeException("temporalFormat: the argument must be a temporal scalar or vector.");
    }
    const std::vector<Token> tokens = tokenize(textScalar(args[1], "temporalFormat", "format"), "temporalFormat");
    const DATA_TYPE type = x->getType();
    Parts probe = partsOf(type, 0);
    for (const Token& t : tokens) {
        if (t.letter && ((isDateLetter(t.letter) && !probe.hasDate) || (!isDateLetter(t.letter) && !probe.hasTime))) {
            throw RuntimeException("temporalFormat: a " + Util::getDataTypeString(type) + " has no part for the letter " +
                                   std::string(1, t.letter) + ".");
        }
    }
    auto write = [&](long long raw, std::string& out) {
        if (raw != NULL_LONG) formatParts(partsOf(type, raw), tokens, out);
    };
    if (x->isScalar()) {
        std::string out;
        write(x->isNull() ? NULL_LONG : x->getLong(), out);
        return new String(std::move(out));
    }
    const INDEX n = x->size();
    VectorSP result = Util::createVector(DT_STRING, 0, n);
    TextBlockWriter writer;
    long long raw[CHUNK];
    const BlockChecks checks;
    for (INDEX start = 0; start < n; start += CHUNK) {
        checks.check();
        const int count = static_cast<int>(std::min<INDEX>(CHUNK, n - start));
        static_cast<const Vector*>(x.get())->getLong(start, count, raw);
        for (int i = 0; i < count; ++i) {
            write(raw[i], writer.buffer());
            writer.endElement();
        }
        writer.flush(*result);
    }
    return result;
}

// The type a parse pattern gives: the finest unit its letters name.
DATA_TYPE parsedType(const std::vector<Token>& tokens) {
    bool date = false, day = false, time = false, second = false;
    int fraction = 0;
    for (const Token& t : tokens) {
        if (!t.letter) continue;
        date |= isDateLetter(t.letter);
        day |= t.letter == 'd';
        time |= !isDateLetter(t.letter);
        second |= t.letter == 's';
        if (t.letter == 'S' || t.letter == 'n') fraction = std::max(fraction, t.letter == 'n' ? 9 : t.count);
    }
    if (date && !time) return day ? DT_DATE : DT_MONTH;
    if (date) return fraction > 3 ? DT_NANOTIMESTAMP : fraction > 0 ? DT_TIMESTAMP : DT_DATETIME;
    return fraction > 3 ? DT_NANOTIME : fraction > 0 ? DT_TIME : second ? DT_SECOND : DT_MINUTE;
}

// Reads one text by the tokens; false when it does not match.
bool parseParts(std::string_view s, const std::vector<Token>& tokens, Parts& p) {
    size_t at = 0;
    for (size_t k = 0; k < tokens.size(); ++k) {
        const Token& t = tokens[k];
        if (!t.letter) {
            if (s.substr(at, t.literal.size()) != t.literal) return false;
            at += t.literal.size();
            continue;
        }
        // A run of two or fewer letters followed by another letter takes
        // exactly that many digits; else it takes up to its width (1 or 2
        // letters: up to 2 digits; fractions: as many as written).
        const bool nextIsLetter = k + 1 < tokens.size() && tokens[k + 1].letter;
        int width = t.letter == 'y' ? t.count : (t.letter == 'S' || t.letter == 'n') ? t.count : 2;
        int minimum = nextIsLetter || t.letter == 'y' || t.letter == 'S' || t.letter == 'n' ? width : 1;
        if (!nextIsLetter && t.count == 2 && t.letter != 'y') minimum = 1;
        long long v = 0;
        int digits = 0;
        while (digits < width && at < s.size() && s[at] >= '0' && s[at] <= '9') {
            v = v * 10 + (s[at++] - '0');
            ++digits;
        }
        if (digits < minimum || digits == 0) return false;
        switch (t.letter) {
            case 'y': p.year = t.count == 2 ? (v < 69 ? 2000 + v : 1900 + v) : v; break;  // POSIX's pivot for yy
            case 'M': p.month = static_cast<int>(v); break;
            case 'd': p.day = static_cast<int>(v); break;
            case 'H': p.hour = static_cast<int>(v); break;
            case 'm': p.minute = static_cast<int>(v); break;
            case 's': p.second = static_cast<int>(v); break;
            default:
                for (int z = digits; z < 9; ++z) v *= 10;
                p.nanos = v;
        }
    }
    return at == s.size();
}

long long countOf(DATA_TYPE type, const Parts& p) {
    if (p.month < 1 || p.month > 12 || p.day < 1 || p.day > daysInMonth(p.year, p.month) || p.hour > 23 ||
        p.minute > 59 || p.second > 59) {
        return NULL_LONG;
    }
    const long long days = daysFromCivil(p.year, p.month, p.day);
    const long long seconds = p.hour * 3600LL + p.minute * 60LL + p.second;
    switch (type) {
        case DT_DATE: return days;
        case DT_MONTH: return p.year * 12 + p.month - 1;
        case DT_DATETIME: return days * 86400 + seconds;
        case DT_TIMESTAMP: return days * MILLIS_PER_DAY + seconds * 1000 + p.nanos / 1000000;
        case DT_NANOTIMESTAMP: return days * NANOS_PER_DAY + seconds * NANOS_PER_SECOND + p.nanos;
        case DT_TIME: return seconds * 1000 + p.nanos / 1000000;
        case DT_NANOTIME: return seconds * NANOS_PER_SECOND + p.nanos;
        case DT_SECOND: return seconds;
        default: return p.hour * 60LL + p.minute;  // DT_MINUTE
    }
}

// temporalParse(X, format): each text read by the format letters; the type
// is the finest unit the letters name (DATE, MONTH, DATETIME, TIMESTAMP,
// NANOTIMESTAMP, MINUTE, SECOND, TIME, NANOTIME). A text that does not match
// or names no valid date gives null, as pandas' to_datetime(errors="coerce").
ConstantSP temporalParseBody(Heap*, std::vector<ConstantSP>& args) {
    requireText(args[0], "temporalParse");
    const std::vector<Token> tokens = tokenize(textScalar(args[1], "temporalParse", "format"), "temporalParse");
    const DATA_TYPE type = parsedType(tokens);
    auto read = [&](std::string_view s) -> long long {
        Parts p;
        if (s.empty() || !parseParts(s, tokens, p)) return NULL_LONG;
        return countOf(type, p);
    };
    if (args[0]->isScalar()) {
        ConstantSP out = Util::createNullConstant(type);
        std::string s = args[0]->getString();
        long long v = read(s);
        if (v != NULL_LONG) out->setLong(v);
        return out;
    }
    const INDEX n = args[0]->size();
    VectorSP out = Util::createVector(type, n);
    long long values[CHUNK];
    forEachBlock(args[0], [&](INDEX start, const std::string_view* views, int count) {
        for (int i = 0; i < count; ++i) values[i] = read(views[i]);
        out->setLong(start, count, values);
    });
    out->setNullFlag(true);
    return out;
}

// ---- integers from text and as hex --------------------------------------------------------

// The integer of a text in `radix` (2-36) as Python's int(text, radix) with
// surrounding white space allowed; false when it is not one or overflows.
bool readInteger(std::string_view s, int radix, long long& out) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.size() > 2 && s[0] == '0') {
        char p = static_cast<char>(s[1] | 0x20);
        if ((radix == 16 && p == 'x') || (radix == 8 && p == 'o') || (radix == 2 && p == 'b')) s.remove_prefix(2);
    }
    if (s.empty()) return false;
    unsigned long long v = 0;
    const unsigned long long limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
    // v * radix + digit stays within limit while v < cutoff, or v == cutoff
    // and digit <= last: one division per text instead of one per digit.
    const unsigned long long cutoff = limit / static_cast<unsigned long long>(radix);
    const unsigned long long last = limit % static_cast<unsigned long long>(radix);
    for (char c : s) {
        int digit = c >= '0' && c <= '9' ? c - '0' : (c | 0x20) >= 'a' && (c | 0x20) <= 'z' ? (c | 0x20) - 'a' + 10 : 99;
        if (c == '_') continue;
        if (digit >= radix) return false;
        if (v > cutoff || (v == cutoff && static_cast<unsigned long long>(digit) > last)) return false;
        v = v * static_cast<unsigned long long>(radix) + static_cast<unsigned long long>(digit);
    }
    out = negative ? static_cast<long long>(0 - v) : static_cast<long long>(v);
    return true;
}

int radixArgument(std::vector<ConstantSP>& args, size_t at, const char* function) {
    if (args.size() <= at || args[at]->isNothing()) return 10;
    long long radix = integerScalar(args[at], function, "radix");
    if (radix < 2 || radix > 36) throw RuntimeException(std::string(function) + ": the radix must be between 2 and 36.");
    return static_cast<int>(radix);
}

ConstantSP parseToType(const ConstantSP& x, DATA_TYPE type, int radix, const char* function) {
    long long lo = LLONG_MIN + 1, hi = LLONG_MAX;
    if (type == DT_INT) lo = INT_MIN + 1, hi = INT_MAX;
    else if (type == DT_SHORT) lo = SHRT_MIN + 1, hi = SHRT_MAX;
    else if (type == DT_CHAR) lo = SCHAR_MIN + 1, hi = SCHAR_MAX;
    auto value = [&](std::string_view s) {
        long long v;
        return readInteger(s, radix, v) && v >= lo && v <= hi ? v : NULL_LONG;
    };
    ConstantSP longs = mapToNumber<long long>(x, function, DT_LONG, value);
    if (type == DT_LONG) return longs;
    std::vector<ConstantSP> castArgs{longs, new Int(Util::encodeType(type, 0))};
    return OperatorImp::cast(nullptr, castArgs);
}

// parseInt(X, [radix=10]) as Python's int(x, radix) giving a LONG; null
// for a text that is not an integer.
ConstantSP parseIntBody(Heap*, std::vector<ConstantSP>& args) {
    return parseToType(args[0], DT_LONG, radixArgument(args, 1, "parseInt"), "parseInt");
}

// parseInteger(X, type, [radix=10]): parseInt into CHAR, SHORT, INT or LONG;
// null outside the type's range.
ConstantSP parseIntegerBody(Heap*, std::vector<ConstantSP>& args) {
    std::string name = Util::upper(textScalar(args[1], "parseInteger", "type"));
    DATA_TYPE type = Util::getDataType(name);
    if (type != DT_CHAR && type != DT_SHORT && type != DT_INT && type != DT_LONG) {
        throw RuntimeException("parseInteger: the type must be CHAR, SHORT, INT or LONG.");
    }
    return parseToType(args[0], type, radixArgument(args, 2, "parseInteger"), "parseInteger");
}

// hex(X): integers as the hex digits of their two's-complement bytes at the
// type's width (C's "%x"), texts as the hex of their bytes (Python's
// bytes.hex()), UUID, IPADDR and INT128 as their 32 digits.
ConstantSP hexBody(Heap*, std::vector<ConstantSP>& args) {
    const ConstantSP& x = args[0];
    if (x && x->getCategory() == LITERAL) {
        return mapToText(
            x, "hex",
            [](std::string_view s, std::string& out) {
                static constexpr char HEX[] = "0123456789abcdef";
                const size_t at = out.size();
                out.resize(at + 2 * s.size());  // one growth per text, not two per byte
                char* o = &out[at];
                for (unsigned char c : s) {
                    *o++ = HEX[c >> 4];
                    *o++ = HEX[c & 15];
                }
            },
            DT_STRING);
    }
    if (!x || !(x->isScalar() || x->isVector()) ||
        !(x->getCategory() == INTEGRAL || x->getCategory() == BINARY)) {
        throw RuntimeException("hex: the argument must be an integer, a text or a 16-byte value.");
    }
    if (x->getCategory() == BINARY) {
        std::vector<ConstantSP> castArgs{x, new Int(Util::encodeType(DT_STRING, 0))};
        ConstantSP text = OperatorImp::cast(nullptr, castArgs);
        return mapToText(text, "hex", [](std::string_view s, std::string& out) {
            for (char c : s) if (c != '-' && c != '.' && c != ':') out.push_back(c);
        });
    }
    const int width = x->getType() == DT_CHAR ? 1 : x->getType() == DT_SHORT ? 2 : x->getType() == DT_INT ? 4 : 8;
    auto write = [&](long long v, std::string& out) {
        char buf[24];
        unsigned long long u = static_cast<unsigned long long>(v);
        if (width < 8) u &= (1ULL << (8 * width)) - 1;
        int n = std::snprintf(buf, sizeof buf, "%llx", u);
        out.append(buf, static_cast<size_t>(n));
    };
    if (x->isScalar()) {
        std::string out;
        if (!x->isNull()) write(x->getLong(), out);
        return new String(std::move(out));
    }
    const INDEX n = x->size();
    VectorSP result = Util::createVector(DT_STRING, 0, n);
    TextBlockWriter writer;
    long long raw[CHUNK];
    const BlockChecks checks;
    for (INDEX start = 0; start < n; start += CHUNK) {
        checks.check();
        const int count = static_cast<int>(std::min<INDEX>(CHUNK, n - start));
        static_cast<const Vector*>(x.get())->getLong(start, count, raw);
        for (int i = 0; i < count; ++i) {
            if (raw[i] != NULL_LONG) write(raw[i], writer.buffer());
            writer.endElement();
        }
        writer.flush(*result);
    }
    return result;
}

const bool registeredStringsFormat = [] {
    const BuiltinEntry entries[] = {
        {"temporalFormat", &temporalFormatBody, 2, 2},  // as Python `strftime`, with the engine's letters
        {"temporalParse", &temporalParseBody, 2, 2},    // as pandas `to_datetime(format=..., errors="coerce")`
        {"parseInt", &parseIntBody, 1, 2},              // as Python `int(x, radix)`
        {"parseInteger", &parseIntegerBody, 2, 3},      // as Python `int(x, radix)` into a given integer type
        {"hex", &hexBody, 1, 1},                        // as C `"%x"` and Python `bytes.hex()`
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace text
}  // namespace lib
}  // namespace krv
