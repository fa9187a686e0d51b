// Decimal units: mantissas of Python Decimals, scales, powers of ten.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "convert/decimal_units.h"
#include "convert/from_python_decimal.h"
#include "krv/types.h"
#include "support/test_helpers.h"
#include "test_convert_support.h"

using namespace converter;
using converttest::pyEval;
using krvtest::errorOf;

namespace {

constexpr int U = INT_MIN;

std::string text128(krv::int128 v) {
    if (v == 0) return "0";
    const bool negative = v < 0;
    unsigned __int128 m = negative ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
    std::string s;
    while (m != 0) {
        s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
        m /= 10;
    }
    return negative ? "-" + s : s;
}

}  // namespace

TEST(DecimalMantissa, TruncatesAppendsZerosAndChecksTheWidth) {
    struct Case {
        const char* decimal;
        int scale;
        const char* m32;  // nullptr: overflow in that width
        const char* m64;
        const char* m128;
    };
    const Case cases[] = {
        {"Decimal('1.239')", U, "1239", "1239", "1239"},
        {"Decimal('1.239')", 2, "123", "123", "123"},         // truncated, not rounded
        {"Decimal('-1.239')", 2, "-123", "-123", "-123"},
        {"Decimal('0.001')", 2, "0", "0", "0"},               // k = 0
        {"Decimal('0.0001')", 2, "0", "0", "0"},              // k < 0
        {"Decimal('12')", 3, "12000", "12000", "12000"},      // zeros appended
        {"Decimal('1E+2')", U, "1", "1", "1"},                // own scale -2: the digit alone
        {"Decimal('1E+2')", 0, "100", "100", "100"},
        {"Decimal('2147483647')", 0, "2147483647", "2147483647", "2147483647"},
        {"Decimal('2147483648')", 0, nullptr, "2147483648", "2147483648"},
        {"Decimal('-2147483648')", 0, nullptr, "-2147483648", "-2147483648"},
        {"Decimal('9223372036854775808')", 0, nullptr, nullptr, "9223372036854775808"},
        {"Decimal(2**127 - 1)", 0, nullptr, nullptr, "170141183460469231731687303715884105727"},
        {"Decimal(2**127)", 0, nullptr, nullptr, nullptr},
        {"Decimal('-0')", 2, "0", "0", "0"},
    };
    for (const Case& c : cases) {
        pybind11::object d = pyEval(c.decimal);
        bool isNull = false;
        auto check = [&](const char* expected, auto read) {
            if (expected == nullptr) EXPECT_EQ(errorOf(read), "Decimal math overflow.") << c.decimal << " " << c.scale;
            else EXPECT_EQ(text128(read()), expected) << c.decimal << " " << c.scale;
        };
        check(c.m32, [&] { return krv::int128(decimalToInt32(d, isNull, c.scale)); });
        check(c.m64, [&] { return krv::int128(decimalToInt64(d, isNull, c.scale)); });
        check(c.m128, [&] { return decimalToInt128(d, isNull, c.scale); });
        EXPECT_FALSE(isNull) << c.decimal;
    }
}

TEST(DecimalMantissa, SpecialValuesAreNull) {
    for (const char* special : {"Decimal('nan')", "Decimal('snan')", "Decimal('inf')", "Decimal('-inf')"}) {
        pybind11::object d = pyEval(special);
        bool isNull = false;
        EXPECT_EQ(decimalToInt32(d, isNull, 2), INT_MIN) << special;
        EXPECT_TRUE(isNull);
        isNull = false;
        EXPECT_EQ(decimalToInt64(d, isNull, U), LLONG_MIN) << special;
        EXPECT_TRUE(isNull);
        isNull = false;
        EXPECT_EQ(decimalToInt128(d, isNull, 0), krv::NULL_INT128_DECIMAL) << special;
        EXPECT_TRUE(isNull);
        EXPECT_EQ(getDecimalScale(d), U) << special;
    }
    EXPECT_EQ(getDecimalScale(pyEval("Decimal('1.239')")), 3);
    EXPECT_EQ(getDecimalScale(pyEval("Decimal('1E+2')")), -2);
    EXPECT_EQ(getDecimalScale(pyEval("Decimal('7')")), 0);
}

TEST(DecimalUnits, PowersAndScaleChecks) {
    EXPECT_EQ(text128(static_cast<krv::int128>(pow10Int128(0))), "1");
    EXPECT_EQ(text128(static_cast<krv::int128>(pow10Int128(18))), "1000000000000000000");
    EXPECT_EQ(text128(static_cast<krv::int128>(pow10Int128(38))), "1" + std::string(38, '0'));
    EXPECT_EQ(errorOf([] { checkDecimalScale(krv::DT_DECIMAL32, 10); }), "Invalid decimal scale 10 for DECIMAL32.");
    EXPECT_EQ(errorOf([] { checkDecimalScale(krv::DT_DECIMAL64, -1); }), "Invalid decimal scale -1 for DECIMAL64.");
    EXPECT_EQ(errorOf([] { checkDecimalScale(krv::DT_DECIMAL128, 39); }), "Invalid decimal scale 39 for DECIMAL128.");
    EXPECT_EQ(errorOf([] { checkDecimalScale(krv::DT_DECIMAL128, 38); }), "<no error>");
    EXPECT_EQ(errorOf([] { checkDecimalScale(krv::DT_DECIMAL32, 0); }), "<no error>");
}
