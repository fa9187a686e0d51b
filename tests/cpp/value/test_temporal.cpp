// Temporal scalars: calendar arithmetic, the one text format per type and
// its parsers (round trips, lenient forms, invalid parts, unreadable text).
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>

#include "krv/temporal.h"
#include "krv/util.h"

using namespace krv;

namespace {

using Parser = ConstantSP (*)(const std::string&);

// Ties a type to the static parser of its class, so one loop can run the same check over the ten
// types and a row can be parsed by its type alone.
struct TemporalKind {
    DATA_TYPE type;
    Parser parse;
};

// A type left out here is skipped by the loops over kinds, and parserOf then has no parser for its
// rows.
const TemporalKind kKinds[] = {
    {DT_DATE, &Date::parseDate},
    {DT_MONTH, &Month::parseMonth},
    {DT_TIME, &Time::parseTime},
    {DT_MINUTE, &Minute::parseMinute},
    {DT_SECOND, &Second::parseSecond},
    {DT_DATETIME, &DateTime::parseDateTime},
    {DT_DATEHOUR, &DateHour::parseDateHour},
    {DT_TIMESTAMP, &Timestamp::parseTimestamp},
    {DT_NANOTIME, &NanoTime::parseNanoTime},
    {DT_NANOTIMESTAMP, &NanoTimestamp::parseNanoTimestamp},
};

Parser parserOf(DATA_TYPE type) {
    for (const auto& k : kKinds)
        if (k.type == type) return k.parse;
    // The tests call the result without checking it, so a row whose type is not in kKinds would
    // call through a null pointer and crash rather than fail.
    return nullptr;
}

// The static formatter of each class.
std::string formatWithClass(DATA_TYPE type, long long count) {
    // The types cast to int hold 32-bit counts, so their rows must stay within int or the cast
    // changes the count before it is formatted. The last three take the 64-bit count as it is.
    switch (type) {
        case DT_DATE: return Date::toString(static_cast<int>(count));
        case DT_MONTH: return Month::toString(static_cast<int>(count));
        case DT_TIME: return Time::toString(static_cast<int>(count));
        case DT_MINUTE: return Minute::toString(static_cast<int>(count));
        case DT_SECOND: return Second::toString(static_cast<int>(count));
        case DT_DATETIME: return DateTime::toString(static_cast<int>(count));
        case DT_DATEHOUR: return DateHour::toString(static_cast<int>(count));
        case DT_TIMESTAMP: return Timestamp::toString(count);
        case DT_NANOTIME: return NanoTime::toString(count);
        case DT_NANOTIMESTAMP: return NanoTimestamp::toString(count);
        // Matches no expected text, so a row of a type without a case fails its comparison.
        default: return "?";
    }
}

// INT_MIN in the days column marks a date that does not exist. The rows cover the century rule
// (2000 and 1600 have a 29 February, 1900 does not), months and days out of range, and years at
// and below zero, where the day before 0.01.01 is -1.12.31.
TEST(Calendar, CountDaysKnownDates) {
    struct {
        int y, m, d, days;
    } rows[] = {
        {1970, 1, 1, 0},       {2024, 1, 2, 19724},   {1969, 12, 31, -1},   {2000, 2, 29, 11016},
        {1900, 2, 29, INT_MIN}, {2023, 2, 29, INT_MIN}, {2024, 4, 31, INT_MIN}, {2024, 13, 1, INT_MIN},
        {2024, 0, 1, INT_MIN},  {2024, 1, 0, INT_MIN},  {1600, 2, 29, -135081}, {0, 1, 1, -719528},
        {-1, 12, 31, -719529},  {2038, 1, 19, 24855},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.y) + "-" + std::to_string(r.m) + "-" + std::to_string(r.d));
        EXPECT_EQ(Util::countDays(r.y, r.m, r.d), r.days);
        // A real date must also convert back from its count. INT_MIN stands for no date, so for
        // those rows only the null is checked.
        if (r.days != INT_MIN) {
            EXPECT_EQ(Date(r.y, r.m, r.d).getInt(), r.days);
            int y, m, d;
            Util::parseDate(r.days, y, m, d);
            EXPECT_EQ(y, r.y);
            EXPECT_EQ(m, r.m);
            EXPECT_EQ(d, r.d);
        } else {
            EXPECT_TRUE(Date(r.y, r.m, r.d).isNull());
        }
    }
}

