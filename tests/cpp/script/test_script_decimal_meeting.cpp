// Values made from decimals of two types or scales keep every value exactly
// in the widest type at the largest scale, or fail with the decimal
// overflow error where a kept value does not fit; the exact comparisons of
// the set operations, `in` and `asof` place a DECIMAL128 value too large for
// the other side's scale outside it. Copies of keyed tables keep their keys.
// (The seeded comparison with Python's decimal is in the Python tests; these
// cases run the same paths under the sanitizers.)
#include <gtest/gtest.h>

#include <string>

#include "krv/kalvero_lib.h"
#include "krv/type_traits.h"
#include "krv/util.h"
#include "support/test_helpers.h"

using namespace krv;

namespace {

class ScriptDecimalMeetingTest : public ::testing::Test {
protected:
    ConstantSP run(const std::string& script) { return KalveroLib::execute(session, script); }
    // "TYPE(scale) text", or "error: " and the error's text.
    std::string outcome(const std::string& script) {
        std::string text;
        const std::string error = krvtest::errorOf([&] {
            const ConstantSP r = run(script);
            text = Util::getDataTypeString(r->getType());
            if (isDecimalType(r->getType())) text += "(" + std::to_string(r->getExtraParamForType()) + ")";
            text += " " + r->getString();
        });
        if (error == "<no error>") return text;
        const size_t at = error.rfind(" at line ");
        return "error: " + (at == std::string::npos ? error : error.substr(0, at) + ".");
    }
    SmartPointer<Session> session = KalveroLib::createSession();
};

TEST_F(ScriptDecimalMeetingTest, NewValuesKeepEveryValue) {
    const std::pair<const char*, const char*> cases[] = {
        {"iif([true, false], decimal64([2.25, 0], 2), decimal32([0, 1.5], 1))", "DECIMAL64(2) [2.25,1.50]"},
        {"iif([true, false, true], decimal32([\"1.5\", NULL, \"2\"], 1), decimal128([\"0.001\", \"7\", \"0\"], 3))",
         "DECIMAL128(3) [1.500,7.000,2.000]"},
        {"iif([false], decimal64([\"9000000000000000000\"], 0), decimal64([\"1.5\"], 1))", "DECIMAL64(1) [1.5]"},
        {"iif([true], decimal64([\"9000000000000000000\"], 0), decimal64([\"1.5\"], 1))",
         "error: Decimal overflow: the value does not fit DECIMAL64 at scale 1."},
        {"join(decimal32([\"1.5\"], 1), decimal128([\"0.125\"], 3))", "DECIMAL128(3) [1.500,0.125]"},
        {"ifNull(decimal32([NULL, \"1.5\"], 1), decimal64([\"2.25\", \"9\"], 2))", "DECIMAL64(2) [2.25,1.50]"},
        {"nullFill(decimal32([NULL, \"1.5\"], 1), decimal64(\"2.25\", 2))", "DECIMAL64(2) [2.25,1.50]"},
        {"coalesce(decimal32([NULL, NULL, \"1\"], 1), decimal64([NULL, \"2.25\", \"3\"], 2), 4)",
         "DECIMAL64(2) [4.00,2.25,1.00]"},
        {"each(i -> iif(i == 0, decimal32(\"1.5\", 1), decimal64(\"0.25\", 2)), [0, 1])", "DECIMAL64(2) [1.50,0.25]"},
        {"x = decimal32([1.5], 1); append!(x, decimal64([\"2.5\"], 3)); x", "DECIMAL32(1) [1.5,2.5]"},
        {"x = decimal32([1.5], 1); append!(x, decimal64([\"2.25\"], 2)); x",
         "error: Decimal overflow: the value does not fit DECIMAL32 at scale 1."},
        {"decimal32(NULL, 3) + decimal128(\"170000000000000000000000000000000000\", 0)", "DECIMAL128(3) "},
        {"ratios(decimal32([3, 2], 0))", "DOUBLE [,0.6666666666666666]"},
    };
    for (const auto& [script, want] : cases) EXPECT_EQ(outcome(script), want) << script;
}

TEST_F(ScriptDecimalMeetingTest, ExactComparisonsPlaceValuesWithoutAFormOutside) {
    run("big = decimal128([\"3.0\", \"17000000000000000000000000000000000000\", \"2.0\", \"5.0\"], 1);"
        "small = decimal128([\"3.000\", \"5.000\"], 3)");
    const std::pair<const char*, const char*> cases[] = {
        {"intersection(set(big), set(small))", "DECIMAL128(1) set(3.0,5.0)"},
        {"difference(set(big), set(small))", "DECIMAL128(1) set(17000000000000000000000000000000000000.0,2.0)"},
        {"big in small", "BOOL [true,false,false,true]"},
        {"small in big", "BOOL [true,true]"},
        {"asof(small, big)", "INT [0,1,-1,1]"},
        {"union(set(decimal128([\"100000000000000000000000000000000000000\"], 0)), set(decimal128([\"1.5\"], 1)))",
         "error: Decimal overflow: the value does not fit DECIMAL128 at scale 1."},
    };
    for (const auto& [script, want] : cases) EXPECT_EQ(outcome(script), want) << script;
}

TEST_F(ScriptDecimalMeetingTest, CopiesOfKeyedTablesKeepTheirKeys) {
    for (const char* make : {"keyedTable(`k, table([1, 2] as k, [1.0, 2.0] as v))",
                             "keyedStreamTable(`k, table([1, 2] as k, [1.0, 2.0] as v))"}) {
        for (const char* copy : {"copy", "deepCopy"}) {
            SCOPED_TRACE(std::string(copy) + " of " + make);
            run(std::string("src = ") + make + "; cp = " + copy + "(src); " +
                "tableInsert(cp, table([1, 3] as k, [9.0, 3.0] as v))");
            EXPECT_EQ(run("size(cp)")->getInt(), 3);
            EXPECT_EQ(run("size(src)")->getInt(), 2);
            EXPECT_EQ(run("[1, 3] in cp")->getString(), "[true,true]");
        }
    }
}

}  // namespace
