// The fields of CSV records and the kinds of value their texts read as:
// the tokenizer and the number parsers the CSV reader runs on every field.
#pragma once

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "krv/temporal.h"
#include "krv/type_traits.h"
#include "krv/types.h"
#include "krv/util.h"

namespace krv {
namespace files {
namespace csv {

struct Field {
    const char* p;
    size_t n;
    bool raw;  // quoted with escapes or text after the closing quote: needs unquoting
};

// The fields of one record, in a buffer kept from record to record.
class Fields {
public:
    size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    const Field& operator[](size_t i) const { return buf_[i]; }
    const Field* begin() const { return buf_.data(); }
    const Field* end() const { return buf_.data() + n_; }
    void clear() { n_ = 0; }
    void push(const char* p, size_t n, bool raw) {
        if (n_ == buf_.size()) buf_.resize(buf_.empty() ? 16 : buf_.size() * 2);
        buf_[n_++] = Field{p, n, raw};
    }

private:
    std::vector<Field> buf_;
    size_t n_ = 0;
};

inline const char* lineEnd(const char* p, const char* end) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    return nl ? nl : end;
}

// Reads one record from p; its fields go to `out`. Returns the position past
// its line break (or `end`). Sets `open` for a quoted field missing its
// closing quote.
inline const char* parseRecord(const char* p, const char* end, char delim, Fields& out, bool& open) {
    out.clear();
    const char* nl = lineEnd(p, end);
    for (;;) {
        const char* start = p;
        const char* contentEnd = nullptr;  // the closing quote of a clean quoted field
        bool raw = false;
        if (p < end && *p == '"') {
            ++p;
            for (;;) {
                const char* q = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)));
                if (!q) {
                    open = true;
                    out.push(start, static_cast<size_t>(end - start), true);
                    return end;
                }
                if (q + 1 < end && q[1] == '"') {
                    raw = true;
                    p = q + 2;
                    continue;
                }
                contentEnd = q;
                p = q + 1;
                break;
            }
            if (p > nl) nl = lineEnd(p, end);
        }
        const char* r = static_cast<const char*>(std::memchr(p, delim, static_cast<size_t>(nl - p)));
        if (!r) r = nl;
        const char* stop = r;
        if ((r == end || *r == '\n') && stop > p && stop[-1] == '\r') --stop;
        if (contentEnd && stop == p && !raw) {
            out.push(start + 1, static_cast<size_t>(contentEnd - start - 1), false);
        } else if (contentEnd) {
            out.push(start, static_cast<size_t>(stop - start), true);
        } else {
            out.push(start, static_cast<size_t>(stop - start), false);
        }
        if (r == end) return end;
        if (*r == '\n') return r + 1;
        p = r + 1;
    }
}

// The text of a raw field: quotes removed, doubled quotes made single.
inline void unquote(const Field& f, std::string& out) {
    out.clear();
    bool inside = false;
    for (size_t i = 0; i < f.n; ++i) {
        char c = f.p[i];
        if (c == '"') {
            if (inside && i + 1 < f.n && f.p[i + 1] == '"') {
                out.push_back('"');
                ++i;
            } else {
                inside = !inside;
            }
        } else {
            out.push_back(c);
        }
    }
}

inline size_t countQuotes(const char* p, const char* end) {
    size_t n = 0;
    while (p < end) {
        const char* q = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)));
        if (!q) break;
        ++n;
        p = q + 1;
    }
    return n;
}

inline bool blankRecord(const Fields& fields) { return fields.size() == 1 && fields[0].n == 0 && !fields[0].raw; }

// ---- types ----

enum Kind { K_BOOL, K_INT, K_LONG, K_DOUBLE, K_DATE, K_MONTH, K_MINUTE, K_SECOND, K_TIME, K_NANOTIME,
            K_DATETIME, K_TIMESTAMP, K_NANOTIMESTAMP, K_STRING, K_COUNT };
inline constexpr DATA_TYPE KIND_TYPES[K_COUNT] = {DT_BOOL,   DT_INT,      DT_LONG,     DT_DOUBLE,       DT_DATE,
                                       DT_MONTH,  DT_MINUTE,   DT_SECOND,   DT_TIME,         DT_NANOTIME,
                                       DT_DATETIME, DT_TIMESTAMP, DT_NANOTIMESTAMP, DT_STRING};
constexpr unsigned ALL = (1u << K_COUNT) - 1;
constexpr unsigned bit(Kind k) { return 1u << k; }

