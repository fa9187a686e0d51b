// Decimal scalars and the shared decimal helpers: scale ranges, text,
// rescaling with rounding half away from zero, overflow and assignment.
#include <gtest/gtest.h>

#include <limits>

#include "krv/decimal.h"
#include "krv/exceptions.h"
#include "krv/temporal.h"

using namespace krv;

namespace {

// Builds a 128-bit integer from text, because C++ has no literal of that width. The digits are
// gathered as a positive number and negated last: "-12" goes 1, 12, then -12. The text must be
// plain digits after an optional minus, as nothing else is checked.
int128 big(const char* digits) {
    int128 v = 0;
    bool neg = *digits == '-';
    for (const char* p = digits + (neg ? 1 : 0); *p; ++p) v = v * 10 + (*p - '0');
    return neg ? -v : v;
}

TEST(DecimalText, PrintsExactlyScaleFractionDigits) {
    // The constructors take the scale first and the raw integer second, and the value is raw /
    // 10^scale. So raw -5 at scale 2 must be padded to "-0.05", keeping a sign that the zero whole
    // part cannot carry. A null prints as empty text.
    struct {
        ConstantSP v;
        const char* text;
    } rows[] = {
        {new Decimal32(2, 12345), "123.45"},
        {new Decimal32(2, -5), "-0.05"},
        {new Decimal32(3, 1000), "1.000"},
        {new Decimal64(0, 7), "7"},
        {new Decimal64(18, -1), "-0.000000000000000001"},
        {new Decimal128(38, 1), "0.00000000000000000000000000000000000001"},
        {new Decimal128(0, big("-170141183460469231731687303715884105727")),
         "-170141183460469231731687303715884105727"},
        {new Decimal32(2, NULL_INT), ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(r.v->getString(), r.text);
    }
}

TEST(DecimalScale, ValidRangesPerWidth) {
    // The limits are the number of decimal digits that always fit the raw integer: 9 for 32 bits,
    // 18 for 64 and 38 for 128.
    EXPECT_NO_THROW(Decimal32(9, 1));
    EXPECT_NO_THROW(Decimal64(18, 1));
    EXPECT_NO_THROW(Decimal128(38, 1));
    EXPECT_THROW(Decimal32(10, 1), RuntimeException);
    EXPECT_THROW(Decimal64(19, 1), RuntimeException);
    EXPECT_THROW(Decimal128(39, 1), RuntimeException);
    EXPECT_THROW(Decimal32(-1, 1), RuntimeException);
    // EXPECT_THROW above only proves the exception type, so the message is checked by catching it
    // here.
    try {
        Decimal32(10, 1);
    } catch (const RuntimeException& e) {
        EXPECT_STREQ(e.what(), "Invalid scale 10 for DECIMAL32: the scale must be between 0 and 9.");
    }
    Decimal64 d(4, 5);
    // The scale is reported through the generic type parameter, so code holding only a Constant
    // can read it.
    EXPECT_EQ(d.getExtraParamForType(), 4);
    EXPECT_EQ(d.getType(), DT_DECIMAL64);
    EXPECT_EQ(d.getCategory(), DENARY);
}

TEST(DecimalRescale, ReadsAtAnotherScaleRoundingHalfAwayFromZero) {
    struct {
        long long raw;
        int from, to;
        long long expected;
    } rows[] = {
        {12345, 4, 2, 123},  {12355, 4, 2, 124},  {-12355, 4, 2, -124}, {12349, 4, 3, 1235},
        {12345, 4, 6, 1234500}, {5, 1, 0, 1},     {-5, 1, 0, -1},        {4, 1, 0, 0},
        {0, 18, 0, 0},       {999999999999999999LL, 18, 0, 1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.raw) + " " + std::to_string(r.from) + "->" + std::to_string(r.to));
        Decimal64 d(r.from, r.raw);
        long long expected = r.expected;
        EXPECT_EQ(d.getDecimal64(r.to), expected);
        EXPECT_EQ(static_cast<long long>(d.getDecimal128(r.to)), expected);
        // Starts as true so that the check below fails unless rescale128 clears the flag itself on
        // success.
        bool overflow = true;
        EXPECT_EQ(static_cast<long long>(decimal_util::rescale128(r.raw, r.from, r.to, overflow)), expected);
        EXPECT_FALSE(overflow);
    }
    // A null has to be recognised before scaling and turned into the null of the target width;
    // treated as a number, it would overflow instead.
    EXPECT_EQ(Decimal64(2, NULL_LONG).getDecimal32(4), NULL_INT);
}

TEST(DecimalRescale, OverflowThrowsOrIsReported) {
    // 10^10 needs no rescaling here, yet it still has to be range-checked when narrowed to 32
    // bits.
    EXPECT_THROW(Decimal64(0, 10000000000LL).getDecimal32(0), RuntimeException);
    EXPECT_THROW(Decimal32(0, 3).getDecimal32(9), RuntimeException);  // 3e9 > INT_MAX
    // 2 * 10^9 is just below the 32-bit limit of 2147483647, so this and the line above bracket
    // the boundary.
    EXPECT_EQ(Decimal32(0, 2).getDecimal32(9), 2000000000);
    EXPECT_THROW(Decimal128(0, big("10000000000000000000")).getDecimal64(0), RuntimeException);
    EXPECT_THROW(Decimal64(2, 1).getDecimal64(19), RuntimeException);  // invalid target scale
    bool overflow = false;
    // 2 * 10^38 passes the int128 maximum of about 1.7 * 10^38, while 10^38 fits. The second call
    // gets the flag still set by the first and must reset it.
    decimal_util::rescale128(big("2"), 0, 38, overflow);
    EXPECT_TRUE(overflow);
    decimal_util::rescale128(big("1"), 0, 38, overflow);
    EXPECT_FALSE(overflow);
    EXPECT_EQ(decimal_util::pow10_128(38), big("100000000000000000000000000000000000000"));
    EXPECT_EQ(decimal_util::pow10_64(18), 1000000000000000000LL);
}

TEST(DecimalRead, OtherScalarsReadAsDecimals) {
    EXPECT_EQ(Int(12).getDecimal32(2), 1200);
    // The double nearest to 1.005 lies slightly below it, so multiplying by 100 and rounding would
    // give 100. The expected 101 requires rounding by the decimal digits as written.
    EXPECT_EQ(Double(1.005).getDecimal64(2), 101);
    EXPECT_EQ(Double(-1.005).getDecimal64(2), -101);
    EXPECT_EQ(Float(0.1f).getDecimal64(3), 100);
    EXPECT_EQ(Double(2.5).getDecimal32(0), 3);
    EXPECT_EQ(Double(NULL_DOUBLE).getDecimal64(2), NULL_LONG);
    // 2000000000 fits an INT, but at scale 2 it becomes 2 * 10^11, which does not fit a 32-bit raw
    // value.
    EXPECT_THROW(Int(2000000000).getDecimal32(2), RuntimeException);
    EXPECT_EQ(Decimal64(2, 12345).getDouble(), 123.45);
    EXPECT_EQ(Decimal32(1, 25).getInt(), 3);
    // Reading as a plain integer answers overflow with null, unlike the decimal getters, which
    // throw.
    EXPECT_EQ(Decimal128(0, big("100000000000000000000")).getLong(), NULL_LONG);  // does not fit
}

TEST(DecimalAssign, ScalesWholeValuesAndRefusesTheRest) {
    struct {
        const char* what;
        ConstantSP source;
        bool ok;
        // Refused rows expect 777, the value the target holds beforehand, which proves that a
        // failed assign leaves it alone.
        long long raw;  // at scale 2; NULL_LONG = null
    } rows[] = {
        {"INT", new Int(12), true, 1200},
        {"LONG", new Long(-5), true, -500},
        {"SHORT", new Short(3), true, 300},
        {"DOUBLE half away", new Double(1.125), true, 113},
        {"negative DOUBLE", new Double(-1.125), true, -113},
        {"FLOAT", new Float(0.1f), true, 10},
        {"STRING", new String("1.250"), true, 125},
        {"STRING exponent", new String("-1.5e1"), true, -1500},
        {"DECIMAL rescaled", new Decimal64(3, 1235), true, 124},
        {"null INT", new Int(NULL_INT), true, NULL_LONG},
        {"empty STRING", new String(""), true, NULL_LONG},
        {"unreadable STRING", new String("1.2.3"), false, 777},
        {"overflow", new Long(100000000000000000LL), false, 777},
        {"BOOL refused", new Bool(1), false, 777},
        {"DATE refused", new Date(3), false, 777},
        {"VOID refused", new Void(true), false, 777},
    };
    // assign reports failure by its result and does not throw. Each row gets a fresh target, so no
    // outcome depends on an earlier row.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        Decimal64 d(2, 777);
        EXPECT_EQ(d.assign(r.source), r.ok);
        if (r.raw == NULL_LONG) EXPECT_TRUE(d.isNull());
        else EXPECT_EQ(d.getRaw(), r.raw);
    }
    // The same rule at 32 bits: 2147483647 * 100 overflows, and an empty pointer is refused too.
    Decimal32 small(2, 1);
    EXPECT_FALSE(small.assign(new Int(2147483647)));
    EXPECT_EQ(small.getRaw(), 1);
    EXPECT_FALSE(small.assign(ConstantSP()));
}