// Covers about 8200 years on both sides of 1970. The step 997 shares no factor with the 146097
// days of a 400-year cycle, so the roughly 6000 samples fall on different days of that cycle.
// ASSERT stops at the first mismatch instead of printing thousands.
TEST(Calendar, ParseDateInvertsCountDaysOverAWideRange) {
    for (int days = -3000000; days <= 3000000; days += 997) {
        int y, m, d;
        Util::parseDate(days, y, m, d);
        ASSERT_EQ(Util::countDays(y, m, d), days) << y << "-" << m << "-" << d;
    }
}

// The 4, 100 and 400 rules run on through year 0 and below: -4 and -400 are leap, -100 is not.
TEST(Calendar, LeapYears) {
    for (int y : {2000, 2024, 1600, 0, -4, -400}) EXPECT_TRUE(Util::isLeapYear(y)) << y;
    for (int y : {1900, 2023, 2100, -1, -100}) EXPECT_FALSE(Util::isLeapYear(y)) << y;
}

// The count is in the type's own unit, such as days, months, seconds or nanoseconds, and the text
// is the one form the formatters must print for it.
struct TextRow {
    DATA_TYPE type;
    long long count;
    const char* text;
};

// Months count from year 0, as year * 12 + month - 1, so 2024.01M is 24288 and -1 is the last
// month of year -1. The other dated types count from 1970: 2024.01.02T13 is 19724 * 24 + 13 =
// 473389. A count of -1 checks that division rounds down, to the last unit of the previous day and
// not to day 0.
const TextRow kTextRows[] = {
    {DT_DATE, 19724, "2024.01.02"},
    {DT_DATE, 0, "1970.01.01"},
    {DT_DATE, -1, "1969.12.31"},
    {DT_DATE, -719529, "-0001.12.31"},
    {DT_DATE, 2932897, "10000.01.01"},
    {DT_MONTH, 24288, "2024.01M"},
    {DT_MONTH, 23640, "1970.01M"},
    {DT_MONTH, -1, "-0001.12M"},
    {DT_TIME, 48610008, "13:30:10.008"},
    {DT_TIME, 0, "00:00:00.000"},
    {DT_MINUTE, 810, "13:30m"},
    {DT_SECOND, 48610, "13:30:10"},
    {DT_SECOND, 86399, "23:59:59"},
    {DT_DATETIME, 1704202210, "2024.01.02T13:30:10"},
    {DT_DATETIME, -1, "1969.12.31T23:59:59"},
    {DT_DATEHOUR, 473389, "2024.01.02T13"},
    {DT_TIMESTAMP, 1704202210008LL, "2024.01.02T13:30:10.008"},
    {DT_TIMESTAMP, -1, "1969.12.31T23:59:59.999"},
    {DT_NANOTIME, 48610008000001LL, "13:30:10.008000001"},
    {DT_NANOTIMESTAMP, 1704202210008000000LL, "2024.01.02T13:30:10.008000000"},
    {DT_NANOTIMESTAMP, -1, "1969.12.31T23:59:59.999999999"},
};

TEST(TemporalText, FormatAndParseRoundTrip) {
    for (const TextRow& r : kTextRows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(formatWithClass(r.type, r.count), r.text);
        EXPECT_EQ(formatTemporal(r.type, r.count), r.text);
        ConstantSP v = parserOf(r.type)(r.text);
        // Unreadable text gives an empty pointer, so the test has to stop here before the lines
        // below dereference it.
        ASSERT_TRUE(v);
        EXPECT_EQ(v->getType(), r.type);
        EXPECT_EQ(v->getLong(), r.count);
        EXPECT_EQ(v->getString(), r.text);
        EXPECT_EQ(v->getValue()->getString(), r.text);
    }
}

// TIMESTAMP counts reach days beyond the int range: whole 400-year cycles
// (146097 days) later or earlier, the same day of the year prints.
TEST(TemporalText, TimestampsBeyondTheDateRangePrintTheirYear) {
    // 15000 cycles are 6,000,000 years, which turns 2024 into 6002024 or -5997976. The day count,
    // about 2.19 billion either way, no longer fits an int, while the milliseconds still fit 64
    // bits. The constants are long long so the products are not computed in int.
    const long long cycles = 15000, day = 19724;  // 2024.01.02
    const long long msPerDay = 86400000LL;
    EXPECT_EQ(Timestamp::toString((day + cycles * 146097) * msPerDay + 1), "6002024.01.02T00:00:00.001");
    EXPECT_EQ(Timestamp::toString((day - cycles * 146097) * msPerDay), "-5997976.01.02T00:00:00.000");
}

