// Type specifications: the `type` argument as a type request.
#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>
#include <string>

#include "convert/type_spec.h"
#include "core/exceptions.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "support/test_helpers.h"
#include "binding_test_module.h"
#include "test_convert_support.h"

namespace py = pybind11;
using converter::parseTypeSpec;
using converter::parseTypeString;
using converter::TypeRequest;
using converttest::pyEval;

namespace {

constexpr int U = INT_MIN;

std::string specError(const std::string& expression) {
    return krvtest::errorOf([&] { parseTypeSpec(pyEval(expression)); });
}

}  // namespace

TEST(ParseTypeString, NamesArraysAndDecimals) {
    struct Case {
        const char* text;
        int code;
        int scale;
    };
    const Case cases[] = {
        {"int", 4, U},
        {"Decimal32(4)", 37, 4},
        {"DECIMAL128(10)[]", 103, 10},
        {"double[]", 80, U},
        {"DECIMAL032(2)", 37, 2},
        {"decimal64(3)[]", 102, 3},
        {"INT[][]", 132, U},
        {"nanotimestamp", 14, U},
        {"void", 0, U},
        {"VOID[]", 64, U},
    };
    for (const Case& c : cases) {
        const TypeRequest r = parseTypeString(c.text);
        EXPECT_EQ(r.type, c.code) << c.text;
        EXPECT_EQ(r.scale, c.scale) << c.text;
    }
}

// A long run of "[]" is counted, not recursed into.
TEST(ParseTypeString, LongArraySuffixes) {
    std::string text = "INT";
    for (int i = 0; i < 1000000; ++i) text += "[]";
    EXPECT_EQ(parseTypeString(text).type, 4 + 64 * 1000000);
    EXPECT_EQ(parseTypeString("DECIMAL64(3)[][]"), (TypeRequest{38 + 128, 3}));
}

// A name the engine does not know is refused with the fixed text rather than
// taken as VOID (the engine's answer for it). A leading blank does not match
// the decimal form and goes to the same lookup.
TEST(ParseTypeString, RefusesUnknownNames) {
    for (const char* text : {"no such type", " DECIMAL32(2)", "INTT", "DOUBEL[]", "", "[]"})
        EXPECT_EQ(krvtest::errorOf([&] { parseTypeString(text); }), "Conversion failed. Specify a valid type.")
            << '"' << text << '"';
}

TEST(ParseTypeString, RefusesOtherDecimalWidths) {
    EXPECT_EQ(krvtest::errorOf([] { parseTypeString("DECIMAL16(2)"); }),
              "Invalid type string. Unsupported DECIMAL16.");
    EXPECT_EQ(krvtest::errorOf([] { parseTypeString("DECIMAL0016(2)"); }),
              "Invalid type string. Unsupported DECIMAL16.");
    EXPECT_THROW(parseTypeString("DECIMAL32(99999999999)"), std::out_of_range);
    EXPECT_NO_THROW(parseTypeString("DECIMAL32(2)"));
}

TEST(ParseTypeSpec, AcceptedForms) {
    struct Case {
        const char* expression;
        int code;
        int scale;
    };
    const Case cases[] = {
        {"None", 42, U},
        {"4", 4, U},
        {"'DECIMAL64(4)'", 38, 4},
        {"['DECIMAL32(2)', None]", 37, U},
        {"['INT', 3]", 4, 3},
        {"[16]", 16, U},
        {"['DOUBLE']", 16, U},
        {"[37, 5]", 37, 5},
        {"[38, -3]", 38, -3},
        // Anything else is a code as int() reads it, whether or not it names a type.
        {"True", 1, U},
        {"False", 0, U},
        {"3.9", 3, U},
        {"-3.9", -3, U},
        {"b'5'", 5, U},
        {"99", 99, U},
        {"[4.9]", 4, U},
        {"[True]", 1, U},
        {"[-1, 2]", -1, 2},
        {"[39, True]", 39, 1},
        {"['INT', False]", 4, 0},
    };
    for (const Case& c : cases) {
        const TypeRequest r = parseTypeSpec(pyEval(c.expression));
        EXPECT_EQ(r.type, c.code) << c.expression;
        EXPECT_EQ(r.scale, c.scale) << c.expression;
    }
    EXPECT_EQ(parseTypeSpec(pyEval("None")).word(), 0x800000000000002AULL);
}

TEST(ParseTypeSpec, RefusedForms) {
    const std::string valid = "Conversion failed. Specify a valid type.";
    // Nothing is appended to the fixed texts.
    for (const char* spec : {"[]", "[1, 2, 3]", "('INT', 2)", "()", "object()", "2**40", "2**31", "-2**31 - 1",
                             "1e300", "float('nan')", "b'x'", "'NOPE'"})
        EXPECT_EQ(specError(spec), valid) << spec;
    for (const char* spec : {"[None]", "[2**40]", "[object()]", "[b'x']"})
        EXPECT_EQ(specError(spec),
                  "Conversion failed. Specify a valid type, the first element of the list must be of type int, str or "
                  "DataType.")
            << spec;
    for (const char* spec : {"['INT', 'x']", "['INT', 2.0]", "[39, (1,)]"})
        EXPECT_EQ(specError(spec),
                  "Conversion failed. Specify a valid type, the second element of the list must be of type int or "
                  "None.")
            << spec;
    EXPECT_THROW(parseTypeSpec(pyEval("['INT', 2**40]")), py::cast_error);
    EXPECT_NO_THROW(parseTypeSpec(pyEval("[4, 2]")));
}

// A DataType object (here a stand-in class registered as the DataType class)
// gives the type it carries; in a list its scale can be replaced or removed.
TEST(ParseTypeSpec, DataTypeObjects) {
    converter::setDataTypeClass(converttest::wrapperClass());
    py::object decimal = converttest::wrap(new krv::Int(krv::Util::encodeType(krv::DT_DECIMAL64, 4)));
    py::object plain = converttest::wrap(new krv::Int(krv::DT_INT));
    py::list alone, rescaled, unscaled;
    alone.append(decimal);
    rescaled.append(decimal);
    rescaled.append(5);
    unscaled.append(decimal);
    unscaled.append(py::none());
    EXPECT_EQ(parseTypeSpec(decimal), (TypeRequest{38, 4}));
    EXPECT_EQ(parseTypeSpec(alone), (TypeRequest{38, 4}));
    EXPECT_EQ(parseTypeSpec(rescaled), (TypeRequest{38, 5}));
    EXPECT_EQ(parseTypeSpec(unscaled), (TypeRequest{38, U}));
    EXPECT_EQ(parseTypeSpec(plain), (TypeRequest{4, U}));
    py::object empty = converttest::wrap(krv::ConstantSP());
    EXPECT_EQ(krvtest::errorOf([&] { parseTypeSpec(empty); }), "Invalid Reference of Object.");
    // Back to the module's own DataType class for the tests that follow.
    converter::setDataTypeClass(bindingtest::valueModule().attr("DataType"));
}
