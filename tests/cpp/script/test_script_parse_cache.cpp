// A script run again is not parsed again: its parsed form is kept by text.
// Runs of one text must stay independent of each other: a result or a value
// built from a literal is the caller's own, variables given for a run may
// change type between runs, the session's state is read afresh, and errors
// are the same every time.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "krv/kalvero_lib.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "krv/vector.h"

using namespace krv;

namespace {

class ScriptParseCacheTest : public ::testing::Test {
protected:
    ConstantSP run(const std::string& script) { return KalveroLib::execute(session, script); }
    ConstantSP run(const std::string& script, const std::unordered_map<std::string, ConstantSP>& vars) {
        return KalveroLib::execute(session, script, vars);
    }
    std::string error(const std::string& script) {
        try {
            run(script);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no error";
    }

    SmartPointer<Session> session = KalveroLib::createSession();
};

TEST_F(ScriptParseCacheTest, ChangingAResultInPlaceNeverReachesTheNextRun) {
    struct Case {
        const char* script;
        const char* text;
    };
    // Results that are, or hold, a literal of the script.
    for (const Case& c : std::vector<Case>{{"42", "42"},
                                           {"if (true) 7 else 8", "7"},
                                           {"x = 1\n\"abc\"", "abc"},
                                           {"-5", "-5"}}) {
        ConstantSP first = run(c.script);
        ASSERT_EQ(first->getString(), c.text) << c.script;
        if (first->getType() == DT_STRING) {
            first->setString("changed");
        } else {
            first->setInt(1000);
        }
        EXPECT_EQ(run(c.script)->getString(), c.text) << c.script;
    }
    ConstantSP mixed = run("[5, \"a\"]");
    ASSERT_EQ(mixed->size(), 2);
    mixed->get(0)->setInt(1000);
    mixed->get(1)->setString("changed");
    ConstantSP again = run("[5, \"a\"]");
    EXPECT_EQ(again->get(0)->getInt(), 5);
    EXPECT_EQ(again->get(1)->getString(), "a");
}

TEST_F(ScriptParseCacheTest, ValuesChangedInPlaceDuringARunStartAfreshNextRun) {
    const std::string script = "v = [1, 2, 3]\nappend!(v, 4)\nw = [1.0, 2.0] * 2 + 1\nw[0] = 100.0\ns = 5\n[v, w, s]";
    for (int i = 0; i < 3; ++i) {
        ConstantSP r = run(script);
        EXPECT_EQ(r->get(0)->getString(), "[1,2,3,4]") << i;
        EXPECT_EQ(r->get(1)->getString(), "[100,5]") << i;
        EXPECT_EQ(r->get(2)->getInt(), 5) << i;
    }
    // A function body's literal, changed through the function's result.
    run("def f() { return 3 }");
    ConstantSP r = run("f()");
    r->setInt(99);
    EXPECT_EQ(run("f()")->getInt(), 3);
}

TEST_F(ScriptParseCacheTest, VariablesOfAnyTypeAcrossRuns) {
    const std::string script = "k + 1";
    EXPECT_EQ(run(script, {{"k", new Int(1)}})->getString(), "2");
    EXPECT_EQ(run(script, {{"k", new Double(1.5)}})->getString(), "2.5");
    ConstantSP longs = Util::createVector(DT_LONG, 2);
    longs->setLong(0, 10);
    longs->setLong(1, 20);
    EXPECT_EQ(run(script, {{"k", longs}})->getString(), "[11,21]");
    EXPECT_EQ(longs->getString(), "[10,20]");
    EXPECT_THROW(run(script, {{"k", new String("a")}}), std::exception);
    EXPECT_EQ(run(script, {{"k", new Long(41)}})->getString(), "42");
    // Without the variable the name is looked up in the session, as it is now.
    EXPECT_NE(error(script).find("Variable 'k' is not defined"), std::string::npos);
    run("k = 100");
    EXPECT_EQ(run(script)->getString(), "101");
}

TEST_F(ScriptParseCacheTest, TheSessionIsReadAfreshEachRun) {
    run("def g(x) { return x * 2 }");
    EXPECT_EQ(run("g(5)")->getString(), "10");
    run("def g(x) { return x * 3 }");
    EXPECT_EQ(run("g(5)")->getString(), "15");
    run("t = table([1, 2, 3] as id, [4, 5, 6] as v)");
    EXPECT_EQ(run("exec v from t where id = 2")->getString(), "[5]");
    run("t = table([2, 3] as id, [7, 8] as v)");
    EXPECT_EQ(run("exec v from t where id = 2")->getString(), "[7]");
    // A definition run twice defines a working function each time, in each session.
    SmartPointer<Session> other = KalveroLib::createSession();
    const std::string def = "def h(x) { y = [x, 1]; y[1] = 9; return y }";
    run(def);
    KalveroLib::execute(other, def);
    EXPECT_EQ(run("h(4)")->getString(), "[4,9]");
    EXPECT_EQ(KalveroLib::execute(other, "h(2)")->getString(), "[2,9]");
}

TEST_F(ScriptParseCacheTest, ErrorsAreTheSameEachRun) {
    for (const char* script : {"1 +", "x = [1, 2", "nosuchname + 1", "select * from 5"}) {
        std::string first = error(script);
        EXPECT_NE(first, "no error") << script;
        EXPECT_EQ(error(script), first) << script;
    }
}

TEST_F(ScriptParseCacheTest, ManyDistinctScriptsThenTheFirstAgain) {
    for (int i = 0; i < 600; ++i) {
        EXPECT_EQ(run(std::to_string(i) + " + 1")->getInt(), i + 1);
    }
    EXPECT_EQ(run("0 + 1")->getInt(), 1);
    // A long text (not kept) runs the same each time.
    std::string sum = "0";
    for (int i = 1; i <= 1500; ++i) sum += " + 1";
    EXPECT_EQ(run(sum)->getInt(), 1500);
    EXPECT_EQ(run(sum)->getInt(), 1500);
}

TEST(ScriptParseCacheThreads, OneTextOnSeveralThreads) {
    const std::string script = "s = 0\nfor (i in 0:n) { s = s + i * m }\ns";
    std::vector<std::thread> threads;
    std::vector<long long> results(4, -1);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            SmartPointer<Session> session = KalveroLib::createSession();
            long long last = 0;
            for (int r = 0; r < 200; ++r) {
                ConstantSP v = KalveroLib::execute(session, script, {{"n", new Int(100)}, {"m", new Int(t + 1)}});
                last = v->getLong();
            }
            results[t] = last;
        });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(results[t], 4950LL * (t + 1)) << t;
}

}  // namespace