// Null and empty text map to each other, and the parsed null keeps its type. Empty text therefore
// differs from unreadable text, which gives no object at all.
TEST(TemporalText, NullsPrintEmptyAndEmptyTextParsesToNull) {
    for (const TemporalKind& k : kKinds) {
        SCOPED_TRACE(Util::getDataTypeString(k.type));
        ConstantSP null = Util::createNullConstant(k.type);
        EXPECT_EQ(null->getString(), "");
        ConstantSP parsed = k.parse("");
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->getType(), k.type);
        EXPECT_TRUE(parsed->isNull());
    }
    EXPECT_EQ(Date::toString(INT_MIN), "");
    EXPECT_EQ(Timestamp::toString(LLONG_MIN), "");
}

// These forms are read but not printed. A missing time of day means midnight, so 2024.01.02 as
// DT_DATEHOUR is 19724 * 24 = 473376, and a short fraction is scaled by its place, so 10.5 seconds
// adds 500 milliseconds, not 5.
TEST(TemporalText, LenientForms) {
    struct {
        DATA_TYPE type;
        const char* text;
        long long count;
    } rows[] = {
        {DT_DATE, "2024-01-02", 19724},
        {DT_DATE, "2024/1/2", 19724},
        {DT_MONTH, "2024.01", 24288},
        {DT_MINUTE, "13:30", 810},
        {DT_TIME, "13:30:10", 48610000},
        {DT_TIME, "13:30:10.5", 48610500},
        {DT_DATETIME, "2024.01.02 13:30:10", 1704202210},
        {DT_DATETIME, "2024.01.02", 1704153600},
        {DT_DATEHOUR, "2024.01.02", 473376},
        {DT_TIMESTAMP, "2024.01.02", 1704153600000LL},
        {DT_TIMESTAMP, "2024-01-02T13:30:10", 1704202210000LL},
        {DT_NANOTIMESTAMP, "2024.01.02T13:30:10.008", 1704202210008000000LL},
        {DT_NANOTIME, "13:30:10", 48610000000000LL},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        ConstantSP v = parserOf(r.type)(r.text);
        ASSERT_TRUE(v);
        EXPECT_EQ(v->getLong(), r.count);
    }
}

