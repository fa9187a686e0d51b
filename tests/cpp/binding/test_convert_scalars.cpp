// Engine scalars from native values: the makers and value builders.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <string>

#include "convert/scalar_makers.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "support/test_helpers.h"
#include "test_convert_support.h"

using namespace converter;
using converttest::describe;
using krvtest::errorOf;

namespace {

constexpr int U = INT_MIN;

TypeRequest T(int code, int scale = U) { return TypeRequest{code, scale}; }

}  // namespace

TEST(TemporalScalar, FromCalendarParts) {
    CalendarParts dateTime;
    dateTime.year = 2024;
    dateTime.month = 1;
    dateTime.day = 2;
    dateTime.hour = 3;
    dateTime.minute = 4;
    dateTime.second = 5;
    const int micro = 678901;
    struct Case {
        int code;
        const char* text;
    };
    const Case cases[] = {
        {krv::DT_DATE, "DATE 2024.01.02"},
        {krv::DT_MONTH, "MONTH 2024.01M"},
        {krv::DT_TIME, "TIME 03:04:05.678"},
        {krv::DT_MINUTE, "MINUTE 03:04m"},
        {krv::DT_SECOND, "SECOND 03:04:05"},
        {krv::DT_DATETIME, "DATETIME 2024.01.02T03:04:05"},
        {krv::DT_TIMESTAMP, "TIMESTAMP 2024.01.02T03:04:05.678"},
        {krv::DT_NANOTIME, "NANOTIME 03:04:05.678901000"},
        {krv::DT_NANOTIMESTAMP, "NANOTIMESTAMP 2024.01.02T03:04:05.678901000"},
        {krv::DT_DATEHOUR, "DATEHOUR 2024.01.02T03"},
    };
    for (const Case& c : cases) EXPECT_EQ(describe(createTemporalScalar(dateTime, micro, T(c.code))), c.text);
    EXPECT_FALSE(createTemporalScalar(dateTime, micro, T(krv::DT_INT)));
    EXPECT_FALSE(createTemporalScalar(dateTime, micro, T(krv::DT_STRING)));

    // A time of day: year 0, month 0, day 1.
    CalendarParts time;
    time.hour = 13;
    time.minute = 30;
    time.second = 10;
    krv::ConstantSP month = createTemporalScalar(time, 8000, T(krv::DT_MONTH));
    EXPECT_EQ(month->getType(), krv::DT_MONTH);
    EXPECT_TRUE(month->isNull());
    EXPECT_EQ(describe(createTemporalScalar(time, 8000, T(krv::DT_TIME))), "TIME 13:30:10.008");
    EXPECT_EQ(createTemporalScalar(time, 8000, T(krv::DT_TIME))->getInt(), 48610008);
    EXPECT_EQ(createTemporalScalar(time, 999, T(krv::DT_NANOTIME))->getLong(), 48610000999000LL);
}

TEST(ValueBuilders, DoubleTargets) {
    EXPECT_EQ(errorOf([] { createScalarWithDouble(T(krv::DT_INT), "float", 2.5); }),
              "Cannot convert float to INT.");
    krv::ConstantSP nullInt = createScalarWithDouble(T(krv::DT_INT), "float", std::nan(""));
    EXPECT_EQ(nullInt->getType(), krv::DT_INT);
    EXPECT_TRUE(nullInt->isNull());
    krv::ConstantSP nullFloat =
        createScalarWithDouble(T(krv::DT_FLOAT), "float", std::numeric_limits<double>::infinity());
    EXPECT_EQ(nullFloat->getType(), krv::DT_FLOAT);
    EXPECT_TRUE(nullFloat->isNull());
    EXPECT_EQ(describe(createScalarWithDouble(T(krv::DT_DOUBLE), "float", 1.5)), "DOUBLE 1.5");
    EXPECT_EQ(describe(createScalarWithDouble(T(krv::DT_FLOAT), "float", 0.1)), "FLOAT 0.1");
    EXPECT_EQ(describe(createScalarWithDouble(T(krv::DT_DECIMAL32, 2), "float", 1.005)), "DECIMAL32 1.01");
    EXPECT_EQ(describe(createScalarWithDouble(T(krv::DT_DECIMAL128, U), "float", 3.7)), "DECIMAL128 4");
    EXPECT_EQ(errorOf([] { createScalarWithDouble(T(krv::DT_DECIMAL32, 2), "float", 1e30); }),
              "Cannot convert float to DECIMAL32.");
    EXPECT_EQ(errorOf([] { createScalarWithDouble(T(krv::DT_DECIMAL32, 12), "float", 1.5); }),
              "Invalid decimal scale 12 for DECIMAL32.");
}

