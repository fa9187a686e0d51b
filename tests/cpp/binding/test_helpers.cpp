// Interpreter version check, UTF-8 repair and check, and type requests of DataType values.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <climits>
#include <string>
#include <vector>

#include "core/exceptions.h"
#include "core/helpers.h"
#include "core/pybind.h"
#include "krv/expression.h"
#include "krv/function_def.h"
#include "krv/scalar.h"
#include "krv/table.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "values/function_objects.h"

using namespace pybind_kalvero;

TEST(InterpreterVersion, MatchesOnlyTheCompiledRelease) {
    struct Case {
        const char* compiled;
        const char* running;
        bool accepted;
    };
    const Case cases[] = {
        {"3.9", "3.9.18 (main, Jan  1 2024, 00:00:00) [GCC 12.2.0]", true},
        {"3.9", "3.9", true},
        {"3.9", "3.9+", true},
        {"3.9", "3.10.4 (main)", false},
        {"3.9", "3.90.1", false},
        {"3.9", "3.8.10", false},
        {"3.11", "3.11.7 (main)", true},
        {"3.11", "3.1.2", false},
        {"3.11", "3.110", false},
        {"3.11", "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(interpreterVersionMatches(c.compiled, c.running), c.accepted) << c.compiled << " vs " << c.running;
}

TEST(EscapeInvalidUtf8, KeepsWellFormedAndEscapesEachBadByteAlone) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"", ""},
        {"plain ascii", "plain ascii"},
        {"a\xFF" "b", "a\\xFFb"},
        {"\xC3\xA9", "\xC3\xA9"},                          // e acute
        {"\xE2\x82\xAC", "\xE2\x82\xAC"},                  // euro sign
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},          // U+1F600
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},          // U+10FFFF, the last code point
        {"x\xC3", "x\\xC3"},                               // lead cut off by the end
        {"\xE2\x82" "A", "\\xE2\\x82A"},                   // third byte is no continuation
        {"\x80", "\\x80"},                                 // stray continuation
        {"\xC0\xAF", "\\xC0\\xAF"},                        // overlong '/'
        {"\xC1\xBF", "\\xC1\\xBF"},                        // overlong
        {"\xE0\x80\xAF", "\\xE0\\x80\\xAF"},               // overlong three-byte form
        {"\xF0\x80\x80\xAF", "\\xF0\\x80\\x80\\xAF"},      // overlong four-byte form
        {"\xED\xA0\x80", "\\xED\\xA0\\x80"},               // encoded surrogate U+D800
        {"\xED\x9F\xBF", "\xED\x9F\xBF"},                  // U+D7FF, just below the surrogates
        {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},      // above U+10FFFF
        {"\xF5\x80\x80\x80", "\\xF5\\x80\\x80\\x80"},      // lead byte beyond the range
        {"\xFE\xFF", "\\xFE\\xFF"},
        {"ok\xC3\xA9\xFFok", "ok\xC3\xA9\\xFFok"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},  // NUL is valid
    };
    for (const Case& c : cases) EXPECT_EQ(escapeInvalidUtf8(c.input), c.expected) << c.input;
}

TEST(EscapeInvalidUtf8, AgreesWithPythonsStrictDecoder) {
    // Python's strict UTF-8 decoder, with every rejected byte written as
    // "\xHH", is the reference: for all two-byte texts and for random texts
    // that mix ASCII, lead bytes and continuation bytes.
    namespace py = pybind11;
    py::dict scope;
    py::exec(R"(
import codecs
codecs.register_error("krv_hex", lambda e: ("".join("\\x%02X" % b for b in e.object[e.start:e.end]), e.end))
def reference(data):
    return data.decode("utf-8", "krv_hex").encode("utf-8")
)",
             scope);
    py::object reference = scope["reference"];
    auto check = [&](const std::string& input) {
        const std::string expected = reference(py::bytes(input)).cast<std::string>();
        ASSERT_EQ(escapeInvalidUtf8(input), expected) << py::repr(py::bytes(input)).cast<std::string>();
    };
    for (int a = 0; a < 256; ++a)
        for (int b = 0; b < 256; ++b) check(std::string{static_cast<char>(a), static_cast<char>(b)});

    const unsigned char pool[] = {'a', 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
                                  0xE0, 0xE1, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF};
    unsigned state = 12345;
    for (int n = 0; n < 20000; ++n) {
        std::string input;
        const int length = 1 + n % 7;
        for (int i = 0; i < length; ++i) {
            state = state * 1103515245u + 12345u;
            input.push_back(static_cast<char>(pool[(state >> 16) % sizeof(pool)]));
        }
        check(input);
    }
}

