// Text between the engine and Python, and the null tests of Python values.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "convert/from_python_scalar.h"
#include "convert/python_text.h"
#include "core/helpers.h"
#include "test_convert_support.h"

namespace py = pybind11;
using converttest::pyEval;

// The length is passed separately from the bytes, so the input may hold anything, a NUL included.
// In the second input 0xFF has no place in UTF-8 and 0xC3 opens a two-byte sequence that the end
// cuts off: of four bytes, "a" and "b" remain.
TEST(DecodeUtf8Lenient, DropsInvalidBytesAndLogsOnce) {
    testing::internal::CaptureStderr();
    py::str valid = converter::decodeUtf8Lenient("caf\xC3\xA9", 5);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(valid.cast<std::string>(), "caf\xC3\xA9");

    testing::internal::CaptureStderr();
    py::str repaired = converter::decodeUtf8Lenient("a\xFF" "b\xC3", 4);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(repaired.cast<std::string>(), "ab");
    // A strict decode that fails sets a Python error; left pending, it would surface in some
    // later, unrelated call.
    EXPECT_FALSE(PyErr_Occurred());
    EXPECT_NE(log.find("ERROR"), std::string::npos) << log;
    // The literals are split after \xFF because a following "b" would be read as another hex digit
    // of the escape.
    EXPECT_NE(log.find("Cannot decode data: a\xFF" "b\xC3, Please encode the string using the UTF-8 format."),
              std::string::npos)
        << log;
    // Two bad bytes in one text still give a single line.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;

    // The explicit length keeps the part after the NUL, which the constructor from a C string
    // would drop.
    const std::string withNul("a\0b", 3);
    EXPECT_EQ(converter::decodeUtf8Lenient(withNul.data(), 3).cast<std::string>(), withNul);
    EXPECT_EQ(converter::decodeUtf8Lenient("", 0).cast<std::string>(), "");
}

TEST(ToStdString, StrAsItIsOthersThroughStr) {
    EXPECT_EQ(converter::toStdString(pyEval("'h\\u00e9'")), "h\xC3\xA9");
    EXPECT_EQ(converter::toStdString(pyEval("12")), "12");
    EXPECT_EQ(converter::toStdString(pyEval("np.dtype('datetime64[s]')")), "datetime64[s]");
    EXPECT_EQ(converter::toStdString(pyEval("frozenset")), "<class 'frozenset'>");
    converttest::exec(
        "class BadStr:\n"
        "    def __str__(self): raise KeyError('no text')\n");
    EXPECT_THROW(converter::toStdString(pyEval("BadStr()")), py::error_already_set);
    // A lone surrogate is a valid Python str but has no UTF-8 form.
    EXPECT_THROW(converter::toStdString(pyEval("'\\ud800'")), py::error_already_set);
}

TEST(LogError, WritesOneErrorLine) {
    testing::internal::CaptureStderr();
    pybind_kalvero::logError("something failed");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("ERROR"), std::string::npos);
    EXPECT_NE(log.find("something failed"), std::string::npos);
}

// Infinities count as NaN here, for Python and numpy floats alike. 3.0e38 lies just below the
// float32 maximum of about 3.4e38 and must stay an ordinary value. Decimal and datetime64 missing
// values answer false to both tests, although toConstant still turns them into typed nulls.
TEST(NullTests, PythonMissingValues) {
    struct Case {
        const char* value;
        bool nan;
        bool null;
    };
    const Case cases[] = {
        {"None", false, true},
        {"pd.NA", false, true},
        {"pd.NaT", false, true},
        {"float('nan')", true, true},
        {"float('-inf')", true, true},
        {"np.float64('inf')", true, true},
        {"np.float32('nan')", true, true},
        {"np.float32('-inf')", true, true},
        {"np.float32(3.0e38)", false, false},
        {"1.5", false, false},
        {"0", false, false},
        {"Decimal('nan')", false, false},
        {"np.datetime64('NaT')", false, false},
        {"'nan'", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(converter::isNaNValue(pyEval(c.value)), c.nan) << c.value;
        EXPECT_EQ(converter::isNullValue(pyEval(c.value)), c.null) << c.value;
    }
}
