// Temporal scalars: counts from calendar parts, and their text forms.
#include "krv/temporal.h"

#include "core/int_math.h"
#include "krv/type_traits.h"
#include "krv/util.h"

namespace krv {

namespace {

// Hours of a time of day outside one day: the largest NANOTIME has 7 digits
// of hours, the largest MINUTE 8.
constexpr int MAX_HOUR_DIGITS = 9;

// Separates the 8-byte counts from the int-based ones; the choice of null value depends on it.
bool isLongType(DATA_TYPE type) { return typeCategory(type) == TEMPORAL && typeWidth(type) == 8; }

// The int null is returned widened to long long, so callers can cast it back to int and still have
// the null.
long long nullCount(DATA_TYPE type) { return isLongType(type) ? NULL_LONG : NULL_INT; }

// An int-based count, or the null when it leaves the int range.
long long intCount(long long v) { return fitsUnit<int>(v) ? v : NULL_INT; }

// A leap second (60) and hour 24 are both refused.
bool validClock(int h, int mi, int s) { return h >= 0 && h < 24 && mi >= 0 && mi < 60 && s >= 0 && s < 60; }

// The count of `type` for calendar parts; the null of the type for invalid
// parts or a count outside the type's range. `sub` is the millisecond (TIME,
// TIMESTAMP) or the nanosecond (NANOTIME, NANOTIMESTAMP) within the second.
long long composeCount(DATA_TYPE type, int y, int mo, int d, int h, int mi, int s, long long sub) {
    const long long null = nullCount(type);
    long long days = 0;
    switch (type) {
        case DT_DATE:
        case DT_DATETIME:
        case DT_DATEHOUR:
        case DT_TIMESTAMP:
        case DT_NANOTIMESTAMP:
            // Only types with a date part convert one; the others ignore y, mo and d, apart from
            // MONTH, which uses y and mo directly.
            days = Util::countDays(y, mo, d);
            if (days == NULL_INT) return null;
            break;
        default:
            break;
    }
    // Computed for every type but consulted only by those with a fraction, so the rest may pass 0.
    bool subOk = (type == DT_NANOTIME || type == DT_NANOTIMESTAMP) ? (sub >= 0 && sub < NANOS_PER_SECOND)
                                                                  : (sub >= 0 && sub < 1000);
    // Worked out before the parts are checked, so it is meaningful only after validClock passes.
    // 13:30:15 gives 46800 + 1800 + 15 = 48615.
    long long secOfDay = h * 3600LL + mi * 60LL + s;
    switch (type) {
        case DT_DATE:
            return days;
        case DT_MONTH:
            if (mo < 1 || mo > 12) return null;
            // Months count from January of year 0: 2012.06 gives 2012 * 12 + 5 = 24149. The long
            // long product keeps a nine-digit year from overflowing before intCount tests it.
            return intCount(y * 12LL + mo - 1);
        case DT_TIME:
            if (!validClock(h, mi, s) || !subOk) return null;
            return secOfDay * 1000 + sub;
        case DT_MINUTE:
            if (!validClock(h, mi, 0)) return null;
            return h * 60LL + mi;
        case DT_SECOND:
            if (!validClock(h, mi, s)) return null;
            return secOfDay;
        case DT_DATETIME:
            if (!validClock(h, mi, s)) return null;
            // A valid date can still be too far away for an int of seconds: on day 24855 second
            // 11647 (03:14:07) is the last that fits, and the next one gives the null.
            return intCount(days * 86400 + secOfDay);
        case DT_DATEHOUR:
            if (!validClock(h, 0, 0)) return null;
            return intCount(days * 24 + h);
        case DT_TIMESTAMP:
            if (!validClock(h, mi, s) || !subOk) return null;
            // No range check is needed: days came from an int, and even 2147483647 days are about
            // 1.9e17 milliseconds, well inside long long.
            return days * MILLIS_PER_DAY + secOfDay * 1000 + sub;
        case DT_NANOTIME:
            if (!validClock(h, mi, s) || !subOk) return null;
            return secOfDay * NANOS_PER_SECOND + sub;
        case DT_NANOTIMESTAMP: {
            if (!validClock(h, mi, s) || !subOk) return null;
            // Nanoseconds leave the long long range during day 106751, while days can be far
            // larger, so the sum is formed in 128 bits and tested before narrowing.
            int128 v = static_cast<int128>(days) * NANOS_PER_DAY + secOfDay * NANOS_PER_SECOND + sub;
            // The lower test includes NULL_LONG itself, so that a real instant can't turn into the
            // null.
            if (v <= NULL_LONG || v > LLONG_MAX) return null;
            return static_cast<long long>(v);
        }
        default:
            return null;
    }
}

// ---- text out ---------------------------------------------------------------

void appendPadded(std::string& out, long long v, int width) {
    // v must not be negative; callers write the sign themselves. Digits are collected last first
    // and then emitted backwards. A long long has at most 19 digits, so the buffer is large
    // enough.
    char buf[24];
    int n = 0;
    // The body runs at least once, so 0 yields the digit 0 and not an empty text.
    do {
        buf[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v > 0);
    // The width is a minimum: 7 at width 3 becomes 007, while 12345 at width 4 is written in full.
    for (int i = n; i < width; ++i) out += '0';
    while (n > 0) out += buf[--n];
}

void appendDate(std::string& out, long long days) {
    // TIMESTAMP counts reach beyond the int range of days: move those by whole
    // 400-year cycles (146097 days each) into it, and the year back out.
    long long cycles = 0;
    if (days > INT_MAX || days < INT_MIN) {
        // The Gregorian calendar repeats after 146097 days, so month and day survive the shift.
        // Day 3000000000 gives 20534 cycles with 44202 days left, and 8213600 years are added back
        // below. Flooring keeps the remainder non-negative for early dates too.
        cycles = floorDiv(days, 146097);
        days -= cycles * 146097;
    }
    int m, d, yearInCycle;
    Util::parseDate(static_cast<int>(days), yearInCycle, m, d);
    long long y = yearInCycle + cycles * 400;
    // The sign goes before the padding: year -5 prints as -0005.
    if (y < 0) out += '-';
    appendPadded(out, y < 0 ? -y : y, 4);
    out += '.';
    appendPadded(out, m, 2);
    out += '.';
    appendPadded(out, d, 2);
}

// hh:mm:ss of a second within a day, then `fracDigits` digits of `frac`.
void appendClock(std::string& out, long long seconds, long long frac, int fracDigits) {
    // Hours are not reduced modulo 24, so a time of day beyond one day keeps them: 360000 seconds
    // print as 100:00:00.
    appendPadded(out, seconds / 3600, 2);
    out += ':';
    appendPadded(out, seconds / 60 % 60, 2);
    out += ':';
    appendPadded(out, seconds % 60, 2);
    if (fracDigits > 0) {
        out += '.';
        // The padding gives the fraction its place value: 5 milliseconds with three digits print
        // as .005.
        appendPadded(out, frac, fracDigits);
    }
}

// Time-of-day types: a negative count (not a valid time) prints with a sign.
std::string clockText(long long v, long long unitsPerSecond, int fracDigits) {
    std::string out;
    // The sign is taken off first so that quotient and remainder are both non-negative: -1500
    // milliseconds become -00:00:01.500. The null doesn't get here, because formatTemporal returns
    // before.
    if (v < 0) {
        out += '-';
        v = -v;
    }
    appendClock(out, v / unitsPerSecond, v % unitsPerSecond, fracDigits);
    return out;
}

// ---- text in ----------------------------------------------------------------

struct Cursor {
    // Borrowed text, bounded by n, so it needs no terminating zero. The position i is not moved
    // back when a read fails; callers give up then and don't try another form.
    const char* s;
    size_t n;
    size_t i;
    bool atEnd() const { return i >= n; }
    // Moves on only when the character matches, so it serves for optional characters as well as
    // required ones.
    bool eat(char c) {
        if (i < n && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    }
    // Between minDigits and maxDigits digits, not followed by another digit.
    bool number(int minDigits, int maxDigits, long long& v) {
        // maxDigits also bounds the value: callers ask for at most 9 digits, so v stays at or
        // below 999999999 and fits an int.
        v = 0;
        int k = 0;
        while (i < n && s[i] >= '0' && s[i] <= '9') {
            if (++k > maxDigits) return false;
            v = v * 10 + (s[i++] - '0');
        }
        return k >= minDigits;
    }
};

bool readYear(Cursor& c, int& year) {
    // A '-' before the digits is a sign, one after them a separator, so -5-01-02 is 2 January of
    // year -5.
    bool negative = c.eat('-');
    long long y;
    if (!c.number(1, 9, y)) return false;
    year = static_cast<int>(negative ? -y : y);
    return true;
}

bool isDateSeparator(char ch) { return ch == '.' || ch == '-' || ch == '/'; }

// year.mm.dd (or with '-' or '/' used twice).
bool readDate(Cursor& c, int& y, int& m, int& d) {
    long long mv, dv;
    // The end test must come before c.s[c.i] is read; text that stops after the year would
    // otherwise be read past its end.
    if (!readYear(c, y) || c.atEnd() || !isDateSeparator(c.s[c.i])) return false;
    char sep = c.s[c.i++];
    // The second separator must equal the first, so 2012.06-13 is refused. Only the shape is
    // checked here: month 13 passes and becomes a null in composeCount.
    if (!c.number(1, 2, mv) || !c.eat(sep) || !c.number(1, 2, dv)) return false;
    m = static_cast<int>(mv);
    d = static_cast<int>(dv);
    return true;
}

// hh:mm[:ss[.fraction]]; `fracDigits` is the most fraction digits allowed (0: none).
// The hours have 1 or 2 digits, or up to `hourDigits`.
bool readClock(Cursor& c, bool withSeconds, int fracDigits, long long& h, int& mi, int& s, long long& frac,
               int hourDigits = 2) {
    long long hv, mv, sv = 0;
    if (!c.number(1, hourDigits, hv) || !c.eat(':') || !c.number(2, 2, mv)) return false;
    if (withSeconds && (!c.eat(':') || !c.number(2, 2, sv))) return false;
    frac = 0;
    // With no fraction allowed the '.' stays unread, and the caller's end-of-text test then
    // rejects it.
    if (fracDigits > 0 && c.eat('.')) {
        size_t start = c.i;
        if (!c.number(1, fracDigits, frac)) return false;
        // Scales a short fraction to the full unit: .5 with three digits allowed reads as 5 and
        // grows to 500 milliseconds.
        for (size_t k = c.i - start; k < static_cast<size_t>(fracDigits); ++k) frac *= 10;
    }
    h = hv;
    mi = static_cast<int>(mv);
    s = static_cast<int>(sv);
    return true;
}

// [-]hh:mm[:ss[.fraction]] of a time of day, whose hours may pass 23: the
// count of TIME, MINUTE, SECOND or NANOTIME it gives, or the null of the type
// when a part is invalid or the count leaves the type's range.
bool readTimeOfDay(Cursor& c, DATA_TYPE type, long long& count) {
    const bool negative = c.eat('-');
    const bool withSeconds = type != DT_MINUTE;
    const int fracDigits = type == DT_TIME ? 3 : (type == DT_NANOTIME ? 9 : 0);
    long long h, sub;
    int mi, s;
    if (!readClock(c, withSeconds, fracDigits, h, mi, s, sub, MAX_HOUR_DIGITS)) return false;
    // The trailing m is optional, so 13:30 and 13:30m read alike.
    if (type == DT_MINUTE && !c.atEnd()) c.eat('m');
    count = nullCount(type);
    // Returning true with the null still in count separates an impossible value such as 12:75m
    // from malformed text, which returns false.
    if (mi >= 60 || s >= 60) return true;
    // Nine digits of hours in nanoseconds reach about 3.6e21, beyond long long, so the arithmetic
    // stays in 128 bits until fitsType has passed it.
    const int128 seconds = static_cast<int128>(h) * 3600 + mi * 60 + s;
    int128 v;
    switch (type) {
        case DT_TIME: v = seconds * 1000 + sub; break;
        case DT_MINUTE: v = static_cast<int128>(h) * 60 + mi; break;
        case DT_SECOND: v = seconds; break;
        default: v = seconds * NANOS_PER_SECOND + sub; break;
    }
    // The sign covers the whole time: -00:01:30 as SECOND is -90, which clockText prints the same
    // way again.
    if (negative) v = -v;
    if (fitsType(v, type)) count = static_cast<long long>(v);
    return true;
}

bool readDateTimeSeparator(Cursor& c) { return c.eat('T') || c.eat(' '); }

}  // namespace

std::string formatTemporal(DATA_TYPE type, long long v) {
    // Nulls print as empty text, which parseTemporal reads back as the null. An int-based type
    // accepts either null value here.
    if (v == NULL_LONG || (!isLongType(type) && v == NULL_INT)) return std::string();
    std::string out;
    switch (type) {
        case DT_DATE:
            appendDate(out, v);
            return out;
        case DT_MONTH: {
            // Floored division keeps the month in 1 to 12 before year 0: count -1 is year -1,
            // month 12, printed as -0001.12M.
            long long y = floorDiv(v, 12);
            if (y < 0) out += '-';
            appendPadded(out, y < 0 ? -y : y, 4);
            out += '.';
            appendPadded(out, floorMod(v, 12) + 1, 2);
            out += 'M';
            return out;
        }
        case DT_TIME:
            return clockText(v, 1000, 3);
        case DT_MINUTE: {
            // Minutes are passed on as seconds to reuse the clock layout: 810 becomes 48600, then
            // 13:30:00, then 13:30m.
            out = clockText(v * 60, 1, 0);
            out.resize(out.size() - 3);  // drop ":00"
            out += 'm';
            return out;
        }
        case DT_SECOND:
            return clockText(v, 1, 0);
        case DT_NANOTIME:
            return clockText(v, NANOS_PER_SECOND, 9);
        case DT_DATETIME:
            // Floor division puts a negative count on the previous day with a positive time: -1 is
            // day -1 at 23:59:59. Plain division would give day 0 and a negative clock.
            appendDate(out, floorDiv(v, 86400));
            out += 'T';
            appendClock(out, floorMod(v, 86400), 0, 0);
            return out;
        case DT_DATEHOUR:
            appendDate(out, floorDiv(v, 24));
            out += 'T';
            appendPadded(out, floorMod(v, 24), 2);
            return out;
        case DT_TIMESTAMP: {
            // Whole days can exceed int here; appendDate takes long long for that reason.
            appendDate(out, floorDiv(v, MILLIS_PER_DAY));
            out += 'T';
            long long ms = floorMod(v, MILLIS_PER_DAY);
            appendClock(out, ms / 1000, ms % 1000, 3);
            return out;
        }
        case DT_NANOTIMESTAMP: {
            appendDate(out, floorDiv(v, NANOS_PER_DAY));
            out += 'T';
            long long ns = floorMod(v, NANOS_PER_DAY);
            appendClock(out, ns / NANOS_PER_SECOND, ns % NANOS_PER_SECOND, 9);
            return out;
        }
        default:
            return std::string();
    }
}

bool parseTemporal(DATA_TYPE type, const char* text, size_t len, long long& count) {
    // Set first, so count holds the type's null on the early returns and on malformed text.
    count = nullCount(type);
    if (Util::getCategory(type) != TEMPORAL) return false;
    // Empty text is a successful null. The test comes before the pointer check, so a null pointer
    // with length 0 is accepted.
    if (len == 0) return true;
    if (text == nullptr) return false;
    Cursor c{text, len, 0};
    // Defaults for what the text may leave out: a DATETIME given as a date alone means midnight.
    int y = 1970, mo = 1, d = 1, mi = 0, s = 0;
    long long h = 0, sub = 0;
    switch (type) {
        case DT_DATE:
            if (!readDate(c, y, mo, d)) return false;
            break;
        case DT_MONTH: {
            long long mv;
            // Any of the three separators will do, and the index steps past it inside the test,
            // after the end check has passed.
            if (!readYear(c, y) || c.atEnd() || !isDateSeparator(c.s[c.i++]) || !c.number(1, 2, mv)) return false;
            mo = static_cast<int>(mv);
            c.eat('M');
            break;
        }
        case DT_TIME:
        case DT_MINUTE:
        case DT_SECOND:
        case DT_NANOTIME: {
            long long v;
            // Returns without composeCount, whose validClock would refuse hours above 23 and has
            // no notion of a sign.
            if (!readTimeOfDay(c, type, v) || !c.atEnd()) return false;
            count = v;
            return true;
        }
        case DT_DATEHOUR: {
            if (!readDate(c, y, mo, d)) return false;
            long long hv = 0;
            // The hour may be missing, but once anything follows the date it must be a separator
            // and one or two digits.
            if (!c.atEnd() && (!readDateTimeSeparator(c) || !c.number(1, 2, hv))) return false;
            h = hv;
            break;
        }
        case DT_DATETIME:
        case DT_TIMESTAMP:
        case DT_NANOTIMESTAMP: {
            if (!readDate(c, y, mo, d)) return false;
            int fracDigits = type == DT_DATETIME ? 0 : (type == DT_TIMESTAMP ? 3 : 9);
            // The default limit of two hour digits applies here. Hour 24 still reads, but
            // composeCount turns it into the null.
            if (!c.atEnd() && (!readDateTimeSeparator(c) || !readClock(c, true, fracDigits, h, mi, s, sub)))
                return false;
            break;
        }
        default:
            return false;
    }
    // Leftover characters make the text malformed, even after a complete value.
    if (!c.atEnd()) return false;
    // True says only that the text had the right shape; the count may still be the null, as for
    // 2012.02.30.
    count = composeCount(type, y, mo, d, static_cast<int>(h), mi, s, sub);
    return true;
}

namespace {
// C is the count type of T's constructor (int or long long).
template <class T, class C>
ConstantSP parseAs(DATA_TYPE type, const std::string& text) {
    long long count;
    // A null pointer means unreadable text, whereas empty text or an impossible value gives an
    // object that holds the type's null.
    if (!parseTemporal(type, text.data(), text.size(), count)) return nullptr;
    // Narrowing to int keeps the value, since counts of int-based types were range-checked or are
    // the int null.
    return new T(static_cast<C>(count));
}
}  // namespace

// ---- the classes -------------------------------------------------------------

Date::Date(int year, int month, int day) : Int(DT_DATE, Util::countDays(year, month, day)) {}
// Here and in the classes below, getValue makes a separate object from the stored count, so a null
// is copied as a null.
ConstantSP Date::getValue() const { return new Date(getInt()); }
std::string Date::toString(int days) { return formatTemporal(DT_DATE, days); }
ConstantSP Date::parseDate(const std::string& text) { return parseAs<Date, int>(DT_DATE, text); }

// The day and clock arguments only fill the parameter list; MONTH reads year and month alone.
Month::Month(int year, int month)
    : Int(DT_MONTH, static_cast<int>(composeCount(DT_MONTH, year, month, 1, 0, 0, 0, 0))) {}
ConstantSP Month::getValue() const { return new Month(getInt()); }
std::string Month::toString(int count) { return formatTemporal(DT_MONTH, count); }
ConstantSP Month::parseMonth(const std::string& text) { return parseAs<Month, int>(DT_MONTH, text); }

// The constructor is stricter than the parser: hour 24 gives the null here, while parseTime reads
// 24:00:00 as 86400000.
Time::Time(int hour, int minute, int second, int millisecond)
    : Int(DT_TIME, static_cast<int>(composeCount(DT_TIME, 1970, 1, 1, hour, minute, second, millisecond))) {}
ConstantSP Time::getValue() const { return new Time(getInt()); }
std::string Time::toString(int millis) { return formatTemporal(DT_TIME, millis); }
ConstantSP Time::parseTime(const std::string& text) { return parseAs<Time, int>(DT_TIME, text); }

// Hour and minute are checked to lie within one day: 13:30 gives 810, and minute 60 gives the
// null.
Minute::Minute(int hour, int minute)
    : Int(DT_MINUTE, static_cast<int>(composeCount(DT_MINUTE, 1970, 1, 1, hour, minute, 0, 0))) {}
ConstantSP Minute::getValue() const { return new Minute(getInt()); }
std::string Minute::toString(int minutes) { return formatTemporal(DT_MINUTE, minutes); }
ConstantSP Minute::parseMinute(const std::string& text) { return parseAs<Minute, int>(DT_MINUTE, text); }

Second::Second(int hour, int minute, int second)
    : Int(DT_SECOND, static_cast<int>(composeCount(DT_SECOND, 1970, 1, 1, hour, minute, second, 0))) {}
ConstantSP Second::getValue() const { return new Second(getInt()); }
std::string Second::toString(int seconds) { return formatTemporal(DT_SECOND, seconds); }
ConstantSP Second::parseSecond(const std::string& text) { return parseAs<Second, int>(DT_SECOND, text); }

// The cast can't cut off a large count, because composeCount has already replaced one outside int
// by the null.
DateTime::DateTime(int year, int month, int day, int hour, int minute, int second)
    : Int(DT_DATETIME, static_cast<int>(composeCount(DT_DATETIME, year, month, day, hour, minute, second, 0))) {}
ConstantSP DateTime::getValue() const { return new DateTime(getInt()); }
std::string DateTime::toString(int seconds) { return formatTemporal(DT_DATETIME, seconds); }
ConstantSP DateTime::parseDateTime(const std::string& text) { return parseAs<DateTime, int>(DT_DATETIME, text); }

DateHour::DateHour(int year, int month, int day, int hour)
    : Int(DT_DATEHOUR, static_cast<int>(composeCount(DT_DATEHOUR, year, month, day, hour, 0, 0, 0))) {}
ConstantSP DateHour::getValue() const { return new DateHour(getInt()); }
std::string DateHour::toString(int hours) { return formatTemporal(DT_DATEHOUR, hours); }
ConstantSP DateHour::parseDateHour(const std::string& text) { return parseAs<DateHour, int>(DT_DATEHOUR, text); }

Timestamp::Timestamp(int year, int month, int day, int hour, int minute, int second, int millisecond)
    : Long(DT_TIMESTAMP, composeCount(DT_TIMESTAMP, year, month, day, hour, minute, second, millisecond)) {}
ConstantSP Timestamp::getValue() const { return new Timestamp(getLong()); }
std::string Timestamp::toString(long long millis) { return formatTemporal(DT_TIMESTAMP, millis); }
ConstantSP Timestamp::parseTimestamp(const std::string& text) { return parseAs<Timestamp, long long>(DT_TIMESTAMP, text); }

// The last nanosecond of a day is count 86399999999999, which is why the base is Long although
// each argument is an int.
NanoTime::NanoTime(int hour, int minute, int second, int nanosecond)
    : Long(DT_NANOTIME, composeCount(DT_NANOTIME, 1970, 1, 1, hour, minute, second, nanosecond)) {}
ConstantSP NanoTime::getValue() const { return new NanoTime(getLong()); }
std::string NanoTime::toString(long long nanos) { return formatTemporal(DT_NANOTIME, nanos); }
ConstantSP NanoTime::parseNanoTime(const std::string& text) { return parseAs<NanoTime, long long>(DT_NANOTIME, text); }

// Dates whose nanosecond count passes the long long range give the null, though Timestamp can
// still hold them.
NanoTimestamp::NanoTimestamp(int year, int month, int day, int hour, int minute, int second, int nanosecond)
    : Long(DT_NANOTIMESTAMP, composeCount(DT_NANOTIMESTAMP, year, month, day, hour, minute, second, nanosecond)) {}
ConstantSP NanoTimestamp::getValue() const { return new NanoTimestamp(getLong()); }
std::string NanoTimestamp::toString(long long nanos) { return formatTemporal(DT_NANOTIMESTAMP, nanos); }
ConstantSP NanoTimestamp::parseNanoTimestamp(const std::string& text) {
    return parseAs<NanoTimestamp, long long>(DT_NANOTIMESTAMP, text);
}

}  // namespace krv
