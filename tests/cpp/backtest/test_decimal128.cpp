/*
 * Checks decimal arithmetic on 128-bit raw integers with 8 decimal places: a table of operations,
 * then conversion, negation and ordering. amount() turns the table's text into operands and show()
 * turns results back, so results and exception messages are compared as plain strings. One raw
 * value is reserved as null, and the limits of the range are written as words.
 */
#include <gtest/gtest.h>

#include <string>

#include "krv/decimal.h"
#include "krvplugin/Decimal128.h"
#include "support/test_helpers.h"

using krv::decimal128;
using krv::int128;

namespace {

// The raw value that marks null; it lies one below the lowest usable amount, -MAX_RAW.
constexpr int128 MIN_RAW = krv::nullOf<int128>();
// One is added before negating because the smallest 128-bit integer has no positive counterpart.
constexpr int128 MAX_RAW = -(MIN_RAW + 1);

// An amount written in decimal text, or one of the marks "null", "max", "-max", "raw1".
decimal128 amount(const std::string& text) {
    // The marks are tested first because they are words, not decimal text for the parser.
    if (text == "null") return decimal128::null();
    if (text == "max") return decimal128::fromRaw(MAX_RAW);
    if (text == "-max") return decimal128::fromRaw(-MAX_RAW);
    if (text == "raw1") return decimal128::fromRaw(1);
    int128 raw = 0;
    // Parses at 8 places, so "1.5" becomes raw 150000000. A text that fails to parse marks the
    // test as failed but does not stop it.
    EXPECT_TRUE(krv::decimal_util::parse(text.data(), text.size(), 8, raw)) << text;
    return decimal128::fromRaw(raw);
}

// Names null and max as amount() does; other values, -max included, are printed as digits with 8
// places.
std::string show(decimal128 d) {
    if (d.isNull()) return "null";
    if (d.raw() == MAX_RAW) return "max";
    return krv::decimal_util::toString(d.raw(), 8);
}

struct Case {
    char op;
    const char* left;
    const char* right;
    const char* expected;  // an amount with 8 places, or the exact message
};

// The table keeps c_str() pointers into this string, so it must outlive the cases and stay
// unchanged.
const std::string NULL_MSG = "[PLUGIN::BACKTEST] null value in decimal128 operations";

}  // namespace

