// Tree ensembles, smoothers and decompositions called from scripts: splits
// worked out by hand (a repeated row weighs as much as its copies), exact
// fits the methods' meaning fixes, and the messages of bad arguments.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "krv/exceptions.h"
#include "krv/kalvero_lib.h"
#include "krv/util.h"
#include "krv/vector.h"

using namespace krv;

namespace {

class ScriptModelEnsembleTest : public ::testing::Test {
protected:
    ConstantSP run(const std::string& s) { return KalveroLib::execute(session, s); }
    SmartPointer<Session> session = KalveroLib::createSession();
};

// One SAMME round of a stump. Over x = 1..4 with classes 0 1 0 1 the cuts
// at 1.5 and 3.5 tie on the Gini decrease (2.667 against 2 for 2.5) and the
// first wins; two more copies of (4, 1) make the cut at 3.5 the better one
// (4.667 against 4.4). The stump errs on one row of four (weight log 3) and
// on one of six (log 5).
TEST_F(ScriptModelEnsembleTest, StumpSplitsAsWorkedOutByHand) {
    struct Case {
        const char* x;
        const char* c;
        double threshold, weight;
    } cases[] = {
        {"[1.0, 2.0, 3.0, 4.0]", "[0, 1, 0, 1]", 1.5, std::log(3.0)},
        {"[1.0, 2.0, 3.0, 4.0, 4.0, 4.0]", "[0, 1, 0, 1, 1, 1]", 3.5, std::log(5.0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x);
        run(std::string("t = table(") + c.x + " as x, " + c.c + " as c); m = adaBoostClassifier(t, \"c\", \"x\", 1)");
        EXPECT_DOUBLE_EQ(run("m[\"threshold\"][0]")->getDouble(), c.threshold);
        EXPECT_NEAR(run("m[\"estimatorWeights\"][0]")->getDouble(), c.weight, 1e-12);
        EXPECT_EQ(run("size(m[\"feature\"])")->getInt(), 3);
        EXPECT_EQ(run("m[\"feature\"][1]")->getInt(), -1);
        // the right leaf holds the class fractions of its rows
        const double right = c.threshold == 1.5 ? 2.0 / 3.0 : 1.0;
        EXPECT_NEAR(run("m[\"value\"][1][2]")->getDouble(), right, 1e-12);
    }
    ConstantSP p = run("predict(m, table([0.0, 3.4, 3.6, 9.0] as x))");
    ASSERT_EQ(p->size(), 4);
    EXPECT_EQ(p->getLong(0), 0);
    EXPECT_EQ(p->getLong(1), 0);
    EXPECT_EQ(p->getLong(2), 1);
    EXPECT_EQ(p->getLong(3), 1);
}

TEST_F(ScriptModelEnsembleTest, ExactFitsOfLinesAndCycles) {
    // a local linear smoother gives a line back, at every fraction of the points
    ConstantSP l = run("x = [0.0, 0.5, 1.5, 2.0, 4.0, 7.0, 8.5, 9.0]; loess(x, 3.0 * x - 2.0, 0.5) - (3.0 * x - 2.0)");
    for (INDEX i = 0; i < l->size(); ++i) EXPECT_NEAR(l->getDouble(i), 0.0, 1e-10);
    // trend plus season plus residual is the series, and a line plus a zero-mean cycle splits exactly
    run("n = 48; t = til(n) * 1.0; s = take([2.0, -1.0, 0.5, -1.5], n); r = stl(5.0 + 0.25 * t + s, 4)");
    ConstantSP trend = run("r[\"trend\"] - (5.0 + 0.25 * t)");
    ConstantSP season = run("r[\"seasonal\"] - s");
    for (INDEX i = 0; i < 48; ++i) {
        EXPECT_NEAR(trend->getDouble(i), 0.0, 1e-9);
        EXPECT_NEAR(season->getDouble(i), 0.0, 1e-9);
    }
    // a noiseless bend is found where it is
    ConstantSP breaks = run("px = til(101) * 0.1; piecewiseLinFit(px, iif(px < 3.0, px, 3.0 - 2.0 * (px - 3.0)), 2)[\"breaks\"]");
    ASSERT_EQ(breaks->size(), 3);
    EXPECT_NEAR(breaks->getDouble(1), 3.0, 1e-6);
}

TEST_F(ScriptModelEnsembleTest, BadArguments) {
    struct Bad {
        const char* script;
        const char* message;
    } cases[] = {
        {"randomForestClassifier(table([1.5, 2.5] as y, [1.0, 2.0] as x), \"y\", \"x\")",
         "randomForestClassifier: the y column must hold integer class labels at line 1, column 1."},
        {"randomForestRegressor(table([1.5, 2.5] as y, [1.0, 2.0] as x), \"y\", \"x\", 10, \"most\")",
         "randomForestRegressor: maxFeatures must be \"sqrt\", \"log2\", \"all\", a positive count or a fraction in "
         "(0, 1] at line 1, column 1."},
        {"adaBoostRegressor(table([1.5, 2.5] as y, [1.0, 2.0] as x), \"y\", \"x\", 0)",
         "adaBoostRegressor: numEstimators must be at least 1 at line 1, column 1."},
        {"stl([1.0, 2.0, 3.0, 4.0, 5.0], 3)", "stl: X must hold at least two periods at line 1, column 1."},
        {"loess([1.0, 2.0], [1.0, 2.0], 1.5)", "loess: frac must lie in (0, 1] at line 1, column 1."},
        {"varma(matrix([1.0, 2.0, 3.0], [3.0, 1.0, 2.0]), 1, 1)",
         "varma: X has too few rows for the long autoregression at line 1, column 1."},
        {"piecewiseLinFit([1.0, 2.0], [1.0, 2.0], 0)",
         "piecewiseLinFit: numSegments must lie between 1 and 100 at line 1, column 1."},
    };
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.script);
        try {
            run(c.script);
            ADD_FAILURE() << "no error";
        } catch (const RuntimeException& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

}  // namespace
