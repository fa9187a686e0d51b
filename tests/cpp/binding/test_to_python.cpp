// Engine scalars to native Python values: nulls, texts, decimals digit by
// digit, and the refused types.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <string>
#include <vector>

#include "core/exceptions.h"
#include "core/pybind.h"
#include "krv/decimal.h"
#include "krv/scalar.h"
#include "krv/temporal.h"
#include "values/to_python.h"

namespace py = pybind11;
using converter::toPythonScalar;

namespace {

// Takes ownership of a freshly allocated value, so it must not be given a pointer that something
// else already owns.
krv::ConstantSP held(krv::Constant* value) { return krv::ConstantSP(value); }
// The repr shows the Python type as well as the value: 65 and '65' differ here, while their str
// would be equal.
std::string reprOf(const py::object& object) { return py::repr(object).cast<std::string>(); }

}  // namespace

TEST(ToPythonScalar, NullsAndPlainValues) {
    struct Case {
        krv::ConstantSP value;
        const char* repr;
    };
    // A null string becomes the bytes b'', which tells it from the empty text ''. Char gives its
    // number, Bool(5) counts as True, and a byte that is not valid UTF-8 is dropped. The literal
    // is split after \xff because the b would otherwise be read as another hex digit.
    const Case cases[] = {
        {held(new krv::Int(krv::NULL_INT)), "None"},
        {held(new krv::Long(krv::NULL_LONG)), "None"},
        {held(new krv::Double(krv::NULL_DOUBLE)), "None"},
        {held(new krv::Bool(krv::NULL_BOOL)), "None"},
        {held(new krv::Date(krv::NULL_INT)), "None"},
        {held(new krv::Decimal32(2, INT_MIN)), "None"},
        {held(new krv::String(std::string(), true)), "b''"},
        {held(new krv::String(std::string())), "''"},
        {held(new krv::Char(65)), "65"},
        {held(new krv::Bool(5)), "True"},
        {held(new krv::Float(1.5f)), "1.5"},
        {held(new krv::String(krv::DT_SYMBOL, "sym")), "'sym'"},
        {held(new krv::String(std::string("a\xff" "b"))), "'ab'"},
        {held(new krv::Void(true, false)), "None"},
        {held(new krv::NanoTimestamp(1)), "1"},
    };
    for (const Case& c : cases) EXPECT_EQ(reprOf(toPythonScalar(c.value)), c.repr) << c.repr;
}

TEST(ToPythonScalar, DecimalsAreRebuiltDigitByDigit) {
    // The scale comes first and the unscaled integer second: -12345 with scale 2 is -123.45. Zero
    // keeps its scale, so scale 3 gives 0.000.
    EXPECT_EQ(reprOf(toPythonScalar(held(new krv::Decimal64(2, -12345)))), "Decimal('-123.45')");
    EXPECT_EQ(reprOf(toPythonScalar(held(new krv::Decimal32(3, 0)))), "Decimal('0.000')");
    EXPECT_EQ(reprOf(toPythonScalar(held(new krv::Decimal128(0, -1)))), "Decimal('-1')");
    // Inverting the lone top bit sets the 127 bits below it, which gives 2^127 - 1, the largest
    // signed 128-bit value.
    const krv::int128 largest = ~(static_cast<krv::int128>(1) << 127);
    EXPECT_EQ(py::str(toPythonScalar(held(new krv::Decimal128(0, largest)))).cast<std::string>(),
              "170141183460469231731687303715884105727");
    // One above the smallest 128-bit value, so its magnitude still fits when the sign is taken
    // off.
    EXPECT_EQ(py::str(toPythonScalar(held(new krv::Decimal128(0, -largest)))).cast<std::string>(),
              "-170141183460469231731687303715884105727");
}

TEST(ToPythonScalar, RefusedTypes) {
    const std::pair<krv::ConstantSP, const char*> cases[] = {
        {held(new krv::Point(1, 2)), "Cannot convert POINT Scalar to a python object."},
        {held(new krv::Duration(5)), "Cannot convert DURATION Scalar to a python object."},
        {held(new krv::Handle(3, "h")), "Cannot convert HANDLE Scalar to a python object."},
    };
    for (const auto& c : cases) {
        try {
            toPythonScalar(c.first);
            // Ends the whole test at the first row that converts. An exception of another class is
            // not caught here and fails the test as well.
            FAIL() << c.second;
        } catch (const pybind_kalvero::BindDataException& e) {
            EXPECT_STREQ(e.what(), c.second);
        }
    }
}

TEST(ToDecimalDigits, MostSignificantFirstNothingForZero) {
    std::vector<int> digits;
    // Zero yields no digits, so a caller that needs a 0 has to add it.
    converter::toDecimalDigits(0, digits);
    EXPECT_TRUE(digits.empty());
    // The zero inside the number is kept: 1203 gives 1, 2, 0, 3.
    converter::toDecimalDigits(1203, digits);
    EXPECT_EQ(digits, (std::vector<int>{1, 2, 0, 3}));
    // Needed because the function appends to what the vector already holds.
    digits.clear();
    // The low 64 bits come first and the high 64 bits second, so (0, 1) means 1 * 2^64 + 0.
    converter::toDecimalDigits(0, 1, digits);  // 2^64
    std::string text;
    for (int d : digits) text += static_cast<char>('0' + d);
    EXPECT_EQ(text, "18446744073709551616");
}

TEST(ToDecimalDigits, AppendsAfterExistingDigitsAndReachesTheLargest128BitMagnitude) {
    std::vector<int> digits{9};
    converter::toDecimalDigits(100, digits);
    EXPECT_EQ(digits, (std::vector<int>{9, 1, 0, 0}));
    // Zero adds nothing in the two-word form either, so the four digits stay as they are.
    converter::toDecimalDigits(0, 0, digits);
    EXPECT_EQ(digits.size(), 4u);
    std::vector<int> largest;
    converter::toDecimalDigits(~0ULL, ~0ULL, largest);  // 2^128 - 1
    std::string text;
    for (int d : largest) text += static_cast<char>('0' + d);
    EXPECT_EQ(text, "340282366920938463463374607431768211455");
    std::vector<int> low;
    // 18446744073709551615 has 20 digits, starts with 1 and ends with 5.
    converter::toDecimalDigits(~0ULL, low);  // 2^64 - 1
    EXPECT_EQ(low.size(), 20u);
    EXPECT_EQ(low.front(), 1);
    EXPECT_EQ(low.back(), 5);
}
