// Decimal keys are their exact values: grouping (group by, context by,
// groupby and the other grouping functions), joins, sorts, ranks, as-of
// searches, the positions of extremes in rows and windows, dictionaries and
// sets tell apart decimals that differ only in a
// digit a double cannot hold (DECIMAL128 at scale 18 one unit apart,
// DECIMAL64 cents near 9e13), and take a decimal of one scale as equal to
// the same value at another (1.50 at scale 2 is 1.5 at scale 1) but never
// to a value that rounds to it.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "krv/kalvero_lib.h"
#include "krv/table.h"
#include "krv/type_traits.h"
#include "krv/util.h"
#include "support/test_helpers.h"

using namespace krv;

namespace {

class ScriptDecimalKeysTest : public ::testing::Test {
protected:
    void SetUp() override {
        run("x = decimal128([\"1.000000000000000002\", \"1.000000000000000001\", \"1.000000000000000003\", "
            "\"1.000000000000000002\", NULL], 18);"
            "c = decimal64([\"90000000000000.02\", \"90000000000000.01\", \"90000000000000.03\", "
            "\"90000000000000.02\", NULL], 2);"
            "v = [1, 2, 3, 4, 5];"
            "t = table(x, c, v);"
            "r = table(decimal128([\"1.000000000000000003\", \"1.000000000000000001\"], 18) as x, [7, 8] as w);"
            "one = table(decimal32([1.5, 1.6, 2.0], 1) as k, [1, 2, 3] as a);"
            "two = table(decimal64([1.50, 1.55, 1.60, 2.00], 2) as k, [7, 8, 9, 10] as b);"
            "whole = table([2, 1] as k, [5, 6] as d);"
            "wl = table(c[[0, 2]] as t, [1, 2] as a);"
            "wr = table(decimal64([\"90000000000000.01\", \"90000000000000.025\", \"90000000000000.03\"], 3) as t, "
            "[7, 8, 9] as b)");
    }
    ConstantSP run(const std::string& script) { return KalveroLib::execute(session, script); }
    // A vector as "TYPE(scale) text", a table as its columns' "name:text"
    // joined by spaces, or "error: " and the error's text.
    std::string outcome(const std::string& script) {
        std::string text;
        const std::string error = krvtest::errorOf([&] {
            const ConstantSP r = run(script);
            if (!r->isTable()) {
                text = Util::getDataTypeString(r->getType());
                if (isDecimalType(r->getType())) text += "(" + std::to_string(r->getExtraParamForType()) + ")";
                text += " " + r->getString();
                return;
            }
            auto* t = static_cast<Table*>(r.get());
            for (INDEX c = 0; c < t->columns(); ++c)
                text += (c ? " " : "") + t->getColumnName(c) + ":" + t->getColumn(c)->getString();
        });
        if (error == "<no error>") return text;
        const size_t at = error.rfind(" at line ");
        return "error: " + (at == std::string::npos ? error : error.substr(0, at) + ".");
    }