TEST(DecimalParse, ScaleGivenOrTakenFromTheText) {
    struct {
        const char* text;
        // -1 asks for the scale to be taken from the count of digits after the point, so "1.250"
        // gets 3 and keeps its trailing zero. A given scale rounds: "0.05" at 1 becomes "0.1".
        int scale;
        int expectScale;
        const char* expectText;  // null: empty result
    } rows[] = {
        {"1.250", -1, 3, "1.250"},
        {"12", -1, 0, "12"},
        {"-0.5", 0, 0, "-1"},
        {"0.05", 1, 1, "0.1"},
        {"123.456", 2, 2, "123.46"},
        {"+7.", -1, 0, "7"},
        {".5", -1, 1, "0.5"},
        {"1e3", 0, 0, "1000"},
        {"abc", 2, 0, nullptr},
        {"1.2.3", 2, 0, nullptr},
        {"1,5", 2, 0, nullptr},
        {"-", 2, 0, nullptr},
        {"1e", 2, 0, nullptr},
        {"1.0000000000000000001", -1, 0, nullptr},  // 19 digits after "." exceed DECIMAL64
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        ConstantSP v = Decimal64::parseDecimal(r.text, r.scale);
        // Unreadable text gives an empty pointer, not a null decimal, so the pointer must be
        // tested before use.
        if (!r.expectText) {
            EXPECT_FALSE(v);
            continue;
        }
        ASSERT_TRUE(v);
        EXPECT_EQ(v->getType(), DT_DECIMAL64);
        EXPECT_EQ(v->getExtraParamForType(), r.expectScale);
        EXPECT_EQ(v->getString(), r.expectText);
    }
    EXPECT_EQ(Decimal64::parseDecimal("99999999999", 0)->getString(), "99999999999");
    EXPECT_FALSE(Decimal32::parseDecimal("99999999999", 0));  // beyond DECIMAL32
    // Empty text, by contrast, is a valid null: the pointer is set and the requested scale is
    // kept.
    ConstantSP null = Decimal32::parseDecimal("", 2);
    ASSERT_TRUE(null);
    EXPECT_TRUE(null->isNull());
    EXPECT_EQ(null->getExtraParamForType(), 2);
    // A scale outside the range throws even though the text is readable; only trouble with the
    // text itself is answered with an empty pointer.
    EXPECT_THROW(Decimal128::parseDecimal("1.5", 39), RuntimeException);
    const char* max38 = "1.7014118346046923173168730371588410572";  // 38 digits, 37 after "."
    ConstantSP wide = Decimal128::parseDecimal(max38, -1);
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->getString(), max38);
}

