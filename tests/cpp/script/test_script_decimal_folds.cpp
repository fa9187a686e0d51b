// Sums and extremes of decimals keep the decimal type and scale and are
// exact: sum, cumsum, rowSum, msum, tmsum, the group by and context by sums and
// the grouping functions add the unscaled values, max, min and their
// running, row-wise, moving and grouped forms compare them, so no digit is
// lost to doubles. A sum the type cannot hold is the decimal overflow
// error; nulls are skipped and no value gives the type's null. Inputs long
// enough for the worker pool give the same answer on one thread and on
// several.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "krv/decimal.h"
#include "krv/kalvero_lib.h"
#include "krv/table.h"
#include "krv/type_traits.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "runtime/worker_pool.h"
#include "support/pool_size.h"
#include "support/test_helpers.h"

using namespace krv;
using krvtest::PoolSize;

namespace {

class ScriptDecimalFoldsTest : public ::testing::Test {
protected:
    ConstantSP run(const std::string& script) { return KalveroLib::execute(session, script); }
    // "TYPE(scale) text" of the result (a table's last column), "null" for a
    // null scalar, or "error: " and the error's text.
    std::string outcome(const std::string& script) {
        std::string text;
        const std::string error = krvtest::errorOf([&] {
            ConstantSP r = run(script);
            if (r->isTable()) r = static_cast<Table*>(r.get())->getColumn(r->columns() - 1);
            text = Util::getDataTypeString(r->getType());
            if (isDecimalType(r->getType())) text += "(" + std::to_string(r->getExtraParamForType()) + ")";
            text += " " + (r->isScalar() && r->isNull() ? std::string("null") : r->getString());
        });
        if (error == "<no error>") return text;
        // Without the script position the evaluator adds ("... at line 1, column 8.").
        const size_t at = error.rfind(" at line ");
        return "error: " + (at == std::string::npos ? error : error.substr(0, at) + ".");
    }
    static std::string overflow(const char* type, int scale) {
        return "error: Decimal overflow: the value does not fit " + std::string(type) + " at scale " +
               std::to_string(scale) + ".";
    }

