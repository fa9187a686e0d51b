// Integer sums are exact or refused: sum, cumsum and the other integer
// sums and folds give the exact sum of the non-null values as LONG (the
// operators' folds in their own type), and fail with the overflow error
// naming the function when it does not fit or is the type's null. Inputs
// long enough for the worker pool give the same answer on one thread and on
// several, whether the overflow lies within a part or only in the parts'
// sums joined.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/int_overflow.h"
#include "krv/kalvero_lib.h"
#include "krv/table.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "runtime/worker_pool.h"
#include "support/pool_size.h"
#include "support/test_helpers.h"

using namespace krv;
using krvtest::PoolSize;

namespace {

constexpr long long P62 = 1LL << 62;

class ScriptIntegerFoldsTest : public ::testing::Test {
protected:
    ConstantSP run(const std::string& script) { return KalveroLib::execute(session, script); }
    // The result's text (a table's last column), or "error: " and the error's text.
    std::string outcome(const std::string& script) {
        std::string text;
        const std::string error = krvtest::errorOf([&] {
            ConstantSP r = run(script);
            if (r->isTable()) r = static_cast<Table*>(r.get())->getColumn(r->columns() - 1);
            text = r->getString();
            if (r->isScalar() && r->isNull()) text = "null";
        });
        if (error == "<no error>") return text;
        // Without the script position the evaluator adds ("... at line 1, column 8.").
        const size_t at = error.rfind(" at line ");
        return "error: " + (at == std::string::npos ? error : error.substr(0, at) + ".");
    }
    static std::string overflow(const char* op, DATA_TYPE type) {
        return "error: " + integerOverflowMessage(op, type);
    }

