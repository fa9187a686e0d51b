// Text parsers and casts. The first byte picks what the input exercises:
//
//   0 parse   [type index] [scale] text...  - every parser of that type (and
//             cast of the text to every type); a temporal text that parses
//             must print and parse back to the same count
//   1 cast    [type index] [scale] [how] [8 bytes value]  - a scalar and a
//             small vector of that type, cast to every type and scale; a
//             temporal value cast to a finer unit of its kind must cast back
//   2 format  [temporal index] [8 bytes count]  - the text of a count; the
//             text must parse back, to the count itself within one day (or
//             within years 1 to 9999), and to a text that is stable outside
//
// Values are big-endian; type indexes are taken modulo the tables below.
#include <cstdio>
#include <string>
#include <vector>

#include "krv/decimal.h"
#include "krv/operator_imp.h"
#include "krv/scalar.h"
#include "krv/script.h"
#include "krv/temporal.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "support/fuzz_support.h"

namespace {

using namespace krv;
using krvfuzz::ByteSource;
using krvfuzz::finding;
using krvfuzz::guarded;

const DATA_TYPE SCALAR_TYPES[] = {
    DT_BOOL,     DT_CHAR,     DT_SHORT,     DT_INT,        DT_LONG,     DT_DATE,      DT_MONTH,
    DT_TIME,     DT_MINUTE,   DT_SECOND,    DT_DATETIME,   DT_TIMESTAMP, DT_NANOTIME, DT_NANOTIMESTAMP,
    DT_FLOAT,    DT_DOUBLE,   DT_SYMBOL,    DT_STRING,     DT_UUID,     DT_DATEHOUR,  DT_IPADDR,
    DT_INT128,   DT_BLOB,     DT_DECIMAL32, DT_DECIMAL64,  DT_DECIMAL128, DT_COMPLEX, DT_POINT,
    DT_DURATION, DT_VOID,     DT_ANY,       DT_FUNCTIONDEF};

const DATA_TYPE TEMPORAL_TYPES[] = {DT_DATE,      DT_MONTH,     DT_TIME,        DT_MINUTE,  DT_SECOND,
                                    DT_DATETIME,  DT_TIMESTAMP, DT_NANOTIME,    DT_NANOTIMESTAMP, DT_DATEHOUR};

const int SCALES[] = {0, 1, 2, 4, 8, 9, 17, 18, 38, -1, 39, 100};

bool isDecimal(DATA_TYPE t) { return t == DT_DECIMAL32 || t == DT_DECIMAL64 || t == DT_DECIMAL128; }

// Units of the temporal types: the kind (time of day or calendar) and the
// rank within it (a higher rank is a finer unit).
struct Unit {
    int kind;  // 0 none, 1 time of day, 2 calendar
    int rank;
};
Unit unitOf(DATA_TYPE t) {
    switch (t) {
        case DT_MINUTE: return {1, 0};
        case DT_SECOND: return {1, 1};
        case DT_TIME: return {1, 2};
        case DT_NANOTIME: return {1, 3};
        case DT_MONTH: return {2, 0};
        case DT_DATE: return {2, 1};
        case DT_DATEHOUR: return {2, 2};
        case DT_DATETIME: return {2, 3};
        case DT_TIMESTAMP: return {2, 4};
        case DT_NANOTIMESTAMP: return {2, 5};
        default: return {0, 0};
    }
}

// The counts that make up one day in each time-of-day type.
long long dayLength(DATA_TYPE t) {
    switch (t) {
        case DT_MINUTE: return 1440;
        case DT_SECOND: return 86400;
        case DT_TIME: return 86400000LL;
        case DT_NANOTIME: return 86400000000000LL;
        default: return 0;
    }
}

// Whether a calendar count lies within years 1 to 9999 (the texts the
// parsers are sure to read).
bool withinCommonYears(DATA_TYPE t, long long c) {
    const long long lowDays = -719162, highDays = 2932896;  // 0001.01.01 and 9999.12.31
    switch (t) {
        case DT_DATE: return c >= lowDays && c <= highDays;
        case DT_MONTH: return c >= 12 && c < 120000;
        case DT_DATEHOUR: return c >= lowDays * 24 && c <= highDays * 24;
        case DT_DATETIME: return c >= lowDays * 86400 && c <= highDays * 86400;
        case DT_TIMESTAMP: return c >= lowDays * 86400000LL && c <= highDays * 86400000LL;
        case DT_NANOTIMESTAMP: return true;  // the whole LONG range lies within years 1677 to 2262
        default: return false;
    }
}

ConstantSP castTo(const ConstantSP& value, int target) {
    std::vector<ConstantSP> args{value, new Int(target)};
    return OperatorImp::cast(nullptr, args);
}

int encoded(DATA_TYPE t, int scale) { return isDecimal(t) ? Util::encodeType(t, scale) : static_cast<int>(t); }

std::string describe(DATA_TYPE t) { return Util::getDataTypeString(t); }

// Casts `value` to every type (decimals at several scales, and one raw target
// code) and prints each result.
void castToAll(const ConstantSP& value, ByteSource& in) {
    for (DATA_TYPE target : SCALAR_TYPES) {
        int scale = isDecimal(target) ? in.pick(SCALES) : 0;
        guarded("cast", [&] {
            ConstantSP r = castTo(value, encoded(target, scale));
            if (r) (void)r->getString();
        });
    }
    int code = in.i32();
    guarded("cast to a raw code", [&] { (void)castTo(value, code)->getString(); });
}

// A temporal value cast to a finer unit of its kind must cast back to itself:
// a result that does not fit has to be null or refused, never wrapped.
void checkWidening(const ConstantSP& value) {
    DATA_TYPE from = value->getType();
    Unit u = unitOf(from);
    if (u.kind == 0 || value->isNull()) return;
    for (DATA_TYPE to : TEMPORAL_TYPES) {
        Unit v = unitOf(to);
        if (v.kind != u.kind || v.rank < u.rank) continue;
        ConstantSP wide, back;
        try {
            wide = castTo(value, to);
            if (!wide || wide->isNull()) continue;
            back = castTo(wide, from);
        } catch (const TraceableException&) {
            continue;
        }
        if (!back || back->isNull() || back->getLong() != value->getLong())
            finding("cast " + describe(from) + " " + value->getString() + " to " + describe(to) + " gave " +
                    wide->getString() + ", which casts back to " + (back ? back->getString() : "nothing"));
    }
}

void parseText(ByteSource& in) {
    DATA_TYPE type = in.pick(SCALAR_TYPES);
    int scale = static_cast<int>(static_cast<int8_t>(in.byte()));
    std::string text = in.rest();
    const char* p = text.c_str();
    int len = static_cast<int>(text.size());

    guarded("parseTemporal", [&] {
        for (DATA_TYPE t : TEMPORAL_TYPES) {
            long long count = 0;
            if (!parseTemporal(t, p, text.size(), count)) continue;
            ConstantSP value = Util::createConstant(t);
            if (count == LLONG_MIN || (t != DT_TIMESTAMP && t != DT_NANOTIME && t != DT_NANOTIMESTAMP &&
                                       count == INT_MIN)) continue;
            std::string printed = formatTemporal(t, count);
            long long again = 0;
            if (!parseTemporal(t, printed.c_str(), printed.size(), again) || again != count)
                finding(describe(t) + " text \"" + text + "\" parsed to " + std::to_string(count) + ", printed as \"" +
                        printed + "\", which does not parse back");
        }
    });
    guarded("temporal parsers", [&] {
        for (auto parse : {&Date::parseDate, &Month::parseMonth, &Time::parseTime, &Minute::parseMinute,
                           &Second::parseSecond, &DateTime::parseDateTime, &DateHour::parseDateHour,
                           &Timestamp::parseTimestamp, &NanoTime::parseNanoTime, &NanoTimestamp::parseNanoTimestamp}) {
            ConstantSP v = parse(text);
            if (v) (void)v->getString();
        }
    });
    guarded("parseDecimal", [&] {
        ConstantSP v = Decimal32::parseDecimal(text, scale);
        if (v) (void)v->getString();
    });
    guarded("parseInt128", [&] { (void)Int128::parseInt128(p, len); });
    guarded("parseUuid", [&] { (void)Uuid::parseUuid(p, len); });
    guarded("parseIPAddr", [&] { (void)IPAddr::parseIPAddr(p, len); });
    guarded("parseDuration", [&] {
        ConstantSP v = Duration::parseDuration(text);
        if (v) (void)v->getString();
    });
    guarded("getDataType", [&] { (void)Util::getDataType(text); });
    guarded("parseExpression", [&] { (void)Script::parseExpression(text)->getString(); });
    ConstantSP s = new String(type == DT_SYMBOL ? DT_SYMBOL : DT_STRING, text);
    castToAll(s, in);
}

ConstantSP makeValue(DATA_TYPE type, int scale, ByteSource& in) {
    ConstantSP v = Util::createConstant(type, isDecimal(type) ? scale : 0);
    if (!v) return v;
    const std::vector<long long>& edges = krvfuzz::edgeIntegers();
    long long x = 0;
    switch (in.below(4)) {
        case 0: x = in.pick(edges); break;
        case 1: x = static_cast<int>(in.pick(edges)); break;
        case 2: v->setDouble(in.f64()); return v;
        default: x = in.i64(); break;
    }
    v->setLong(x);
    return v;
}

void castValue(ByteSource& in) {
    DATA_TYPE type = in.pick(SCALAR_TYPES);
    int scale = in.pick(SCALES);
    ConstantSP value;
    guarded("make value", [&] { value = makeValue(type, scale, in); });
    if (!value) return;
    guarded("print value", [&] { (void)value->getString(); });
    castToAll(value, in);
    checkWidening(value);

    // The same value in a vector, with a null beside it.
    guarded("vector cast", [&] {
        VectorSP v = Util::createVector(type, 0, 3, true, isDecimal(type) ? scale : 0);
        if (!v) return;
        v->append(value);
        v->append(Util::createNullConstant(type, isDecimal(type) ? scale : 0));
        (void)v->getString();
        castToAll(v, in);
    });
}

void formatCount(ByteSource& in) {
    DATA_TYPE type = in.pick(TEMPORAL_TYPES);
    long long count = in.i64();
    bool narrow = type != DT_TIMESTAMP && type != DT_NANOTIME && type != DT_NANOTIMESTAMP;
    if (narrow) count = static_cast<int>(count);
    if (count == LLONG_MIN || (narrow && count == INT_MIN)) return;  // the nulls
    long long day = dayLength(type);
    bool withinDay = day > 0 && count >= 0 && count < day;
    guarded("format", [&] {
        std::string printed = formatTemporal(type, count);
        long long again = 0;
        bool read = parseTemporal(type, printed.c_str(), printed.size(), again);
        std::string label = describe(type) + " count " + std::to_string(count) + " printed as \"" + printed + "\"";
        if (withinDay || withinCommonYears(type, count)) {
            if (!read || again != count) finding(label + " does not parse back to it");
        } else if (day > 0) {
            // Outside one day: whichever rule the engine keeps, its text reads back to a text that is stable.
            if (!read || again == LLONG_MIN || (narrow && again == INT_MIN))
                finding(label + " does not parse back");
            else if (formatTemporal(type, again) != printed)
                finding(label + " reads back as \"" + formatTemporal(type, again) + "\"");
        }
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ByteSource in(data, size);
    switch (in.byte() % 3) {
        case 0: parseText(in); break;
        case 1: castValue(in); break;
        default: formatCount(in); break;
    }
    return 0;
}