// Results are cut toward zero: 1 / 3 gives 0.33333333 and -1 / 3 gives -0.33333333. In raw terms
// -0.00000003 * 0.5 is -1.5, which becomes -1.
TEST(Decimal128, ArithmeticTable) {
    // A zero divisor is reported ahead of a null dividend. Multiplication is bounded by the
    // unreduced raw product: 10^12 squared needs 10^20 * 10^20 = 10^40, beyond 128 bits, while
    // 10^11 squared needs 10^38 and fits. Division is bounded by its result: 10^25 / 2 passes
    // although its scaled dividend is 10^41.
    const Case cases[] = {
        {'+', "1.5", "2.25", "3.75000000"},
        {'-', "1", "3", "-2.00000000"},
        {'*', "1.5", "2.25", "3.37500000"},
        {'/', "1", "3", "0.33333333"},
        {'/', "-1", "3", "-0.33333333"},
        {'/', "1", "7", "0.14285714"},
        {'/', "7", "2", "3.50000000"},
        {'/', "1", "-4", "-0.25000000"},
        {'*', "0.00000001", "0.5", "0.00000000"},
        {'*', "-0.00000001", "0.5", "0.00000000"},
        {'/', "0", "5", "0.00000000"},
        {'/', "5", "0", "[PLUGIN::BACKTEST] decimal128 division by zero"},
        {'/', "null", "0", "[PLUGIN::BACKTEST] decimal128 division by zero"},
        {'+', "max", "raw1", "[PLUGIN::BACKTEST] Decimal add overflow."},
        {'+', "max", "0", "max"},
        {'+', "-max", "-0.00000001", "[PLUGIN::BACKTEST] Decimal add overflow."},
        {'-', "-max", "raw1", "[PLUGIN::BACKTEST] Decimal sub overflow."},
        {'-', "max", "-0.00000001", "[PLUGIN::BACKTEST] Decimal sub overflow."},
        {'*', "1000000000000", "1000000000000", "[PLUGIN::BACKTEST] Decimal mul overflow."},
        {'/', "10000000000000000000000000", "2", "5000000000000000000000000.00000000"},
        {'/', "1000000000000000000000000000000", "0.3", "[PLUGIN::BACKTEST] Decimal div overflow."},
        // Both sides of the 64-bit and the unreduced paths: products and
        // quotients below and above 2^63, dividends below and above 2^100 raw.
        {'*', "-0.00000003", "0.5", "-0.00000001"},
        {'*', "100000", "100000", "10000000000.00000000"},
        {'*', "100000000000", "0.5", "50000000000.00000000"},
        {'*', "-100000000000", "-100000000000", "10000000000000000000000.00000000"},
        // Raw values at the ends of 64 bits, whose products leave 64 bits.
        {'*', "-92233720368.54775808", "1", "-92233720368.54775808"},
        {'*', "92233720368.54775807", "-1", "-92233720368.54775807"},
        {'+', "-92233720368.54775808", "-0.00000001", "-92233720368.54775809"},
        {'/', "-7", "2", "-3.50000000"},
        {'/', "1", "-3", "-0.33333333"},
        {'/', "1000000000000", "3", "333333333333.33333333"},
        {'/', "20000000000000000000000", "3", "6666666666666666666666.66666666"},
        {'/', "-20000000000000000000000", "7", "-2857142857142857142857.14285714"},
        {'/', "1", "100000000000", "0.00000000"},
        {'/', "100000000000", "-100000000000", "-1.00000000"},
        // A null on either side is refused by every operator.
        {'+', "1", "null", NULL_MSG.c_str()},
        {'-', "1", "null", NULL_MSG.c_str()},
        {'*', "1", "null", NULL_MSG.c_str()},
        {'/', "1", "null", NULL_MSG.c_str()},
        {'+', "null", "1", NULL_MSG.c_str()},
        {'+', "null", "0", NULL_MSG.c_str()},
        {'-', "null", "0", NULL_MSG.c_str()},
        {'*', "null", "0", NULL_MSG.c_str()},
        {'/', "null", "1", NULL_MSG.c_str()},
    };
    for (const Case& c : cases) {
        // Built outside the try block, so an exception while making the operands is not mistaken
        // for the operator's outcome.
        const decimal128 l = amount(c.left), r = amount(c.right);
        std::string got;
        try {
            decimal128 result;
            switch (c.op) {
                case '+': result = l + r; break;
                case '-': result = l - r; break;
                case '*': result = l * r; break;
                default: result = l / r; break;
            }
            got = show(result);
        } catch (const std::exception& e) {
            // The message takes the place of the result, so an unexpected exception shows up as a
            // mismatch and the remaining cases still run.
            got = e.what();
        }
        EXPECT_EQ(got, c.expected) << c.left << ' ' << c.op << ' ' << c.right;
        // Compares the left operand with a freshly built one, which would expose an operator that
        // changes it.
        EXPECT_EQ(show(l), show(amount(c.left))) << "operands are unchanged";
    }
}

// Integers are scaled on construction, 5 becoming raw 500000000, while fromRaw takes the number as
// it is. Negating null keeps it null, and null sorts below the lowest amount.
TEST(Decimal128, InlinePartsTestNothing) {
    EXPECT_EQ(amount("3.375").toDouble(), 3.375);
    EXPECT_EQ(decimal128::fromRaw(1).toDouble(), 1e-8);
    EXPECT_EQ(decimal128(5).raw(), 500000000);
    EXPECT_EQ(decimal128(-2LL).raw(), -200000000);
    EXPECT_TRUE((-decimal128::null()).isNull());
    EXPECT_EQ((-amount("1.5")).raw(), -150000000);
    EXPECT_LT(decimal128::null(), decimal128::fromRaw(-MAX_RAW));
    EXPECT_EQ(decimal128::one(), decimal128(1));
}