TEST(ValidUtf8, AgreesWithPythonsStrictDecoder) {
    // Texts of ASCII runs of 0 to 19 bytes (so that the eight-byte steps end
    // at every offset of what follows), valid sequences of two to four bytes,
    // and now and then a byte that starts, continues or breaks one.
    namespace py = pybind11;
    py::dict scope;
    py::exec(R"(
def valid(data):
    try:
        data.decode("utf-8")
        return True
    except UnicodeDecodeError:
        return False
)",
             scope);
    py::object reference = scope["valid"];
    const char* sequences[] = {"\xC3\xA9", "\xE6\x97\xA5", "\xF0\x9F\x98\x80", "\xED\x9F\xBF", "\xF4\x8F\xBF\xBF"};
    const unsigned char pool[] = {0x80, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
    unsigned state = 777;
    auto next = [&state] { return (state = state * 1103515245u + 12345u) >> 16; };
    int valid = 0;
    for (int n = 0; n < 20000; ++n) {
        std::string input;
        const unsigned pieces = 1 + next() % 4;
        for (unsigned k = 0; k < pieces; ++k) {
            input.append(next() % 20, 'a');
            if (next() % 5 == 0) input.push_back(static_cast<char>(pool[next() % sizeof(pool)]));
            else input.append(sequences[next() % 5]);
        }
        const bool expected = reference(py::bytes(input)).cast<bool>();
        valid += expected;
        ASSERT_EQ(validUtf8(input), expected) << py::repr(py::bytes(input)).cast<std::string>();
    }
    // Both outcomes are well represented.
    EXPECT_GT(valid, 2000);
    EXPECT_LT(valid, 18000);
    EXPECT_TRUE(validUtf8(std::string(1000, 'x')));
    EXPECT_TRUE(validUtf8(std::string("a\0b", 3)));
}

namespace {

// A value object holding a DataType's engine value, as the DataType class does.
class HeldValue : public TervaneScalar {
public:
    using TervaneScalar::TervaneScalar;
    pybind11::object getDataType() const override { return pybind11::none(); }
    std::string OperatorStr() const override { return getString(); }
    std::string OperatorRepr() const override { return getString(); }
    pybind11::object toPython() const override { return pybind11::none(); }
};

HeldValue dataTypeValue(int value) { return HeldValue(krv::ConstantSP(new krv::EnumInt("T", value))); }

}  // namespace

TEST(GetTypeRequestOf, ReadsCodeAndDecimalScale) {
    using converter::UNSET_SCALE;
    struct Case {
        int value;
        int type;
        int scale;
    };
    const Case cases[] = {
        {krv::DT_INT, krv::DT_INT, UNSET_SCALE},
        {krv::DT_STRING, krv::DT_STRING, UNSET_SCALE},
        {krv::DT_DECIMAL32, krv::DT_DECIMAL32, 0},
        {krv::DT_DECIMAL128, krv::DT_DECIMAL128, 0},
        {krv::DT_INT + 64, krv::DT_INT + 64, UNSET_SCALE},
        {krv::DT_DECIMAL64 + 64, krv::DT_DECIMAL64 + 64, 0},
        {krv::Util::encodeType(krv::DT_DECIMAL32, 2), krv::DT_DECIMAL32, 2},
        {krv::Util::encodeType(static_cast<krv::DATA_TYPE>(krv::DT_DECIMAL64 + 64), 2), 102, 2},
        {krv::Util::encodeType(krv::DT_DECIMAL128, 38), krv::DT_DECIMAL128, 38},
        {static_cast<int>(0x80000000u | (3u << 16) | krv::DT_INT), 0, UNSET_SCALE},  // scale on a non-decimal
    };
    for (const Case& c : cases) {
        const converter::TypeRequest request = converter::getTypeRequestOf(dataTypeValue(c.value));
        EXPECT_EQ(request.type, c.type) << c.value;
        EXPECT_EQ(request.scale, c.scale) << c.value;
    }
}