TEST(ValueBuilders, WholeNumberTargetsAndRanges) {
    struct Case {
        int code;
        int scale;
        long long v;
        bool raw;
        const char* result;  // "<TYPE> <text>" or the error text
    };
    const Case cases[] = {
        {krv::DT_LONG, U, 5, false, "LONG 5"},
        {krv::DT_INT, U, 2147483648LL, false, "int cannot be converted because it exceeds the range of INT."},
        {krv::DT_STRING, U, 2147483648LL, false, "int cannot be converted because it exceeds the range of STRING."},
        {krv::DT_STRING, U, 5, false, "Cannot convert int to STRING."},
        {krv::DT_CHAR, U, 200, false, "int cannot be converted because it exceeds the range of CHAR."},
        {krv::DT_CHAR, U, 100, false, "CHAR 100"},
        {krv::DT_BOOL, U, 5, false, "BOOL true"},
        {krv::DT_SHORT, U, 65536, false, "int cannot be converted because it exceeds the range of SHORT."},
        {krv::DT_SHORT, U, 300, false, "SHORT 300"},
        {krv::DT_DATE, U, 19724, false, "DATE 2024.01.02"},
        {krv::DT_FLOAT, U, 3, false, "FLOAT 3"},
        {krv::DT_DOUBLE, U, 3, false, "DOUBLE 3"},
        {krv::DT_TIMESTAMP, U, 0, false, "TIMESTAMP 1970.01.01T00:00:00.000"},
        {krv::DT_DECIMAL32, 2, 12, false, "DECIMAL32 12.00"},
        {krv::DT_DECIMAL32, 2, 12, true, "DECIMAL32 0.12"},
        {krv::DT_DECIMAL64, 4, -7, false, "DECIMAL64 -7.0000"},
        {krv::DT_DECIMAL128, U, 9, false, "DECIMAL128 9"},
        {krv::DT_DECIMAL128, 3, 9, true, "DECIMAL128 0.009"},
        {krv::DT_DECIMAL32, 9, 3, false, "Cannot convert int to DECIMAL32."},  // 3e9 does not fit
        {krv::DT_DECIMAL32, 10, 3, false, "Invalid decimal scale 10 for DECIMAL32."},
        {krv::DT_DECIMAL64, 19, 3, false, "Invalid decimal scale 19 for DECIMAL64."},
        {krv::DT_DECIMAL128, 39, 3, false, "Invalid decimal scale 39 for DECIMAL128."},
        {krv::DT_DECIMAL128, -1, 3, true, "Invalid decimal scale -1 for DECIMAL128."},
        {krv::DT_DECIMAL128, 21, 1000000000000000000LL, false, "Decimal math overflow."},
        {krv::DT_DECIMAL128, 20, -1000000000000000000LL, false,
         "DECIMAL128 -1000000000000000000.00000000000000000000"},
        {krv::DT_UUID, U, 1, false, "Cannot convert int to UUID."},
    };
    for (const Case& c : cases) {
        std::string got = errorOf([&] { (void)createScalarWithLong(T(c.code, c.scale), "int", c.v, c.raw); });
        if (got == "<no error>") got = describe(createScalarWithLong(T(c.code, c.scale), "int", c.v, c.raw));
        EXPECT_EQ(got, c.result) << c.code << " " << c.v;
    }
    // The raw null of each decimal width is the decimal null.
    EXPECT_TRUE(createScalarWithLong(T(krv::DT_DECIMAL64, 2), "Decimal", LLONG_MIN, true)->isNull());
    EXPECT_TRUE(createScalarWithInt(T(krv::DT_DECIMAL32, 2), "Decimal", INT_MIN, true)->isNull());
    EXPECT_TRUE(createDecimal128(4, krv::NULL_INT128_DECIMAL, true)->isNull());
    // The 32-bit builder tries its own family first and ends like the 64-bit one.
    EXPECT_EQ(describe(createScalarWithInt(T(krv::DT_LONG), "int32", 7, false)), "LONG 7");
    EXPECT_EQ(errorOf([] { createScalarWithInt(T(krv::DT_CHAR), "int32", 300, false); }),
              "int32 cannot be converted because it exceeds the range of CHAR.");
    EXPECT_EQ(describe(createScalarWithBool(T(krv::DT_BOOL), true)), "BOOL true");
    EXPECT_EQ(errorOf([] { createScalarWithBool(T(krv::DT_INT), true); }), "Cannot convert bool to INT.");
    EXPECT_EQ(createBoolOrChar(krv::DT_BOOL, 5)->getInt(), 5);  // the raw byte is kept
    EXPECT_FALSE(createBoolOrChar(krv::DT_SHORT, 5));
}