    SmartPointer<Session> session = KalveroLib::createSession();
};

// Each integer sum and fold gives the exact result, or fails naming the
// function and the type when that result leaves its type or lands on the
// type's null: sums of any integer type as LONG (narrow types never
// overflow), the operators' folds in the values' own type. A sum that fits
// is exact even when a partial total would not; nulls are skipped.
TEST_F(ScriptIntegerFoldsTest, IntegerSumsAreExactOrRefused) {
    run("l = table([1, 2] as k); r = table([1, 2] as k, [9223372036854775807, 1] as y)");
    const std::string sumL = overflow("sum", DT_LONG);
    const std::pair<const char*, std::string> cases[] = {
        {"sum([9223372036854775807, 9223372036854775807])", sumL},
        {"sum(take(4611686018427387904, 4))", sumL},
        {"sum([-9223372036854775807, -1])", sumL},  // the null
        {"sum([9223372036854775807, NULL, 1])", sumL},
        {"x = long(take(1, 2000)); x[1500] = 9223372036854775807; sum(x)", sumL},
        {"cumsum([9223372036854775807, 1, -1])", overflow("cumsum", DT_LONG)},
        {"cumsum([-9223372036854775807, NULL, -1])", overflow("cumsum", DT_LONG)},
        {"rowSum([9223372036854775807, 1], [1, 1])", overflow("rowSum", DT_LONG)},
        {"rowSum(table([9223372036854775807, 4] as a, [1, 5] as b))", overflow("rowSum", DT_LONG)},
        {"rowSum([1, 2], [3, 4], [5, 6], [7, 8], [9223372036854775807, NULL])", overflow("rowSum", DT_LONG)},
        {"cumPositiveStreak([9223372036854775807, 1])", overflow("cumPositiveStreak", DT_LONG)},
        {"groupby(sum, [9223372036854775807, 1, 5], [1, 1, 2])", sumL},
        {"groupby(sum, [9223372036854775807, 1, 5], [\"a\", \"a\", \"b\"])", sumL},
        {"contextby(sum, [9223372036854775807, 1, 5], [\"a\", \"a\", \"b\"])", sumL},
        {"rolling(sum, [9223372036854775807, 1, 5], 2)", sumL},
        {"select sum(x) from table([1, 2, 1, 2] as g, [4611686018427387904, 1, 4611686018427387904, 2] as x) "
         "group by g",
         sumL},
        {"select sum(x) from table([\"a\", \"b\", \"a\", \"a\"] as g, [9223372036854775807, 1, NULL, 1] as x) "
         "group by g",
         sumL},
        {"select cumsum(x) from table([1, 2, 1] as g, [9223372036854775807, 1, 1] as x) context by g",
         overflow("cumsum", DT_LONG)},
        {"wj(l, r, 0:1, <sum(y)>, \"k\")", sumL},
        {"dynamicGroupCumsum([9223372036854775807, 1], [0, 0], [0, 0], [0, 0], 1)",
         overflow("dynamicGroupCumsum", DT_LONG)},
        {"reduce(add, [9223372036854775807, 1])", overflow("add", DT_LONG)},
        {"accumulate(add, [2147483647, 1])", overflow("add", DT_INT)},
        {"reduce(sub, [-2147483647, 1])", overflow("subtract", DT_INT)},  // the null
        {"reduce(mul, [4294967296, 4294967296])", overflow("multiply", DT_LONG)},
        // Sums that fit.
        {"sum([9223372036854775807, 1, -1])", "9223372036854775807"},
        {"sum([-9223372036854775807, NULL, 0])", "-9223372036854775807"},
        {"sum(join(take(4611686018427387904, 8), take(-4611686018427387904, 7)))", "4611686018427387904"},
        {"sum(take(2147483647, 3000))", "6442450941000"},
        {"sum(short([32767, 32767, NULL]))", "65534"},
        {"sum(char([127, 127]))", "254"},
        {"sum([true, true, false])", "2"},
        {"sum(take(long(NULL), 3))", "null"},
        {"cumsum([9223372036854775806, NULL, 1])", "[9223372036854775806,9223372036854775806,9223372036854775807]"},
        {"rowSum([9223372036854775807, 1], [1, -1], [-1, NULL])", "[9223372036854775807,0]"},
        {"rowSum([1, NULL], [3, NULL], [5, NULL], [7, NULL], [-9223372036854775807, NULL])",
         "[-9223372036854775791,]"},
        {"groupby(sum, [9223372036854775807, 1, 5, -1], [1, 1, 2, 1])", "[9223372036854775807,5]"},
        {"select sum(x) from table([1, 1, 1, 2] as g, [9223372036854775807, 1, -1, 5] as x) group by g",
         "[9223372036854775807,5]"},
        {"reduce(add, [9223372036854775807, -1, 1])", "9223372036854775807"},
    };
    for (const auto& [script, expected] : cases) EXPECT_EQ(outcome(script), expected) << script;
}

// Inputs long enough to be split over the worker pool: with one worker and
// with several, an overflow within a part and one that shows only when the
// parts' sums are joined both fail; sums whose partial totals overflow but
// whose exact sums fit give those sums; only the group that overflows fails.
TEST_F(ScriptIntegerFoldsTest, LongInputsOnOneAndOnManyWorkers) {
    const INDEX n = 3 * pool::MORSEL + pool::PARALLEL_MIN / 2 + 777;
    ASSERT_GE(n, pool::PARALLEL_MIN);  // long enough to be split once the pool has workers
    std::vector<int> g(n);
    std::vector<long long> across(n), within(n), fits(n);
    for (INDEX i = 0; i < n; ++i) {
        g[i] = i % 5;
        across[i] = within[i] = fits[i] = i % 1000 - 300;
    }
    g[n - 1] = g[n - 9] = 0;
    // Each part's sum fits; the first and last parts' sums joined do not (group 0's too).
    across[0] = across[n - 1] = P62 + (P62 >> 1);
    // Three 2^62 in one lane of one block, in group 0.
    within[0] = within[40] = within[80] = P62;
    // The same, taken back near the end: the exact sums fit.
    fits[0] = fits[40] = fits[80] = P62;
    fits[n - 1] = fits[n - 9] = -P62;
    fits[n / 10 * 5] = NULL_LONG;
    auto column = [&](const std::vector<long long>& v) {
        VectorSP out = Util::createVector(DT_LONG, n, 0, true, 0, const_cast<long long*>(v.data()));
        out->setNullFlag(true);
        return ConstantSP(out);
    };
    session->setVariable("t", Util::createTable({"g", "across", "within", "fits"},
                                                {ConstantSP(Util::createVector(DT_INT, n, 0, true, 0, g.data())),
                                                 column(across), column(within), column(fits)}));
    __int128 total = 0, groups[5] = {};
    for (INDEX i = 0; i < n; ++i) {
        if (fits[i] == NULL_LONG) continue;
        total += fits[i];
        groups[g[i]] += fits[i];
    }
    std::string expectedGroups = "[";
    for (int k = 0; k < 5; ++k) expectedGroups += (k ? "," : "") + std::to_string(static_cast<long long>(groups[k]));
    expectedGroups += "]";
    for (int workers : {1, 8}) {
        PoolSize pool(workers);
        SCOPED_TRACE("workers " + std::to_string(workers));
        ASSERT_EQ(pool::parallel(n), workers > 1);
        for (const char* c : {"across", "within"}) {
            const std::string col = c;
            EXPECT_EQ(outcome("sum(exec " + col + " from t)"), overflow("sum", DT_LONG)) << col;
            EXPECT_EQ(outcome("select sum(" + col + ") from t"), overflow("sum", DT_LONG)) << col;
            EXPECT_EQ(outcome("select sum(" + col + ") from t group by g"), overflow("sum", DT_LONG)) << col;
            EXPECT_EQ(outcome("select cumsum(" + col + ") from t context by g"), overflow("cumsum", DT_LONG)) << col;
            EXPECT_EQ(outcome("cumsum(exec " + col + " from t)"), overflow("cumsum", DT_LONG)) << col;
            EXPECT_EQ(outcome("groupby(sum, exec " + col + " from t, exec g from t)"), overflow("sum", DT_LONG));
        }
        EXPECT_EQ(outcome("sum(exec fits from t)"), std::to_string(static_cast<long long>(total)));
        EXPECT_EQ(outcome("select sum(fits) from t group by g"), expectedGroups);
        EXPECT_EQ(outcome("groupby(sum, exec fits from t, exec g from t)"), expectedGroups);
        // Only group 0 overflows: the others' sums are as before.
        EXPECT_EQ(outcome("select sum(across) from t where g != 0 group by g"),
                  outcome("select sum(fits) from t where g != 0 group by g"));
    }
}

}  // namespace