// Text of the right shape with an impossible part, or a value too large for the type, gives a
// typed null. The pointer is checked first because an empty one would mean the text was
// unreadable.
TEST(TemporalText, InvalidCalendarPartsGiveNull) {
    struct {
        DATA_TYPE type;
        const char* text;
    } rows[] = {
        {DT_DATE, "2024.02.30"},
        {DT_DATE, "2023.02.29"},
        {DT_DATE, "2024.13.01"},
        {DT_DATE, "2024.00.10"},
        {DT_MONTH, "2024.13M"},
        {DT_MONTH, "2024.00M"},
        {DT_TIME, "24:00:60.000"},  // hours past 23 read as a count outside one day; seconds do not
        {DT_TIME, "13:60:00.000"},
        {DT_MINUTE, "13:61m"},
        {DT_SECOND, "12:00:60"},
        {DT_DATETIME, "2024.01.02T25:00:00"},
        {DT_DATETIME, "2100.01.01T00:00:00"},  // beyond the 32-bit seconds
        {DT_DATEHOUR, "2024.02.30T01"},
        {DT_TIMESTAMP, "1900.02.29T00:00:00.000"},
        {DT_NANOTIMESTAMP, "2300.01.01T00:00:00.000000000"},  // beyond the 64-bit nanoseconds
        {DT_NANOTIME, "23:59:60.000000000"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        ConstantSP v = parserOf(r.type)(r.text);
        ASSERT_TRUE(v);
        EXPECT_EQ(v->getType(), r.type);
        EXPECT_TRUE(v->isNull());
    }
}

// Text of the wrong shape gives an empty pointer, not a null value. Rows include mixed separators,
// a three-digit month, a one-digit minute, a leading space, and one fraction digit more than the
// type holds (four for milliseconds, ten for nanoseconds).
TEST(TemporalText, UnreadableTextGivesEmptyAndNeverThrows) {
    struct {
        DATA_TYPE type;
        const char* text;
    } rows[] = {
        {DT_DATE, "abc"},
        {DT_DATE, "2024.01"},
        {DT_DATE, "2024.01.02x"},
        {DT_DATE, "2024.01-02"},
        {DT_DATE, "2024.001.02"},
        {DT_MONTH, "2024M"},
        {DT_TIME, "13:30:10.0081"},
        {DT_TIME, "13:3:10"},
        {DT_MINUTE, "13m"},
        {DT_SECOND, "13:30:10.5"},
        {DT_DATETIME, "2024.01.02T"},
        {DT_DATETIME, "2024.01.02T13:30:10.008"},
        {DT_DATEHOUR, "2024.01.02T13:00"},
        {DT_TIMESTAMP, "2024.01.02X13:30:10.008"},
        {DT_NANOTIME, "13:30:10.0000000001"},
        {DT_NANOTIMESTAMP, " 2024.01.02"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        // Tests the pointer itself; a typed null would fail here.
        EXPECT_FALSE(parserOf(r.type)(r.text));
    }
    // Each string goes to all ten parsers, and only the absence of an exception is checked. The
    // list includes a year too large for an int and bytes outside ASCII, which are negative where
    // char is signed.
    const char* garbage[] = {"-", ".", ":", "T", "99999999999.01.01", "2024..01", "::", "1e9", "\xff\xfe", "-1:00"};
    for (const TemporalKind& k : kKinds) {
        for (const char* g : garbage) EXPECT_NO_THROW(k.parse(g)) << g;
    }
}

// Parts out of range give null and do not carry over: 1000 milliseconds does not become another
// second. The last part is in the type's finest unit, so 8000001 nanoseconds after 13:30:10 gives
// 48610008000001.
TEST(TemporalParts, ConstructorsFromParts) {
    EXPECT_EQ(Month(2024, 1).getInt(), 24288);
    EXPECT_TRUE(Month(2024, 13).isNull());
    EXPECT_EQ(Time(13, 30, 10, 8).getInt(), 48610008);
    EXPECT_TRUE(Time(24, 0, 0, 0).isNull());
    EXPECT_TRUE(Time(1, 0, 0, 1000).isNull());
    EXPECT_EQ(Minute(13, 30).getInt(), 810);
    EXPECT_EQ(Second(13, 30, 10).getInt(), 48610);
    EXPECT_EQ(DateTime(2024, 1, 2, 13, 30, 10).getInt(), 1704202210);
    EXPECT_TRUE(DateTime(2024, 2, 30, 0, 0, 0).isNull());
    EXPECT_EQ(DateHour(2024, 1, 2, 13).getInt(), 473389);
    EXPECT_EQ(Timestamp(2024, 1, 2, 13, 30, 10, 8).getLong(), 1704202210008LL);
    EXPECT_EQ(NanoTime(13, 30, 10, 8000001).getLong(), 48610008000001LL);
    EXPECT_TRUE(NanoTime(0, 0, 0, 1000000000).isNull());
    EXPECT_EQ(NanoTimestamp(2024, 1, 2, 13, 30, 10, 8000000).getLong(), 1704202210008000000LL);
    // One nanosecond before 1970: the day gives -86400 seconds and the time adds 86399.999999999.
    EXPECT_EQ(NanoTimestamp(1969, 12, 31, 23, 59, 59, 999999999).getLong(), -1);
    EXPECT_EQ(Date(2024, 1, 2).getType(), DT_DATE);
    // A single argument is the raw count, not a part.
    EXPECT_EQ(NanoTimestamp(5).getType(), DT_NANOTIMESTAMP);
}

TEST(Clocks, EpochClocksAgreeAndLocalOffsetIsConsistent) {
    long long ms = Util::getEpochTime();
    long long ns = Util::getNanoEpochTime();
    // A clock that returned seconds would be a thousand times too small and fail here.
    EXPECT_GT(ms, 1700000000000LL);
    // The clocks are read one after the other, so they can only agree within a margin, here five
    // seconds.
    EXPECT_LT(std::llabs(ns / 1000000 - ms), 5000);
    // Both conversions start from the same instant, so the offsets must match exactly, even if the
    // clock moves on between the calls.
    long long offsetMs = Util::toLocalTimestamp(ms) - ms;
    long long offsetNs = Util::toLocalNanoTimestamp(ms * 1000000) - ms * 1000000;
    EXPECT_EQ(offsetNs, offsetMs * 1000000);
    // No time zone is more than 14 hours from UTC.
    EXPECT_LE(std::llabs(offsetMs), 14LL * 3600 * 1000);
}

}  // namespace