TEST(ValueBuilders, TextTargets) {
    struct Case {
        int code;
        int scale;
        const char* text;
        const char* result;
    };
    const Case cases[] = {
        {krv::DT_STRING, U, "abc", "STRING abc"},
        {krv::DT_SYMBOL, U, "abc", "SYMBOL abc"},
        {krv::DT_BLOB, U, "abc", "BLOB abc"},
        {krv::DT_CHAR, U, "a", "CHAR 97"},
        {krv::DT_CHAR, U, "ab", "Cannot convert str to CHAR."},
        {krv::DT_DATE, U, "2024.01.02", "DATE 2024.01.02"},
        {krv::DT_DATE, U, "abc", "Cannot convert str to DATE."},
        {krv::DT_TIMESTAMP, U, "2024.01.02T03:04:05.678", "TIMESTAMP 2024.01.02T03:04:05.678"},
        {krv::DT_NANOTIME, U, "13:30:10.008", "NANOTIME 13:30:10.008000000"},
        {krv::DT_DURATION, U, "5ms", "DURATION 5ms"},
        {krv::DT_DURATION, U, "5parsecs", "Cannot convert str to DURATION."},
        {krv::DT_UUID, U, "5d212a78-cc48-e3b1-4235-b4d91473ee87", "UUID 5d212a78-cc48-e3b1-4235-b4d91473ee87"},
        {krv::DT_IPADDR, U, "192.168.1.13", "IPADDR 192.168.1.13"},
        {krv::DT_INT128, U, "e1671797c52e15f763380b45e841ec32", "INT128 e1671797c52e15f763380b45e841ec32"},
        {krv::DT_INT128, U, "xyz", "Cannot convert str to INT128."},
        {krv::DT_DECIMAL64, U, "1.250", "DECIMAL64 1.250"},
        {krv::DT_DECIMAL64, U, "12", "DECIMAL64 12"},
        {krv::DT_DECIMAL32, 2, "3.14159", "DECIMAL32 3.14"},
        {krv::DT_DECIMAL32, U, "abc", "Cannot convert str to DECIMAL32."},
        {krv::DT_DECIMAL64, 2, "abc", "Cannot convert str to DECIMAL64."},
        {krv::DT_DECIMAL128, 2, "abc", "Cannot convert str to DECIMAL128."},
        {krv::DT_DECIMAL128, U, "1.5", "DECIMAL128 1.5"},
        {krv::DT_DECIMAL32, U, "1.0000000000", "Invalid decimal scale 10 for DECIMAL32."},
        {krv::DT_DECIMAL128, 40, "1.5", "Invalid decimal scale 40 for DECIMAL128."},
        {krv::DT_INT, U, "5", "Cannot convert str to INT."},
    };
    for (const Case& c : cases) {
        std::string got = errorOf([&] { (void)createScalarWithString(T(c.code, c.scale), "str", c.text); });
        if (got == "<no error>") got = describe(createScalarWithString(T(c.code, c.scale), "str", c.text));
        EXPECT_EQ(got, c.result) << c.code << " " << c.text;
    }
    // The empty or missing text is the null of every target.
    for (int code : {krv::DT_STRING, krv::DT_DATE, krv::DT_INT, krv::DT_DECIMAL64, krv::DT_INT128}) {
        krv::ConstantSP null = createScalarWithString(T(code), "str", "");
        EXPECT_EQ(null->getType(), code);
        EXPECT_TRUE(null->isNull());
        EXPECT_TRUE(createScalarWithString(T(code), "str", nullptr)->isNull());
    }
    EXPECT_EQ(describe(createScalarWithString(T(krv::DT_STRING), "str", "ab\0cd")), "STRING ab");
    // createDecimal128FromString itself gives an empty result for unreadable text.
    EXPECT_FALSE(createDecimal128FromString(2, "abc"));
    EXPECT_EQ(describe(createDecimal128FromString(U, "-12.5")), "DECIMAL128 -12.5");
    EXPECT_EQ(describe(createNanoTimestamp(1)), "NANOTIMESTAMP 1970.01.01T00:00:00.000000001");
}