TEST(DecimalSetters, WriteInPlaceAtOwnScale) {
    Decimal32 d(2, 0);
    d.setInt(12);
    EXPECT_EQ(d.getRaw(), 1200);
    d.setDouble(1.005);
    EXPECT_EQ(d.getRaw(), 101);
    // Extra digits are rounded to the object's own scale: -3.14159 becomes raw -314.
    d.setString("-3.14159");
    EXPECT_EQ(d.getRaw(), -314);
    d.setDecimalRaw(42);
    EXPECT_EQ(d.getString(), "0.42");
    d.setDouble(std::numeric_limits<double>::quiet_NaN());
    EXPECT_TRUE(d.isNull());
    // Puts a non-null value back, so that the refusals below have something visible to preserve.
    d.setDecimalRaw(7);
    // Setters throw where assign returns false. 2^40 does not fit 32 bits, and the range check
    // must come before the write.
    EXPECT_THROW(d.setDecimalRaw(static_cast<int128>(1) << 40), RuntimeException);
    EXPECT_THROW(d.setInt(2000000000), RuntimeException);
    EXPECT_THROW(d.setString("x"), RuntimeException);
    EXPECT_EQ(d.getRaw(), 7);  // unchanged by the refusals
    // The 128-bit null marker does not fit 32 bits either, so it has to be mapped to null before
    // the range check.
    d.setDecimalRaw(NULL_INT128_DECIMAL);
    EXPECT_TRUE(d.isNull());
}

}  // namespace
