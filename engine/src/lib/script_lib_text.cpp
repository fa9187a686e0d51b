// Built-ins over text (lengths, case, splitting, substrings, patterns,
// trimming, replacing) and over temporal values (conversions, calendar
// parts, adding units, the clock). Text functions take a STRING or SYMBOL
// scalar or vector and answer element by element.
#include <algorithm>
#include <functional>
#include <type_traits>

#include "krv/expression.h"
#include "krv/operator_imp.h"
#include "krv/temporal.h"
#include "krv/type_traits.h"
#include "core/int_math.h"
#include "runtime/builtin_table.h"
#include "lib/script_lib.h"
#include "lib/script_lib_calendar.h"
#include "lib/script_lib_strings.h"
#include "lib/script_lib_strings_utf8.h"

namespace krv {
namespace lib {
namespace {

// ---- text -------------------------------------------------------------------------------

void requireText(const ConstantSP& v, const char* function) {
    if (!v || v->getCategory() != LITERAL || !(v->isScalar() || v->isVector())) {
        throw RuntimeException(std::string(function) + ": the argument must be a string or a vector of strings.");
    }
}

// Applies `f` to each text, read CHUNK at a time as views into the vector's
// own storage: for a text result f(view, out) appends the element to one
// buffer reused by every block, for a BOOL or INT result f(view) returns it;
// no element costs an allocation. The result has the input's form and `type`.
template <class Result, class F>
ConstantSP mapTexts(const ConstantSP& v, const char* function, DATA_TYPE type, F f) {
    requireText(v, function);
    if (v->isScalar()) {
        const std::string text = v->getString();
        if constexpr (std::is_same<Result, std::string>::value) {
            std::string r;
            f(std::string_view(text), r);
            return new String(type == DT_SYMBOL ? DT_SYMBOL : DT_STRING, std::move(r));
        } else if constexpr (std::is_same<Result, bool>::value) {
            return new Bool(f(std::string_view(text)) ? 1 : 0);
        } else {
            return new Int(f(std::string_view(text)));
        }
    }
    const INDEX n = v->size();
    if constexpr (std::is_same<Result, std::string>::value) {
        VectorSP out = Util::createVector(type, 0, n);
        text::TextBlockWriter writer;
        text::forEachBlock(v, [&](INDEX, const std::string_view* views, int count) {
            for (int i = 0; i < count; ++i) {
                f(views[i], writer.buffer());
                writer.endElement();
            }
            writer.flush(*out);
        });
        return out;
    } else {
        constexpr bool isBool = std::is_same<Result, bool>::value;
        using Cell = typename std::conditional<isBool, char, int>::type;
        VectorSP out = Util::createVector(isBool ? DT_BOOL : DT_INT, n);
        Cell* o = static_cast<Cell*>(out->getDataArray());
        text::forEachBlock(v, [&](INDEX start, const std::string_view* views, int count) {
            for (int i = 0; i < count; ++i) o[start + i] = static_cast<Cell>(isBool ? (f(views[i]) ? 1 : 0) : f(views[i]));
        });
        return out;
    }
}

std::string textArgument(const ConstantSP& v, const char* function, const char* what) {
    if (!v || !v->isScalar() || v->getCategory() != LITERAL) {
        throw RuntimeException(std::string(function) + ": the " + what + " must be a string.");
    }
    return v->getString();
}

// A position, length or count: the whole LONG range, never cut to 32 bits.
long long lengthArgument(const ConstantSP& v, const char* function, const char* what) {
    if (!v || !v->isScalar() || v->getCategory() != INTEGRAL || v->isNull()) {
        throw RuntimeException(std::string(function) + ": the " + what + " must be an integer.");
    }
    return v->getLong();
}

// Lengths and positions count characters (text::utf8): code points, and
// each byte outside a well-formed UTF-8 sequence as one.
ConstantSP strlenBody(Heap*, std::vector<ConstantSP>& args) {
    return mapTexts<int>(args[0], "strlen", DT_INT, [](std::string_view s) { return static_cast<int>(text::utf8::count(s)); });
}
ConstantSP upperBody(Heap*, std::vector<ConstantSP>& args) {
    return mapTexts<std::string>(args[0], "upper", args[0]->getType(), text::utf8::upper);
}
ConstantSP lowerBody(Heap*, std::vector<ConstantSP>& args) {
    return mapTexts<std::string>(args[0], "lower", args[0]->getType(), text::utf8::lower);
}
ConstantSP trimBody(Heap*, std::vector<ConstantSP>& args) {
    return mapTexts<std::string>(args[0], "trim", args[0]->getType(), [](std::string_view s, std::string& out) {
        const char* spaces = " \t\r\n\f\v";
        const size_t first = s.find_first_not_of(spaces);
        if (first != std::string_view::npos) out.append(s.substr(first, s.find_last_not_of(spaces) - first + 1));
    });
}

// split(X, [delimiter]): the parts of a text cut at each delimiter (a
// STRING vector; without a delimiter, the whole text), and for a vector of
// texts a tuple of such vectors, one per text. As Python's str.split with
// a delimiter, the empty text is one (empty) part.
VectorSP splitText(const std::string& text, const std::string* delimiter, const BlockChecks& checks) {
    std::vector<std::string> parts;
    if (!delimiter) parts.push_back(text);
    if (delimiter) {
        const text::utf8::Needle needle(*delimiter);
        size_t start = 0;
        while (true) {
            if (parts.size() % INTERRUPT_BLOCK == 0) checks.check();
            size_t at = needle.find(text, start);
            if (at == std::string::npos) {
                parts.push_back(text.substr(start));
                break;
            }
            parts.push_back(text.substr(start, at - start));
            start = at + delimiter->size();
        }
    }
    VectorSP out = Util::createVector(DT_STRING, 0, static_cast<INDEX>(parts.size()));
    if (!parts.empty()) out->appendString(parts.data(), static_cast<int>(parts.size()));
    return out;
}

ConstantSP splitBody(Heap*, std::vector<ConstantSP>& args) {
    const bool delimited = args.size() > 1 && !args[1]->isNothing();
    const std::string delimiter = delimited ? textArgument(args[1], "split", "delimiter") : std::string();
    if (delimited && delimiter.empty()) throw RuntimeException("split: the delimiter must not be empty.");
    const std::string* by = delimited ? &delimiter : nullptr;
    const BlockChecks checks;
    const ConstantSP& x = args[0];
    if (x && x->isVector() && x->getCategory() == LITERAL) {
        const INDEX n = x->size();
        VectorSP out = Util::createVector(DT_ANY, n);
        for (INDEX i = 0; i < n; ++i) {
            if (i % 4096 == 0) checks.check();
            out->set(i, splitText(x->getString(i), by, checks));
        }
        return out;
    }
    if (!x || !x->isScalar() || x->getCategory() != LITERAL)
        throw RuntimeException("split: the text must be a string or a vector of strings.");
    return splitText(x->getString(), by, checks);
}

// A count of characters (never negative here) as a size.
size_t characterCount(long long n) { return static_cast<size_t>(n); }

// substr(text, start, length = to the end) in characters; start counts from 0.
ConstantSP substrBody(Heap*, std::vector<ConstantSP>& args) {
    long long start = lengthArgument(args[1], "substr", "start");
    bool toEnd = args.size() < 3 || args[2]->isNothing();
    long long length = toEnd ? 0 : lengthArgument(args[2], "substr", "length");
    if (start < 0 || length < 0) throw RuntimeException("substr: the start and length must not be negative.");
    const size_t from = characterCount(start), count = characterCount(length);
    return mapTexts<std::string>(args[0], "substr", args[0]->getType(), [=](std::string_view s, std::string& out) {
        const size_t begin = text::utf8::offset(s, from);
        if (begin >= s.size()) return;
        const std::string_view rest = s.substr(begin);
        out.append(toEnd ? rest : rest.substr(0, text::utf8::offset(rest, count)));
    });
}

// A count of characters that must not be negative (as substr's start and length).
size_t countArgument(const ConstantSP& v, const char* function) {
    const long long n = lengthArgument(v, function, "length");
    if (n < 0) throw RuntimeException(std::string(function) + ": the length must not be negative.");
    return characterCount(n);
}

// left(text, n): the first n characters.
ConstantSP leftBody(Heap*, std::vector<ConstantSP>& args) {
    const size_t n = countArgument(args[1], "left");
    return mapTexts<std::string>(args[0], "left", args[0]->getType(), [=](std::string_view s, std::string& out) {
        out.append(s.substr(0, text::utf8::offset(s, n)));
    });
}

// right(text, n): the last n characters.
ConstantSP rightBody(Heap*, std::vector<ConstantSP>& args) {
    const size_t n = countArgument(args[1], "right");
    return mapTexts<std::string>(args[0], "right", args[0]->getType(), [=](std::string_view s, std::string& out) {
        if (n >= s.size()) {
            out.append(s);  // never more characters than bytes
            return;
        }
        const size_t total = text::utf8::count(s);
        out.append(s.substr(total <= n ? 0 : text::utf8::offset(s, total - n)));
    });
}

// like(text, pattern) as SQL LIKE: '%' any run of characters, '_' one character.
ConstantSP likeBody(Heap*, std::vector<ConstantSP>& args) {
    const text::utf8::LikePattern pattern(textArgument(args[1], "like", "pattern"), false);
    return mapTexts<bool>(args[0], "like", DT_BOOL, [&](std::string_view s) { return pattern.matches(s); });
}
ConstantSP startsWithBody(Heap*, std::vector<ConstantSP>& args) {
    const text::utf8::Needle prefix(textArgument(args[1], "startsWith", "prefix"));
    return mapTexts<bool>(args[0], "startsWith", DT_BOOL, [&](std::string_view s) { return prefix.matchesAt(s, 0); });
}
ConstantSP endsWithBody(Heap*, std::vector<ConstantSP>& args) {
    const text::utf8::Needle suffix(textArgument(args[1], "endsWith", "suffix"));
    return mapTexts<bool>(args[0], "endsWith", DT_BOOL, [&](std::string_view s) {
        return s.size() >= suffix.size() && suffix.matchesAt(s, s.size() - suffix.size());
    });
}

ConstantSP strReplaceBody(Heap*, std::vector<ConstantSP>& args) {
    const text::utf8::Needle pattern(textArgument(args[1], "strReplace", "pattern"));
    std::string replacement = textArgument(args[2], "strReplace", "replacement");
    if (pattern.empty()) throw RuntimeException("strReplace: the pattern must not be empty.");
    return mapTexts<std::string>(args[0], "strReplace", args[0]->getType(), [&](std::string_view s, std::string& out) {
        size_t start = 0;
        while (true) {
            size_t at = pattern.find(s, start);
            if (at == std::string_view::npos) break;
            out.append(s.substr(start, at - start));
            out += replacement;
            start = at + pattern.size();
        }
        out.append(s.substr(start));
    });
}

// concat(a, b): texts joined element by element, read a block at a time as
// views and written through one buffer (text::TextBlockWriter, which stops
// an interrupted run between blocks).
ConstantSP concatBody(Heap*, std::vector<ConstantSP>& args) {
    requireText(args[0], "concat");
    requireText(args[1], "concat");
    const ConstantSP& a = args[0];
    const ConstantSP& b = args[1];
    if (a->isScalar() && b->isScalar()) return new String(a->getString() + b->getString());
    if (!a->isScalar() && !b->isScalar() && a->size() != b->size()) {
        throw RuntimeException("concat: the arguments have different sizes.");
    }
    // A scalar goes with every element of the other side (none for an empty vector).
    const INDEX n = a->isScalar() ? b->size() : a->size();
    const std::string left = a->isScalar() ? a->getString() : std::string();
    const std::string right = b->isScalar() ? b->getString() : std::string();
    std::string_view leftViews[CHUNK], rightViews[CHUNK];
    auto read = [](const ConstantSP& v, INDEX start, int count, std::string_view* views) {
        if (!static_cast<const Vector&>(*v).getStringView(start, count, views))
            throw RuntimeException("concat: the text vector cannot be read.");
    };
    VectorSP v = Util::createVector(DT_STRING, 0, n);
    text::TextBlockWriter writer;
    for (INDEX start = 0; start < n; start += CHUNK) {
        const int count = static_cast<int>(std::min<INDEX>(CHUNK, n - start));
        if (!a->isScalar()) read(a, start, count, leftViews);
        if (!b->isScalar()) read(b, start, count, rightViews);
        for (int i = 0; i < count; ++i) {
            writer.buffer().append(a->isScalar() ? std::string_view(left) : leftViews[i]);
            writer.buffer().append(b->isScalar() ? std::string_view(right) : rightViews[i]);
            writer.endElement();
        }
        writer.flush(*v);
    }
    return v;
}

// ---- temporal ---------------------------------------------------------------------------

ConstantSP castTemporal(Heap* heap, const ConstantSP& v, DATA_TYPE type) {
    std::vector<ConstantSP> a{v, new Int(Util::encodeType(type, 0))};
    return OperatorImp::cast(heap, a);
}

void requireTemporal(const ConstantSP& v, const char* function) {
    if (!v || v->getCategory() != TEMPORAL || !(v->isScalar() || v->isVector())) {
        throw RuntimeException(std::string(function) + ": the argument must be a temporal scalar or vector.");
    }
}

// Applies `f` to each raw value (nulls stay null); the result has `type`.
template <class F>
ConstantSP mapRaw(const ConstantSP& v, DATA_TYPE type, F f) {
    if (v->isScalar()) {
        ConstantSP out = Util::createNullConstant(type);
        if (!v->isNull()) out->setLong(f(v->getLong()));
        return out;
    }
    INDEX n = v->size();
    std::vector<long long> values(n);
    if (n > 0) static_cast<const Vector*>(v.get())->getLong(0, n, values.data());
    for (long long& x : values) {
        if (x != NULL_LONG) x = f(x);
    }
    VectorSP out = Util::createVector(type, n);
    if (n > 0) out->setLong(0, n, values.data());
    out->setNullFlag(true);
    return out;
}

// Milliseconds since midnight of a time-of-day or date-time raw value.
long long millisOfDay(DATA_TYPE type, long long raw) {
    switch (type) {
        case DT_TIME: return raw;
        case DT_SECOND: return raw * 1000;
        case DT_MINUTE: return raw * 60000;
        case DT_DATETIME: return floorMod(raw, 86400) * 1000;
        case DT_DATEHOUR: return floorMod(raw, 24) * 3600000;
        case DT_TIMESTAMP: return floorMod(raw, MILLIS_PER_DAY);
        case DT_NANOTIME: return raw / 1000000;
        case DT_NANOTIMESTAMP: return floorMod(raw, NANOS_PER_DAY) / 1000000;
        default: throw RuntimeException("The value has no time of day.");
    }
}

ConstantSP timePart(const ConstantSP& v, const char* function, DATA_TYPE type, long long unitMillis, long long modulo) {
    requireTemporal(v, function);
    DATA_TYPE source = v->getType();
    if (source == DT_DATE || source == DT_MONTH) {
        throw RuntimeException(std::string(function) + ": the argument must hold a time of day.");
    }
    return mapRaw(v, type, [=](long long raw) {
        long long units = millisOfDay(source, raw) / unitMillis;
        return modulo > 0 ? units % modulo : units;
    });
}

ConstantSP hourBody(Heap*, std::vector<ConstantSP>& args) { return timePart(args[0], "hour", DT_INT, 3600000, 24); }
ConstantSP minuteBody(Heap*, std::vector<ConstantSP>& args) { return timePart(args[0], "minute", DT_MINUTE, 60000, 0); }
ConstantSP secondBody(Heap*, std::vector<ConstantSP>& args) { return timePart(args[0], "second", DT_SECOND, 1000, 0); }

ConstantSP datesOf(Heap* heap, const ConstantSP& v, const char* function) {
    requireTemporal(v, function);
    return v->getType() == DT_DATE ? v : castTemporal(heap, v, DT_DATE);
}

ConstantSP yearBody(Heap* heap, std::vector<ConstantSP>& args) {
    if (args[0] && args[0]->getType() == DT_MONTH) {
        return mapRaw(args[0], DT_INT, [](long long m) { return floorDiv(m, 12); });
    }
    return mapRaw(datesOf(heap, args[0], "year"), DT_INT, [](long long d) {
        int y, m, day;
        Util::parseDate(static_cast<int>(d), y, m, day);
        return static_cast<long long>(y);
    });
}

ConstantSP monthBody(Heap* heap, std::vector<ConstantSP>& args) {
    if (args[0] && args[0]->getType() == DT_MONTH) return args[0];
    return mapRaw(datesOf(heap, args[0], "month"), DT_MONTH, [](long long d) {
        int y, m, day;
        Util::parseDate(static_cast<int>(d), y, m, day);
        return static_cast<long long>(y) * 12 + m - 1;
    });
}

// Monday is 0.
ConstantSP dayOfWeekBody(Heap* heap, std::vector<ConstantSP>& args) {
    return mapRaw(datesOf(heap, args[0], "dayOfWeek"), DT_INT, [](long long d) { return floorMod(d + 3, 7); });
}

template <DATA_TYPE T>
ConstantSP temporalCast(Heap* heap, std::vector<ConstantSP>& args) {
    return castTemporal(heap, args[0], T);
}

ConstantSP dateBody(Heap* heap, std::vector<ConstantSP>& args) { return castTemporal(heap, args[0], DT_DATE); }

// The raw units per day of each type counting from the epoch (0 when it has no date part).
long long unitsPerDay(DATA_TYPE type) {
    return temporalEpoch(type) == TemporalEpoch::SINCE_EPOCH ? NANOS_PER_DAY / nanosPerUnit(type) : 0;
}

// Raw units of one `unit` in a value of `type`, or 0 when they do not divide evenly.
long long unitsOf(DATA_TYPE type, const std::string& unit) {
    long long nanos;
    if (unit == "ns") nanos = 1;
    else if (unit == "us") nanos = 1000;
    else if (unit == "ms") nanos = 1000000;
    else if (unit == "s") nanos = NANOS_PER_SECOND;
    else if (unit == "m") nanos = NANOS_PER_MINUTE;
    else if (unit == "H") nanos = NANOS_PER_HOUR;
    else if (unit == "d") nanos = NANOS_PER_DAY;
    else if (unit == "w") nanos = 7 * NANOS_PER_DAY;
    else throw RuntimeException("temporalAdd: unknown unit \"" + unit + "\".");
    const long long rawNanos = nanosPerUnit(type);
    if (rawNanos == 0 || nanos % rawNanos != 0) return 0;
    return nanos / rawNanos;
}

// raw + count * step in 128 bits; a result outside the range of `type` (its
// storage, one day for a time of day) is refused rather than wrapped.
long long checkedMove(DATA_TYPE type, long long raw, long long count, long long step) {
    const int128 moved = static_cast<int128>(raw) + static_cast<int128>(count) * step;
    if (!fitsShift(moved, type)) throw RuntimeException("temporalAdd: the result is out of the range of " + Util::getDataTypeString(type) + ".");
    return static_cast<long long>(moved);
}

// temporalAdd(x, n, unit): x moved by n units ("ns", "us", "ms", "s", "m",
// "H", "d", "w", "M", "y", "B" business days); months and years keep the
// day within the month.
ConstantSP temporalAddBody(Heap*, std::vector<ConstantSP>& args) {
    const ConstantSP& x = args[0];
    requireTemporal(x, "temporalAdd");
    long long n = lengthArgument(args[1], "temporalAdd", "count");
    std::string unit = textArgument(args[2], "temporalAdd", "unit");
    DATA_TYPE type = x->getType();
    if (unit == "M" || unit == "y") {
        // A count of years whose months overflow moves past any date anyway.
        long long months = unit == "y" ? static_cast<long long>(checkedMove(DT_LONG, 0, n, 12)) : n;
        if (type == DT_MONTH) return mapRaw(x, type, [=](long long m) { return checkedMove(type, m, months, 1); });
        long long perDay = unitsPerDay(type);
        if (perDay == 0) throw RuntimeException("temporalAdd: months and years need a value with a date.");
        return mapRaw(x, type, [=](long long raw) {
            long long day = floorDiv(raw, perDay), rest = floorMod(raw, perDay);
            int y, m, d;
            Util::parseDate(static_cast<int>(day), y, m, d);
            long long total = static_cast<long long>(y) * 12 + (m - 1) + months;
            int ny = static_cast<int>(floorDiv(total, 12)), nm = static_cast<int>(floorMod(total, 12)) + 1;
            static const int monthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
            int last = monthDays[nm - 1] + (nm == 2 && Util::isLeapYear(ny) ? 1 : 0);
            return checkedMove(type, rest, Util::countDays(ny, nm, std::min(d, last)), perDay);
        });
    }
    if (unit == "B") return calendar::addBusinessDays(x, n);
    long long step = unitsOf(type, unit);
    if (step == 0) {
        throw RuntimeException("temporalAdd: a " + Util::getDataTypeString(type) + " value cannot move by \"" + unit +
                               "\".");
    }
    return mapRaw(x, type, [=](long long raw) { return checkedMove(type, raw, n, step); });
}

ConstantSP nowBody(Heap*, std::vector<ConstantSP>&) {
    return new Timestamp(Util::toLocalTimestamp(Util::getEpochTime()));
}

ConstantSP todayBody(Heap*, std::vector<ConstantSP>&) {
    return new Date(static_cast<int>(floorDiv(Util::toLocalTimestamp(Util::getEpochTime()), MILLIS_PER_DAY)));
}

const bool registeredText = [] {
    const BuiltinEntry entries[] = {
        {"strlen", &strlenBody, 1, 1},
        {"upper", &upperBody, 1, 1},
        {"lower", &lowerBody, 1, 1},
        {"trim", &trimBody, 1, 1},
        {"split", &splitBody, 1, 2},
        {"substr", &substrBody, 2, 3},
        {"left", &leftBody, 2, 2},
        {"right", &rightBody, 2, 2},
        {"like", &likeBody, 2, 2},
        {"startsWith", &startsWithBody, 2, 2},
        {"endsWith", &endsWithBody, 2, 2},
        {"strReplace", &strReplaceBody, 3, 3},
        {"concat", &concatBody, 2, 2},
        {"date", &dateBody, 1, 1},
        {"month", &monthBody, 1, 1},
        {"year", &yearBody, 1, 1},
        {"hour", &hourBody, 1, 1},
        {"minute", &minuteBody, 1, 1},
        {"second", &secondBody, 1, 1},
        {"dayOfWeek", &dayOfWeekBody, 1, 1},
        {"timestamp", &temporalCast<DT_TIMESTAMP>, 1, 1},
        {"nanotimestamp", &temporalCast<DT_NANOTIMESTAMP>, 1, 1},
        {"datetime", &temporalCast<DT_DATETIME>, 1, 1},
        {"datehour", &temporalCast<DT_DATEHOUR>, 1, 1},
        {"time", &temporalCast<DT_TIME>, 1, 1},
        {"nanotime", &temporalCast<DT_NANOTIME>, 1, 1},
        {"temporalAdd", &temporalAddBody, 3, 3},
        {"now", &nowBody, 0, 0},
        {"today", &todayBody, 0, 0},
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace lib
}  // namespace krv