    SmartPointer<Session> session = KalveroLib::createSession();
};

TEST_F(ScriptDecimalKeysTest, GroupsJoinsAndSortsTellCloseDecimalsApart) {
    const std::pair<std::string, std::string> cases[] = {
        // grouping: three DECIMAL128 keys one unit apart, and the null
        {"select count(*) as n from t group by x",
         "x:[,1.000000000000000001,1.000000000000000002,1.000000000000000003] n:[1,1,2,1]"},
        {"select count(*) as n from t group by c",
         "c:[,90000000000000.01,90000000000000.02,90000000000000.03] n:[1,1,2,1]"},
        {"select sum(v) as s from t group by x, c",
         "x:[,1.000000000000000001,1.000000000000000002,1.000000000000000003] "
         "c:[,90000000000000.01,90000000000000.02,90000000000000.03] s:[5,2,5,3]"},
        {"exec count(*) from t context by x", "INT [2,1,1,2,1]"},
        {"exec v from t order by x desc", "INT [3,1,4,2,5]"},
        {"exec v from t order by c", "INT [5,2,1,4,3]"},
        {"groupby(sum, v, x)", "key:[1.000000000000000001,1.000000000000000002,1.000000000000000003] sum:[2,5,3]"},
        {"contextby(count, v, c)", "INT [2,1,1,2,]"},
        {"groups(c)", "ANY 90000000000000.01->[1]\n90000000000000.02->[0,3]\n90000000000000.03->[2]\n"},
        {"pivot(sum, v, x, c)",
         "key:[1.000000000000000001,1.000000000000000002,1.000000000000000003] 90000000000000.01:[2,,] "
         "90000000000000.02:[,5,] 90000000000000.03:[,,3]"},
        // joins: each right key matches its own left rows only
        {"ej(t, r, `x)", "x:[1.000000000000000001,1.000000000000000003] c:[90000000000000.01,90000000000000.03] "
                         "v:[2,3] w:[8,7]"},
        {"exec w from lj(t, r, `x)", "INT [,8,7,,]"},
        {"exec v from fj(t, r, `x)", "INT [1,2,3,4,5]"},
        {"exec w from sej(t, r, `x)", "INT [8,7]"},
        {"exec v from lsj(t, r, `x)", "INT [2,3]"},
        // keys of two scales: 1.5 is 1.50, 1.55 matches no DECIMAL32(1) key
        {"ej(one, two, `k)", "k:[1.5,1.6,2.0] a:[1,2,3] b:[7,9,10]"},
        {"lj(two, one, `k)", "k:[1.50,1.55,1.60,2.00] b:[7,8,9,10] a:[1,,2,3]"},
        {"fj(one, two, `k)", "k:[1.50,1.60,2.00,1.55] a:[1,2,3,] b:[7,9,10,8]"},
        {"ej(one, whole, `k)", "k:[2.0] a:[3] d:[5]"},
        {"ej(whole, two, `k)", "k:[2] d:[5] b:[10]"},
        // as-of searches by the exact times
        {"exec w from aj(table(x), r, `x)", "INT [8,8,7,8,]"},
        {"asof(sort(c), c)", "INT [3,1,4,3,0]"},
        {"asof(decimal32([1.5, 2.5], 1), decimal64([1.49, 1.50, 2.51], 2))", "INT [-1,0,1]"},
        {"exec sum_b from wj(wl, wr, -0.01:0, <[sum(b)]>, `t)", "LONG [7,17]"},
        {"exec sum_b from wj(wl, wr, -0.005:0, <[sum(b)]>, `t)", "LONG [,17]"},
        {"exec sum_b from pwj(wl, wr, 0:0, <[sum(b)]>, `t)", "LONG [7,9]"},
        // sorts, searches, ranks
        {"sort(x)", "DECIMAL128(18) [,1.000000000000000001,1.000000000000000002,1.000000000000000002,"
                    "1.000000000000000003]"},
        {"isort(c, false)", "INT [2,0,3,1,4]"},
        {"binsrch(sort(c), c)", "INT [2,1,4,2,-1]"},
        {"binsrch(decimal64([1.25, 1.50], 2), [1.5, 1.55, 1.25])", "INT [1,-1,0]"},
        {"binsrch(decimal64([1.25, 1.50], 2), decimal32([1.3, 1.5], 1))", "INT [-1,1]"},
        {"rank(x)", "DOUBLE [2.5,1,4,2.5,]"},
        {"denseRank(c)", "INT [2,1,3,2,]"},
        {"cumrank(x)", "DOUBLE [1,1,3,2.5,]"},
        {"cumnunique(c)", "INT [1,2,3,3,3]"},
        {"mrank(x, true, 3)", "DOUBLE [,,3,2,]"},
        {"tmrank([1, 2, 3, 4, 5], x, true, 3)", "DOUBLE [1,1,3,2,]"},
        {"mode(x)", "DECIMAL128(18) 1.000000000000000002"},
        {"isDuplicated(c)", "BOOL [false,false,false,true,false]"},
        {"segmentby(sum, v, x)", "LONG [1,2,3,4,5]"},
        // positions of extremes and ranks within rows and windows
        {"rowImax(x, reverse(x))", "INT [0,1,0,0,1]"},
        {"rowIminLast(x, reverse(x))", "INT [0,0,1,1,1]"},
        {"rowRank(fixedLengthArrayVector(x, reverse(x)))", "DOUBLE[] [[1,],[1,2],[1.5,1.5],[2,1],[,1]]"},
        {"mimax(x, 2)", "INT [,0,1,0,0]"},
        {"miminLast(x, 3)", "INT [,,1,0,1]"},
        {"topRange(x)", "INT [0,0,2,0,]"},
        {"tmTopRange(v, x, 3)", "INT [0,0,2,0,]"},
        {"movingTopNIndex(x, 3, 1)", "INT[] [[0],[1],[1],[1],[3]]"},
        {"atImax(x, v)", "INT 3"},
        // keys and values within the rows of array vectors
        {"rowGroupby(count, fixedLengthArrayVector(v, v), fixedLengthArrayVector(x, reverse(x)))[1]",
         "INT[] [[1],[1,1],[2],[1,1],[1]]"},
        {"rowGroupby(sum, fixedLengthArrayVector(c, c), fixedLengthArrayVector(v, v))[1]",
         "DECIMAL64[] [[180000000000000.04],[180000000000000.02],[180000000000000.06],[180000000000000.04],[NULL]]"},
        {"y = x[0:4]; rowAlign(fixedLengthArrayVector(y, y), fixedLengthArrayVector(reverse(y), reverse(y)), "
         "\"inner\")[0]",
         "INT[] [[0,1],[],[],[0,1]]"},
    };
    for (const auto& [script, expected] : cases) EXPECT_EQ(outcome(script), expected) << script;
}

// A dictionary or set of decimals holds each exact value: a key of another
// scale finds its equal, a key with a digit past the key scale finds
// nothing and is refused as a new key instead of being rounded onto one.
TEST_F(ScriptDecimalKeysTest, DictionariesAndSetsOfDecimalsAreExact) {
    run("d = dict(decimal32([1.5], 1), [7]); s = set(decimal64([1.50, 1.55], 2));"
        "w = dict(x[[0, 1]], [1, 2])");
    const std::pair<std::string, std::string> cases[] = {
        {"d[decimal64(1.50, 2)]", "INT 7"},
        {"d[decimal128(1.5, 20)]", "INT 7"},
        {"isNull(d[decimal64(1.51, 2)])", "BOOL true"},
        {"w[x[1]]", "INT 2"},
        {"w[x[0]]", "INT 1"},
        {"decimal32([1.5, 1.6], 1) in s", "BOOL [true,false]"},
        {"decimal128([\"1.55\", \"1.551\"], 3) in s", "BOOL [true,false]"},
        {"s.erase!(decimal32([1.5], 1)); s", "DECIMAL64(2) set(1.55)"},
    };
    for (const auto& [script, expected] : cases) EXPECT_EQ(outcome(script), expected) << script;
    EXPECT_NE(outcome("d[decimal64(1.51, 2)] = 3"), "INT 3");
    EXPECT_EQ(outcome("size(d)"), "INT 1");
}

}  // namespace