TEST(GetTypeRequestOf, RefusesAnObjectWithoutValue) {
    try {
        converter::getTypeRequestOf(HeldValue());
        FAIL() << "no exception";
    } catch (const BindInterfaceException& e) {
        EXPECT_STREQ(e.what(), "Invalid Reference of Object.");
    }
}

TEST(FindRowByKey, FindsTheRowOrGivesTheVoidConstant) {
    krv::VectorSP names = krv::Util::createVector(krv::DT_STRING, 0, 2);
    krv::VectorSP counts = krv::Util::createVector(krv::DT_INT, 0, 2);
    names->append(krv::ConstantSP(new krv::String("a")));
    names->append(krv::ConstantSP(new krv::String("b")));
    counts->append(krv::ConstantSP(new krv::Int(1)));
    counts->append(krv::ConstantSP(new krv::Int(2)));
    krv::TableSP table = krv::Util::createTable({"name", "count"}, {names, counts});

    krv::ConstantSP row = findRowByKey(table, "name", "b");
    ASSERT_TRUE(row->isDictionary());
    EXPECT_EQ(row->getMember(krv::ConstantSP(new krv::String("count")))->getInt(), 2);

    EXPECT_EQ(findRowByKey(table, "name", "c").get(), krv::Expression::void_.get());
    EXPECT_EQ(findRowByKey(table, "missing", "a").get(), krv::Expression::void_.get());
}

TEST(FunctionDefText, EngineTextReachesPythonEscaped) {
    namespace py = pybind11;
    krv::ConstantSP function(new krv::FunctionDef(krv::SYSTEM_FUNC, "f\xFF" "g\xED\xA0\x80", 0, 0, true, false, false, true));
    TervaneFunctionDef wrapper(function, TervaneFunctionDef::ENGINE_FUNCTION, py::none(), false);
    EXPECT_EQ(wrapper.OperatorStr(), "f\\xFFg\\xED\\xA0\\x80");
    EXPECT_EQ(wrapper.OperatorRepr(), "FunctionDef(f\\xFFg\\xED\\xA0\\x80)");
    EXPECT_NO_THROW(py::str(wrapper.OperatorRepr()));  // strict UTF-8 decoding

    TervaneFunctionDef unbound;
    try {
        unbound.OperatorStr();
        FAIL() << "no exception";
    } catch (const BindInterfaceException& e) {
        EXPECT_STREQ(e.what(), "Invalid Reference of Object.");
    }
}

TEST(GetDtypeAttribute, GivesTheDtypeOrNothing) {
    namespace py = pybind11;
    EXPECT_FALSE(converter::getDtypeAttribute(py::int_(1)));
    py::object array = py::module_::import("numpy").attr("zeros")(2, "int32");
    EXPECT_TRUE(converter::getDtypeAttribute(array).is(array.attr("dtype")));

    py::object fake = py::module_::import("types").attr("SimpleNamespace")(py::arg("dtype") = "int32");
    try {
        converter::getDtypeAttribute(fake);
        FAIL() << "no exception";
    } catch (const py::type_error& e) {
        EXPECT_STREQ(e.what(), "Object of type 'str' is not an instance of 'dtype'");
    }
}
