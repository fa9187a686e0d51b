// Built-ins the add-ons call by name: session user and access, JIT
// switches, the market calendar with declared holidays, fixed-rate bond
// measures against hand-computed values, unionAll by column name, and the
// functions that refuse (remote nodes, stream engines not built yet).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krv/exceptions.h"
#include "krv/kalvero_lib.h"
#include "krv/scalar.h"
#include "krv/stream_engine.h"
#include "krv/table.h"
#include "krv/temporal.h"
#include "krv/util.h"
#include "krv/vector.h"

using namespace krv;

namespace {

// gtest builds a new fixture object for each test, so each test starts with its own session and
// sees no variables set by another.
class ScriptLibraryTest : public ::testing::Test {
protected:
    ConstantSP run(const std::string& s) { return KalveroLib::execute(session, s); }
    // Returns the whole message so that a test can compare its wording and position together. Only
    // RuntimeException is caught; another exception type escapes and fails the test.
    std::string error(const std::string& s) {
        try {
            run(s);
        } catch (const RuntimeException& e) {
            return e.what();
        }
        // A script that unexpectedly succeeds shows up as a text mismatch against this marker.
        return "(no error)";
    }
    SmartPointer<Session> session = KalveroLib::createSession();
};

TEST_F(ScriptLibraryTest, SessionUserAndAccess) {
    ConstantSP su = run("getCurrentSessionAndUser()");
    ASSERT_GT(su->size(), 1);
    EXPECT_EQ(su->get(1)->getString(), "admin");
    ConstantSP access = run("getUserAccess(\"admin\")");
    // The cast below checks nothing at run time, so the test must stop here if the value is not a
    // table.
    ASSERT_TRUE(access->isTable());
    auto* t = static_cast<Table*>(access.get());
    EXPECT_EQ(t->rows(), 1);
    ASSERT_GE(t->columns(), 3);
    EXPECT_EQ(t->getColumnName(2), "isAdmin");
    EXPECT_EQ(t->getColumn(2)->getBool(0), 1);
    // The temporary returned by run lives until the end of the full expression, so the raw Table
    // pointer stays valid through getBool.
    EXPECT_EQ(static_cast<Table*>(run("getUserAccess(\"guest\")").get())->getColumn(2)->getBool(0), 0);
    EXPECT_EQ(run("isJIT()")->getBool(), 1);
    EXPECT_TRUE(run("setGlobalTJCompilable(true)")->isNothing());
}

TEST_F(ScriptLibraryTest, MarketCalendarGivesWeekdaysWithoutHolidays) {
    // 2024.01.01 is a Monday.
    EXPECT_EQ(run("getMarketCalendar(\"XSHG\", 2024.01.01, 2024.01.09)")->getString(),
              "[2024.01.01,2024.01.02,2024.01.03,2024.01.04,2024.01.05,2024.01.08,2024.01.09]");
    run("addMarketHoliday(\"TESTMKT\", [2024.01.01, 2024.01.03])");
    // The range opens on a Saturday. The 30th and 31st drop out as a weekend and the 1st and 3rd
    // as declared holidays, which leaves the 2nd and 4th.
    EXPECT_EQ(run("getMarketCalendar(\"TESTMKT\", 2023.12.30, 2024.01.04)")->getString(),
              "[2024.01.02,2024.01.04]");
    // Other markets keep their own calendars.
    EXPECT_EQ(run("size(getMarketCalendar(\"XSHG\", 2024.01.01, 2024.01.03))")->getInt(), 3);
    // A Saturday and a Sunday: a range with no market day gives an empty vector, not an error.
    EXPECT_EQ(run("size(getMarketCalendar(\"XSHG\", 2024.01.06, 2024.01.07))")->getInt(), 0);
    EXPECT_EQ(error("getMarketCalendar(\"XSHG\", NULL, 2024.01.07)"),
              "getMarketCalendar: the start must be a DATE at line 1, column 1.");
    // 20240107 is an integer literal. It is refused, not read as a date.
    EXPECT_EQ(error("getMarketCalendar(\"XSHG\", 2024.01.01, 20240107)"),
              "getMarketCalendar: the end must be a DATE at line 1, column 1.");
}

struct BondCase {
    const char* settlement;
    double yield;
    double price, duration, convexity;  // computed by hand from the cash flows
};

TEST_F(ScriptLibraryTest, BondMeasuresOfAFixedRateBond) {
    // The first bond settles on its start date at a yield equal to the coupon, so it is worth par.
    // The second settles 91 days into a 182-day period, half a period in: 101.9039 at the period's
    // start times 1.02^0.5 gives 102.9179, accrued interest included.
    const BondCase cases[] = {
        {"2024.01.15", 0.05, 100.00000000000003, 1.9280117816050262, 4.531141151434787},
        {"2024.04.15", 0.04, 102.91785812343097, 1.6787829219642223, 3.5910305663439224},
    };
    for (const BondCase& c : cases) {
        SCOPED_TRACE(c.settlement);
        // std::to_string writes six decimals, which is enough for these yields; a finer one would
        // be rounded before it reached the script.
        std::string args = "(2024.01.15, 2026.01.15, 100.0, 0.05, 2, \"ActualActual\", \"FixedRate\", " +
                           std::string(c.settlement) + ", " + std::to_string(c.yield) + ", \"YTM\")";
        EXPECT_NEAR(run("bondDirtyPrice" + args)->getDouble(), c.price, 1e-9);
        // The expected duration is Macaulay, in years: for the first case 3.856024 half-years / 2
        // = 1.928012, with no further division by 1.025.
        EXPECT_NEAR(run("bondDuration" + args)->getDouble(), c.duration, 1e-12);
        // Convexity does carry the yield factor: the first case's weighted sum of k(k+1) is
        // 19.04212, and dividing by 1.025^2 and by 2^2 gives 4.53114.
        EXPECT_NEAR(run("bondConvexity" + args)->getDouble(), c.convexity, 1e-12);
    }
    FunctionDefSP duration = KalveroLib::getBuiltin("bondDuration");
    EXPECT_EQ(duration->getMinParamCount(), 10);
    EXPECT_EQ(duration->getMaxParamCount(), 11);
    // Day 0 as the accrual start means unknown; the result is unchanged.
    EXPECT_NEAR(run("bondDirtyPrice(1970.01.01, 2026.01.15, 100.0, 0.05, 2, \"ActualActual\", \"FixedRate\", "
                    "2024.04.15, 0.04, \"YTM\")")
                    ->getDouble(),
                102.91785812343097, 1e-9);
    // The start is the plain integer 0 here, yet the error reported is the frequency of 3.
    EXPECT_EQ(error("bondDuration(0, 2026.01.15, 100.0, 0.05, 3, \"ActualActual\", \"FixedRate\", 2024.04.15, "
                    "0.04, \"YTM\")"),
              "bondDuration: the coupon frequency must be 1, 2, 4 or 12 at line 1, column 1.");
}

// With true as the third argument, columns are matched by name and the first table sets the
// layout. Column a has no source in t2 and becomes null, b is taken from t2 although it stands
// first there, and c is dropped.
TEST_F(ScriptLibraryTest, UnionAllByColumnName) {
    VectorSP a1 = Util::createIndexVector(1, 2);
    VectorSP b1 = Util::createVector(DT_DOUBLE, 2);
    b1->setDouble(0, 0.5);
    b1->setDouble(1, 1.5);
    VectorSP b2 = Util::createVector(DT_LONG, 1);
    b2->setLong(0, 7);
    VectorSP c2 = Util::createVector(DT_STRING, 1);
    c2->setString(0, "x");
    session->setVariable("t1", Util::createTable({"a", "b"}, {ConstantSP(a1), ConstantSP(b1)}));
    session->setVariable("t2", Util::createTable({"b", "c"}, {ConstantSP(b2), ConstantSP(c2)}));
    ConstantSP r = run("unionAll(t1, t2, true)");
    ASSERT_TRUE(r->isTable());
    auto* t = static_cast<Table*>(r.get());
    ASSERT_EQ(t->columns(), 2);
    EXPECT_EQ(t->getColumnName(0), "a");
    EXPECT_EQ(t->getColumn(0)->getString(), "[1,2,]");
    // The LONG 7 from t2 is converted to the first table's DOUBLE; the column does not change
    // type.
    EXPECT_EQ(t->getColumnType(1), DT_DOUBLE);
    EXPECT_EQ(t->getColumn(1)->getString(), "[0.5,1.5,7]");
    // The inputs are unchanged.
    EXPECT_EQ(static_cast<Table*>(session->getVariable("t1").get())->rows(), 2);
    EXPECT_EQ(error("unionAll(t1, 1, true)"), "unionAll: the second argument must be a table at line 1, column 1.");
}

// Records the messages it receives.
class RecordingEngine : public AbstractStreamEngine {
public:
    RecordingEngine(const std::string& name, const TableSP& dummy)
        : AbstractStreamEngine("RecordingEngine", name, "admin", dummy) {}
    // Rows add up over messages while the code is overwritten, so a test can tell both how much
    // arrived and which call came last.
    void appendMsg(const ConstantSP& msg, int code) override {
        rows += msg->rows();
        lastCode = code;
    }
    void finalize() override { finalized = true; }
    INDEX rows = 0;
    int lastCode = 0;
    bool finalized = false;
};

TEST_F(ScriptLibraryTest, MessagesToStreamEnginesAndTheirRemoval) {
    TableSP dummy = Util::createTable({"v"}, {DT_INT}, 0, 1);
    // This pointer keeps the engine alive after it is dropped, which the check of finalized below
    // needs. The manager and the session variable get pointers made from the same raw pointer,
    // which relies on the reference count living in the object.
    ObjectPtr<RecordingEngine> engine(new RecordingEngine("scriptTestEngine", dummy));
    // The manager is reached through instance(), not through the session, so the name must be free
    // here, and the drop below keeps it from outliving the test.
    ASSERT_TRUE(StreamEngineManager::instance().insert(StreamEngineSP(engine.get())));
    session->setVariable("eng", ConstantSP(engine.get()));
    session->setVariable("msg", Util::createTable({"v"}, {DT_INT}, 3, 3));
    EXPECT_TRUE(run("appendMsg(eng, msg, 1)")->isNothing());
    EXPECT_EQ(engine->rows, 3);
    // The name finds the same engine as the handle did: 3 rows more make 6.
    run("appendMsg(\"scriptTestEngine\", msg, 2)");
    EXPECT_EQ(engine->rows, 6);
    EXPECT_EQ(engine->lastCode, 2);
    EXPECT_EQ(error("appendMsg(1, msg)"),
              "appendMsg: the first argument must be a stream engine or its name at line 1, column 1.");
    run("dropStreamEngine(\"scriptTestEngine\")");
    EXPECT_TRUE(engine->finalized);
    // Dropping is not repeatable: the first call removed the name, so the second is an error.
    EXPECT_EQ(error("dropStreamEngine(\"scriptTestEngine\")"),
              "dropStreamEngine: no stream engine is named scriptTestEngine at line 1, column 1.");
}

TEST_F(ScriptLibraryTest, RefusedFeatures) {
    EXPECT_EQ(error("xdb(\"host\", 8848)"), "xdb: takes (host, port, userId, password[, timeout]) at line 1, column 1.");
    EXPECT_EQ(error("remoteRun(1, \"1 + 1\")"),
              "remoteRun: the first argument must be the handle of a remote node (xdb) at line 1, column 1.");
    // runSQL runs in the calling session, with its variables for that run only.
    EXPECT_EQ(run("runSQL(\"1 + 2\")")->getInt(), 3);
    // NULL skips the second argument; the dictionary binds a to 21, so the result is 21 * 2 = 42.
    EXPECT_EQ(run("runSQL(\"a * 2\", NULL, dict([\"a\"], [21]))")->getInt(), 42);
    // Looked up by the backtests' constructors: found, and refusing when called.
    EXPECT_TRUE(KalveroLib::getBuiltin("createReactiveStateEngine"));
    EXPECT_TRUE(KalveroLib::getBuiltin("dropStreamEngine"));
    EXPECT_TRUE(KalveroLib::getBuiltin("appendMsg"));
    // Only the exception type is checked here, not the message.
    EXPECT_THROW(run("createReactiveStateEngine(\"e\")"), RuntimeException);
}

}  // namespace