    SmartPointer<Session> session = KalveroLib::createSession();
};

// 2^127 - 1, the largest DECIMAL128 unit, and the largest DECIMAL64 one.
const std::string MAX128 = "170141183460469231731687303715884105727";
const std::string MAX64 = "9223372036854775807";

TEST_F(ScriptDecimalFoldsTest, SumsAndExtremesKeepTypeAndScaleExactly) {
    run("big = decimal128([\"" + MAX128 + "\", \"" + MAX128 + "\", \"-" + MAX128 + "\"], 0);"
        "wide = decimal64([\"9007199254740992\", \"9007199254740993\", \"-9007199254740993\"], 0);"
        "long = decimal64(take(0.01, 3000), 2); long[1500] = NULL; long[2999] = 5.25;"
        "t = table([1, 2, 1, 3, 2] as g, decimal128([\"12345678901234567.01\", \"0.10\", \"0.02\", NULL, "
        "\"-0.30\"], 2) as x)");
    const std::pair<std::string, std::string> cases[] = {
        // sum
        {"sum(decimal128([\"12345678901234567.01\", \"0.02\"], 2))", "DECIMAL128(2) 12345678901234567.03"},
        {"sum(decimal64([0.1, 0.2], 2))", "DECIMAL64(2) 0.30"},
        {"sum(decimal32([0.1, NULL, 0.2], 3))", "DECIMAL32(3) 0.300"},
        {"sum(long)", "DECIMAL64(2) 35.23"},  // past a block, a null skipped
        {"sum(big)", "DECIMAL128(0) " + MAX128},  // a partial total past the type's range
        {"sum(decimal64([\"" + MAX64 + "\", \"1\", \"-1\"], 0))", "DECIMAL64(0) " + MAX64},
        {"sum(decimal64(take(int(NULL), 3), 2))", "DECIMAL64(2) null"},
        {"sum(decimal64(take(1, 0), 4))", "DECIMAL64(4) null"},
        {"sum(decimal32(1.5, 1))", "DECIMAL32(1) 1.5"},
        {"sum(decimal32([21474836.47, 0.01], 2))", overflow("DECIMAL32", 2)},
        {"sum(decimal64([\"" + MAX64 + "\", \"1\"], 0))", overflow("DECIMAL64", 0)},
        {"sum(decimal128([\"" + MAX128 + "\", \"1\"], 0))", overflow("DECIMAL128", 0)},
        // max and min compare the units, not their nearest doubles
        {"max(wide)", "DECIMAL64(0) 9007199254740993"},
        {"min(wide)", "DECIMAL64(0) -9007199254740993"},
        {"max(decimal128([NULL, \"1.0000000000000000000000000000000000001\", "
         "\"1.0000000000000000000000000000000000002\"], 37))",
         "DECIMAL128(37) 1.0000000000000000000000000000000000002"},
        {"min(decimal32(take(int(NULL), 2), 2))", "DECIMAL32(2) null"},
        // running forms
        {"cumsum(decimal64([NULL, 0.1, NULL, 0.2], 2))", "DECIMAL64(2) [,0.10,0.10,0.30]"},
        {"cumsum(decimal32([21474836.47, 0.01, -0.01], 2))", overflow("DECIMAL32", 2)},
        {"cumsum(big)", overflow("DECIMAL128", 0)},
        {"cumsum(long)[2999]", "DECIMAL64(2) 35.23"},
        {"cummax(wide)", "DECIMAL64(0) [9007199254740992,9007199254740993,9007199254740993]"},
        {"cummin(decimal32([NULL, 0.3, NULL, 0.1, 0.2], 1))", "DECIMAL32(1) [,0.3,0.3,0.1,0.1]"},
        // row-wise: the type and scale `+` gives the columns
        {"rowSum(decimal64([0.1, 0.2, NULL], 2), decimal32([0.001, NULL, NULL], 3), [1, NULL, NULL])",
         "DECIMAL64(3) [1.101,0.200,]"},
        {"rowSum(table(decimal128([\"12345678901234567.01\"], 2) as a, decimal64([0.02], 2) as b))",
         "DECIMAL128(2) [12345678901234567.03]"},
        {"rowSum(decimal64([0.1], 2), [0.5])", "DOUBLE [0.6]"},
        {"rowSum(decimal32([21474836.47], 2), decimal32([0.01], 2))", overflow("DECIMAL32", 2)},
        {"rowMax(wide, decimal64([1, NULL, NULL], 0))", "DECIMAL64(0) [9007199254740992,9007199254740993,-9007199254740993]"},
        {"rowMin(decimal64([0.25, NULL], 2), decimal32([0.3, NULL], 1))", "DECIMAL64(2) [0.25,]"},
        // moving windows
        {"msum(decimal64([0.1, 0.2, NULL, 0.4], 2), 2)", "DECIMAL64(2) [,0.30,0.20,0.40]"},
        {"msum(decimal64([0.1, NULL, NULL, 0.4], 2), 2, 1)", "DECIMAL64(2) [0.10,0.10,,0.40]"},
        {"msum(big, 2)", overflow("DECIMAL128", 0)},
        {"msum(big, 3)", "DECIMAL128(0) [,," + MAX128 + "]"},
        {"msum(long, 1000)[2999]", "DECIMAL64(2) 15.24"},
        {"mmax(wide, 2)", "DECIMAL64(0) [,9007199254740993,9007199254740993]"},
        {"mmin(decimal32([0.3, NULL, 0.1, 0.2], 1), 2, 1)", "DECIMAL32(1) [0.3,0.3,0.1,0.1]"},
        // grouped
        {"select sum(x) from t group by g", "DECIMAL128(2) [12345678901234567.03,-0.20,]"},
        {"select max(x) from t group by g", "DECIMAL128(2) [12345678901234567.01,0.10,]"},
        {"select min(x) from t group by g", "DECIMAL128(2) [0.02,-0.30,]"},
        {"select sum(x) from t context by g",
         "DECIMAL128(2) [12345678901234567.03,-0.20,12345678901234567.03,,-0.20]"},
        {"select cumsum(x) from t context by g",
         "DECIMAL128(2) [12345678901234567.01,0.10,12345678901234567.03,,-0.20]"},
        {"select sum(x) from t", "DECIMAL128(2) [12345678901234566.83]"},
        {"groupby(sum, decimal64([0.1, 0.2, 0.3], 2), [1, 1, 2])", "DECIMAL64(2) [0.30,0.30]"},
        {"groupby(max, wide, [1, 1, 1])", "DECIMAL64(0) [9007199254740993]"},
        {"groupby(sum, wide, [\"a\", \"b\", \"a\"])", "DECIMAL64(0) [-1,9007199254740993]"},
        {"contextby(sum, decimal64([0.1, 0.2, 0.3], 2), [1, 2, 1])", "DECIMAL64(2) [0.40,0.20,0.40]"},
        {"rolling(sum, decimal64([0.1, 0.2, 0.3], 2), 2)", "DECIMAL64(2) [0.30,0.50]"},
        {"select sum(x) from table([1, 1] as g, decimal32([21474836.47, 0.01], 2) as x) group by g",
         overflow("DECIMAL32", 2)},
        {"groupby(sum, decimal32([21474836.47, 0.01], 2), [1, 1])", overflow("DECIMAL32", 2)},
    };
    for (const auto& [script, expected] : cases) EXPECT_EQ(outcome(script), expected) << script;
}

// Windows that sum, compare or pick values give the input's type and scale
// and its exact values, for the three widths: the time-based forms, the
// first and last values of moving windows, the functions over each window
// (moving, window, twindow, tmoving), also inside context by, and the
// positive streaks. Averages stay DOUBLE.
TEST_F(ScriptDecimalFoldsTest, WindowsKeepTypeAndScale) {
    run("d = decimal64([1.25, 2.50, 0.75], 2); h = decimal32([1.5, NULL, 0.2, 0.3], 1);"
        "w = decimal128([\"1.000000000000000001\", \"2.000000000000000002\", NULL, \"0.000000000000000003\"], 18);"
        "t4 = [2024.01.01, 2024.01.02, 2024.01.03, 2024.01.05]; t3 = t4[0:3];"
        "q = table(symbol([\"a\", \"b\", \"a\", \"a\"]) as s, t4 as day, w)");
    const std::pair<std::string, std::string> cases[] = {
        {"moving(sum, d, 2)", "DECIMAL64(2) [,3.75,3.25]"},
        {"moving(max, d, 2)", "DECIMAL64(2) [,2.50,2.50]"},
        {"moving(first, w, 2)", "DECIMAL128(18) [,1.000000000000000001,2.000000000000000002,]"},
        {"moving(avg, d, 2)", "DOUBLE [,1.875,1.625]"},
        {"window(sum, d, 0:1)", "DECIMAL64(2) [3.75,3.25,0.75]"},
        {"window(min, h, -1:0)", "DECIMAL32(1) [1.5,1.5,0.2,0.2]"},
        {"twindow(sum, w, t4, -1:0)", "DECIMAL128(18) [1.000000000000000001,3.000000000000000003,"
                                      "2.000000000000000002,0.000000000000000003]"},
        {"tmoving(max, t3, d, 2)", "DECIMAL64(2) [1.25,2.50,2.50]"},
        {"tmsum(t3, d, 2)", "DECIMAL64(2) [1.25,3.75,3.25]"},
        {"tmsum(t4, w, 3)", "DECIMAL128(18) [1.000000000000000001,3.000000000000000003,3.000000000000000003,"
                            "0.000000000000000003]"},
        {"tmsum(t4, h, 2)", "DECIMAL32(1) [1.5,1.5,0.2,0.3]"},
        {"tmmax(t4, w, 2)", "DECIMAL128(18) [1.000000000000000001,2.000000000000000002,2.000000000000000002,"
                            "0.000000000000000003]"},
        {"tmmin(t4, h, 3)", "DECIMAL32(1) [1.5,1.5,0.2,0.2]"},
        {"tmfirst(t4, w, 2)", "DECIMAL128(18) [1.000000000000000001,1.000000000000000001,2.000000000000000002,"
                              "0.000000000000000003]"},
        {"tmlast(t3, d, 2)", "DECIMAL64(2) [1.25,2.50,0.75]"},
        {"tmavg(t3, d, 2)", "DOUBLE [1.25,1.875,1.625]"},
        {"mfirst(w, 2)", "DECIMAL128(18) [,1.000000000000000001,2.000000000000000002,]"},
        {"mlast(d, 2)", "DECIMAL64(2) [,2.50,0.75]"},
        {"mfirst(h, 2, 1)", "DECIMAL32(1) [1.5,1.5,,0.2]"},
        {"mfirstNot(w, 2)", "DECIMAL128(18) [,1.000000000000000001,2.000000000000000002,0.000000000000000003]"},
        {"mlastNot(h, 3)", "DECIMAL32(1) [,,0.2,0.3]"},
        {"cumPositiveStreak(decimal64([1.25, 2.50, NULL, 0.75, -3.10, 2.01], 2))",
         "DECIMAL64(2) [1.25,3.75,,0.75,0.00,2.01]"},
        {"cumPositiveStreak(w)", "DECIMAL128(18) [1.000000000000000001,3.000000000000000003,,0.000000000000000003]"},
        {"tmsum([1, 2], decimal32([21474836.47, 0.01], 2), 2)", overflow("DECIMAL32", 2)},
        {"cumPositiveStreak(decimal32([21474836.47, 0.01], 2))", overflow("DECIMAL32", 2)},
        // inside context by
        {"select moving(sum, w, 2) from q context by s",
         "DECIMAL128(18) [,,1.000000000000000001,0.000000000000000003]"},
        {"select window(max, w, -1:0) from q context by s",
         "DECIMAL128(18) [1.000000000000000001,2.000000000000000002,1.000000000000000001,0.000000000000000003]"},
        {"select tmsum(day, w, 5) from q context by s",
         "DECIMAL128(18) [1.000000000000000001,2.000000000000000002,1.000000000000000001,1.000000000000000004]"},
        {"select mlast(w, 2) from q context by s", "DECIMAL128(18) [,,,0.000000000000000003]"},
    };
    for (const auto& [script, expected] : cases) EXPECT_EQ(outcome(script), expected) << script;
}

std::string text(__int128 raw, int scale) { return decimal_util::toString(raw, scale); }

// Inputs long enough to be split over the worker pool, with one worker and
// with several: DECIMAL128 values whose sums need all their digits, and
// group 0 holding two of the largest values and, near the end, the
// largest negated, so its total leaves int128 in a part or in the parts
// joined and comes back.
TEST_F(ScriptDecimalFoldsTest, LongInputsOnOneAndOnManyWorkers) {
    const INDEX n = 3 * pool::MORSEL + pool::PARALLEL_MIN / 2 + 777;
    ASSERT_GE(n, pool::PARALLEL_MIN);  // long enough to be split once the pool has workers
    const __int128 max = ~(static_cast<__int128>(1) << 127);
    const __int128 big = static_cast<__int128>(1000000000000000000LL) * 1000000000000LL;  // 10^30
    std::vector<int> g(n);
    std::vector<__int128> x(n);
    for (INDEX i = 0; i < n; ++i) {
        g[i] = 1 + i % 4;
        x[i] = (i % 3 == 0 ? -big : big) + i * 7 + 1;
    }
    g[0] = g[n / 2] = g[n - 5] = 0;
    x[0] = x[n / 2] = max;
    x[n - 5] = -max;
    x[n / 3] = NULL_INT128_DECIMAL;
    VectorSP column = Util::createVector(DT_DECIMAL128, n, 0, true, 2);
    column->setDecimal128(0, n, 2, x.data());
    column->setNullFlag(true);
    std::vector<int> rows(n);
    for (INDEX i = 0; i < n; ++i) rows[i] = i;
    session->setVariable("t", Util::createTable({"i", "g", "x"},
                                                {krvtest::ints(rows), krvtest::ints(g), ConstantSP(column)}));
    // Totals added modulo 2^128: right wherever they end inside int128.
    unsigned __int128 wrapped[5] = {};
    __int128 total[5], most[5], least[5];
    bool any[5] = {};
    for (INDEX i = 0; i < n; ++i) {
        if (x[i] == NULL_INT128_DECIMAL) continue;
        const int k = g[i];
        wrapped[k] += static_cast<unsigned __int128>(x[i]);
        total[k] = static_cast<__int128>(wrapped[k]);
        most[k] = any[k] && most[k] > x[i] ? most[k] : x[i];
        least[k] = any[k] && least[k] < x[i] ? least[k] : x[i];
        any[k] = true;
    }
    std::string sums = "DECIMAL128(2) [", maxima = sums, minima = sums, others = sums;
    for (int k = 0; k < 5; ++k) {
        sums += (k ? "," : "") + text(total[k], 2);
        if (k > 0) others += (k > 1 ? "," : "") + text(total[k], 2);
        maxima += (k ? "," : "") + text(most[k], 2);
        minima += (k ? "," : "") + text(least[k], 2);
    }
    sums += "]";
    others += "]";
    maxima += "]";
    minima += "]";
    ASSERT_EQ(total[0], max);
    // Without group 0 the whole column's sum fits; with it, it does not.
    __int128 rest = 0;
    for (int k = 1; k < 5; ++k) rest += total[k];
    ASSERT_GT(rest, 0);
    for (int workers : {1, 8}) {
        PoolSize pool(workers);
        SCOPED_TRACE("workers " + std::to_string(workers));
        ASSERT_EQ(pool::parallel(n), workers > 1);
        EXPECT_EQ(outcome("select sum(x) from t group by g"), sums);
        EXPECT_EQ(outcome("select max(x) from t group by g"), maxima);
        EXPECT_EQ(outcome("select min(x) from t group by g"), minima);
        EXPECT_EQ(outcome("groupby(sum, exec x from t, exec g from t)"), sums);
        // Each group's running sum ends at its sum (group 0's leaves the
        // type on the way), and its context sum is that sum.
        EXPECT_EQ(outcome("select cumsum(x) from t context by g"), overflow("DECIMAL128", 2));
        EXPECT_EQ(
            outcome("select last(c) from (select g, cumsum(x) as c from t where g != 0 context by g) group by g"),
            others);
        EXPECT_EQ(outcome("select first(s) from (select g, sum(x) as s from t context by g) group by g"), sums);
        EXPECT_EQ(outcome("sum(exec x from t where g != 0)"), "DECIMAL128(2) " + text(rest, 2));
        EXPECT_EQ(outcome("sum(exec x from t)"), overflow("DECIMAL128", 2));
        EXPECT_EQ(outcome("max(exec x from t)"), "DECIMAL128(2) " + text(max, 2));
        // Group 0 without the largest negated: its sum does not fit.
        const std::string without = "from t where i != " + std::to_string(n - 5);
        EXPECT_EQ(outcome("select sum(x) " + without + " group by g"), overflow("DECIMAL128", 2));
        EXPECT_EQ(outcome("select sum(x) " + without + " context by g"), overflow("DECIMAL128", 2));
    }
}

}  // namespace