// A whole field of decimal digits, with an optional sign.
inline bool parseLong(const char* s, size_t n, long long& v) {
    if (n > 0 && *s == '+') ++s, --n;
    if (n == 0) return false;
    const bool negative = *s == '-';
    size_t i = negative ? 1 : 0;
    if (i == n) return false;
    if (n - i <= 18) {  // no overflow in 18 digits
        unsigned long long u = 0;
        for (; i < n; ++i) {
            const unsigned d = static_cast<unsigned char>(s[i]) - static_cast<unsigned>('0');
            if (d > 9) return false;
            u = u * 10 + d;
        }
        v = negative ? -static_cast<long long>(u) : static_cast<long long>(u);
        return true;
    }
    for (size_t k = i; k < n; ++k)
        if (static_cast<unsigned char>(s[k]) - static_cast<unsigned>('0') > 9) return false;
    auto r = std::from_chars(s, s + n, v);  // 19 digits and more: it finds an overflow
    return r.ec == std::errc() && r.ptr == s + n;
}

inline bool parseDouble(const char* s, size_t n, double& v) {
    if (n > 0 && *s == '+') ++s, --n;
    if (n == 0) return false;
    // [-]digits[.digits] of at most 15 digits: the digits as an integer are
    // exact in a double, and so is a power of ten up to 1e22, so one
    // division gives the correctly rounded value.
    static constexpr double POWERS[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    const bool negative = *s == '-';
    size_t i = negative ? 1 : 0;
    unsigned long long m = 0;
    size_t digits = 0, point = 0;
    bool plain = i < n;
    for (; i < n && plain; ++i) {
        const unsigned d = static_cast<unsigned char>(s[i]) - static_cast<unsigned>('0');
        if (d <= 9) {
            m = m * 10 + d;
            ++digits;
        } else if (s[i] == '.' && point == 0 && digits > 0 && i + 1 < n) {
            point = digits;
        } else {
            plain = false;
        }
    }
    if (plain && digits <= 15) {
        const double x = static_cast<double>(m) / POWERS[point == 0 ? 0 : digits - point];
        v = negative ? -x : x;
        return true;
    }
    auto r = std::from_chars(s, s + n, v);
    return r.ec == std::errc() && r.ptr == s + n;
}

inline bool equalsNoCase(const char* s, size_t n, const char* word) {
    size_t m = std::strlen(word);
    if (n != m) return false;
    for (size_t i = 0; i < n; ++i)
        if ((s[i] | 0x20) != word[i]) return false;
    return true;
}

inline bool parsesTo(DATA_TYPE type, const char* s, size_t n) {
    long long count;
    return parseTemporal(type, s, n, count) && count != (type == DT_TIMESTAMP || type == DT_NANOTIME ||
                                                         type == DT_NANOTIMESTAMP ? NULL_LONG : NULL_INT);
}

// Digits after the last '.' of s[from, n).
inline int fractionDigits(const char* s, size_t from, size_t n) {
    for (size_t i = n; i > from; --i)
        if (s[i - 1] == '.') return static_cast<int>(n - i);
    return 0;
}

// The kinds a non-empty field's text can be read as.
inline unsigned classify(const char* s, size_t n) {
    long long l;
    if (parseLong(s, n, l)) {
        if (l > INT_MIN && l <= INT_MAX) return bit(K_INT) | bit(K_LONG) | bit(K_DOUBLE) | bit(K_STRING);
        if (l != LLONG_MIN) return bit(K_LONG) | bit(K_DOUBLE) | bit(K_STRING);
        return bit(K_DOUBLE) | bit(K_STRING);
    }
    double d;
    if (parseDouble(s, n, d)) return bit(K_DOUBLE) | bit(K_STRING);
    if (equalsNoCase(s, n, "true") || equalsNoCase(s, n, "false")) return bit(K_BOOL) | bit(K_STRING);
    if (n < 4 || s[0] < '0' || s[0] > '9' || n > 40) return bit(K_STRING);
    if (n >= 8 && (s[4] == '.' || s[4] == '-' || s[4] == '/')) {
        if (n == 8 && s[7] == 'M') return parsesTo(DT_MONTH, s, n) ? bit(K_MONTH) | bit(K_STRING) : bit(K_STRING);
        size_t sep = 0;
        for (size_t i = 5; i < n; ++i)
            if (s[i] == 'T' || s[i] == ' ') {
                sep = i;
                break;
            }
        if (sep == 0)
            return parsesTo(DT_DATE, s, n) ? bit(K_DATE) | bit(K_DATETIME) | bit(K_TIMESTAMP) | bit(K_NANOTIMESTAMP) |
                                                 bit(K_STRING)
                                           : bit(K_STRING);
        int f = fractionDigits(s, sep, n);
        if (f == 0 && parsesTo(DT_DATETIME, s, n))
            return bit(K_DATETIME) | bit(K_TIMESTAMP) | bit(K_NANOTIMESTAMP) | bit(K_STRING);
        if (f > 0 && f <= 3 && parsesTo(DT_TIMESTAMP, s, n))
            return bit(K_TIMESTAMP) | bit(K_NANOTIMESTAMP) | bit(K_STRING);
        if (f > 3 && f <= 9 && parsesTo(DT_NANOTIMESTAMP, s, n)) return bit(K_NANOTIMESTAMP) | bit(K_STRING);
        return bit(K_STRING);
    }
    if (s[1] == ':' || s[2] == ':') {
        if (s[n - 1] == 'm') return parsesTo(DT_MINUTE, s, n) ? bit(K_MINUTE) | bit(K_STRING) : bit(K_STRING);
        int colons = static_cast<int>(std::count(s, s + n, ':'));
        if (colons == 1) return parsesTo(DT_MINUTE, s, n) ? bit(K_MINUTE) | bit(K_STRING) : bit(K_STRING);
        int f = fractionDigits(s, 0, n);
        if (colons == 2 && f == 0 && parsesTo(DT_SECOND, s, n))
            return bit(K_SECOND) | bit(K_TIME) | bit(K_NANOTIME) | bit(K_STRING);
        if (colons == 2 && f > 0 && f <= 3 && parsesTo(DT_TIME, s, n)) return bit(K_TIME) | bit(K_NANOTIME) | bit(K_STRING);
        if (colons == 2 && f > 3 && f <= 9 && parsesTo(DT_NANOTIME, s, n)) return bit(K_NANOTIME) | bit(K_STRING);
    }
    return bit(K_STRING);
}

inline DATA_TYPE typeOfMask(unsigned mask, bool seen) {
    if (!seen) return DT_STRING;
    for (int k = 0; k < K_COUNT; ++k)
        if (mask & (1u << k)) return KIND_TYPES[k];
    return DT_STRING;
}

// A date and time of day in the layout nearly every writer of CSV uses:
// yyyy-mm-dd, then nothing or 'T' or a space and hh:mm:ss, then nothing or
// '.' and 1 to 9 digits ('-', '.' or '/' between the date's parts). Read
// without a scan; the parts are not checked against the calendar.
struct DateTimeParts {
    int y, mo, d, h, mi, s;
    long long nanos;  // the fraction of the second
    int fracDigits;
    bool clock;
};

inline bool readDateTimeLayout(const char* s, size_t n, DateTimeParts& t) {
    auto digit = [s](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(s[i])) - static_cast<unsigned>('0'); };
    auto two = [&](size_t i, int& v) {
        const unsigned a = digit(i), b = digit(i + 1);
        v = static_cast<int>(a * 10 + b);
        return a <= 9 && b <= 9;
    };
    if (n != 10 && (n < 19 || n == 20 || n > 29)) return false;
    int century, year;
    const char sep = s[4];
    if ((sep != '-' && sep != '.' && sep != '/') || s[7] != sep) return false;
    if (!two(0, century) || !two(2, year) || !two(5, t.mo) || !two(8, t.d)) return false;
    t.y = century * 100 + year;
    t.h = t.mi = t.s = 0;
    t.nanos = 0;
    t.fracDigits = 0;
    t.clock = n > 10;
    if (n == 10) return true;
    if ((s[10] != 'T' && s[10] != ' ') || s[13] != ':' || s[16] != ':') return false;
    if (!two(11, t.h) || !two(14, t.mi) || !two(17, t.s)) return false;
    if (n == 19) return true;
    if (s[19] != '.') return false;
    long long f = 0;
    for (size_t i = 20; i < n; ++i) {
        const unsigned d = digit(i);
        if (d > 9) return false;
        f = f * 10 + d;
    }
    t.fracDigits = static_cast<int>(n - 20);
    for (int k = t.fracDigits; k < 9; ++k) f *= 10;
    t.nanos = f;
    return true;
}

inline bool isTextType(DATA_TYPE t) { return t == DT_STRING || t == DT_SYMBOL; }

}  // namespace csv
}  // namespace files
}  // namespace krv
