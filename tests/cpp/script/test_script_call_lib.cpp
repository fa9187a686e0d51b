// each over vectors and scalars, and the joiners ej and lj on shared key
// columns (unmatched keys, several matches, a clashing column name).
#include <gtest/gtest.h>

#include <string>

#include "krv/kalvero_lib.h"
#include "krv/scalar.h"
#include "krv/table.h"
#include "krv/util.h"
#include "support/test_helpers.h"

using namespace krv;

namespace {

// Each test gets its own session, because gtest builds a new fixture object per test. Within one
// test, variables set by one run call are visible to the next.
class CallLibTest : public ::testing::Test {
protected:
    ConstantSP run(const std::string& script) { return KalveroLib::execute(session, script); }
    std::string typeOf(const std::string& script) { return run("typestr(" + script + ")")->getString(); }
    std::string error(const std::string& script) {
        return krvtest::errorOf([&] { run(script); });
    }
    SmartPointer<Session> session = KalveroLib::createSession();
};

struct EachCase {
    const char* script;
    const char* type;
    const char* text;
};

TEST_F(CallLibTest, EachCollectsOneResultPerElement) {
    const EachCase cases[] = {
        // Scalars of one type give a typed vector.
        {"each(x -> x * 2, [1, 2, 3])", "INT VECTOR", "[2,4,6]"},
        {"each(x -> x + 0.5, [1, 2])", "DOUBLE VECTOR", "[1.5,2.5]"},
        // A scalar argument goes whole to every call; vectors go element by element.
        {"each((a, b) -> a + b, [1, 2], 10)", "INT VECTOR", "[11,12]"},
        {"each((a, b) -> a * b, [1, 2], [3, 4])", "INT VECTOR", "[3,8]"},
        // Results of mixed types, or not scalars, give an ANY vector.
        {"each(x -> iif(x > 1, 1.5, 1), [1, 2])", "ANY VECTOR", "[1,1.5]"},
        {"each(x -> [x, x], [1, 2])", "ANY VECTOR", "[[1,1],[2,2]]"},
        // An empty vector gives an empty ANY vector; no vector argument, one call.
        {"each(x -> x, take(1, 0))", "ANY VECTOR", "[]"},
        {"each(x -> x + 1, 5)", "INT", "6"},
    };
    // Each script is evaluated twice, once for its value and once inside typestr, so a case must
    // be a single expression without side effects.
    for (const EachCase& c : cases) {
        SCOPED_TRACE(c.script);
        ConstantSP result = run(c.script);
        EXPECT_EQ(run(std::string("typestr(") + c.script + ")")->getString(), c.type);
        EXPECT_EQ(result->getString(), c.text);
    }
}

TEST_F(CallLibTest, EachRefusesUnequalLengthsAndNonFunctions) {
    // Only the message fragment is searched for, so text around it may change without breaking the
    // test. Lengths 2 and 3 differ, which must be refused rather than cut to the shorter.
    EXPECT_NE(error("each((a, b) -> a + b, [1, 2], [1, 2, 3])").find("each: the vector arguments must have the same length"),
              std::string::npos);
    EXPECT_NE(error("each(1, [1, 2])").find("each: the first argument must be a function"), std::string::npos);
}

TEST_F(CallLibTest, EachPassesErrorsOfTheCalledFunction) {
    // Any error will do here; its wording is not pinned.
    EXPECT_NE(error("each(x -> x + \"a\" + [1, 2, 3], [1, 2])"), "<no error>");
}

TEST_F(CallLibTest, MakeCallTakesCodeThatStandsForAFunction) {
    // parseExpr hands makeCall code, not a function value. The call built from it is evaluated
    // only by eval, giving 1 + 2 = 3.
    EXPECT_EQ(run("eval(makeCall(parseExpr(\"add\"), 1, 2))")->getInt(), 3);
    EXPECT_NE(error("makeCall(parseExpr(\"1 + 1\"), 1)").find("makeCall: the operator must be a function"),
              std::string::npos);
}

class JoinTest : public CallLibTest {
protected:
    // The base class is constructed first, so the session exists here. Key 2 is twice in both
    // tables, 1 and 3 are only in left, and 4 is only in right.
    JoinTest() {
        run("left = table([1, 2, 3, 2] as id, [10, 20, 30, 40] as a)");
        run("right = table([2, 4, 2] as id, [\"x\", \"y\", \"z\"] as b)");
    }
    std::string column(const std::string& script, const std::string& name) {
        return krvtest::columnText(run(script), name);
    }
};

TEST_F(JoinTest, EquiJoinKeepsMatchedRowsInLeftOrder) {
    const std::string j = "ej(left, right, \"id\")";
    EXPECT_EQ(run("columnNames(" + j + ")")->getString(), "[\"id\",\"a\",\"b\"]");
    // Left rows 20 and 40 have key 2 and each pairs with right rows x and z, so 2 * 2 = 4 rows
    // result.
    EXPECT_EQ(column(j, "id"), "[2,2,2,2]");
    EXPECT_EQ(column(j, "a"), "[20,20,40,40]");
    EXPECT_EQ(column(j, "b"), "[\"x\",\"z\",\"x\",\"z\"]");
}

TEST_F(JoinTest, LeftJoinKeepsUnmatchedRowsWithNulls) {
    const std::string j = "lj(left, right, \"id\")";
    // Keys 1 and 3 give one row each and the two rows of key 2 give two each: 1 + 2 + 1 + 2 = 6.
    // Right's key 4 adds none.
    EXPECT_EQ(run("size(" + j + ")")->getInt(), 6);
    EXPECT_EQ(column(j, "a"), "[10,20,20,30,40,40]");
    // The joined table is a temporary that lives to the end of this statement, so the column is
    // taken into its own smart pointer here.
    ConstantSP b = static_cast<Table*>(run(j).get())->getColumn("b");
    EXPECT_EQ(krvtest::texts(b), (std::vector<std::string>{"null", "x", "z", "null", "x", "z"}));
}

TEST_F(JoinTest, RefusesClashingColumnsAndMissingKeys) {
    run("clash = table([2] as id, [5] as a)");
    EXPECT_NE(error("ej(left, clash, \"id\")").find("ej: the column a is in both tables and is not a matching column"),
              std::string::npos);
    EXPECT_NE(error("lj(left, right, \"a\")").find("lj: the matching column a is not in both tables"), std::string::npos);
    EXPECT_NE(error("ej(left, 1, \"id\")").find("ej: the second argument must be a table"), std::string::npos);
    // Several key columns.
    run("l2 = table([1, 1] as k1, [1, 2] as k2, [7, 8] as v)");
    run("r2 = table([1] as k1, [2] as k2, [9] as w)");
    // Both left rows match on k1, but only the second has k2 = 2. Matching on the first key alone
    // would give [7,8].
    EXPECT_EQ(column("ej(l2, r2, [\"k1\", \"k2\"])", "v"), "[8]");
}

}  // namespace
