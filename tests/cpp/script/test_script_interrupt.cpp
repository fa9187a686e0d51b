// Long built-ins and queries stop with the interrupt's error once the run
// they work for is interrupted (krv/interrupt.h): each checks at its first
// block, on one worker and on several. Every call here is past the checks
// the interpreter makes before a statement and a built-in, so the error can
// only come from the kernel's own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krv/builtin_registry.h"
#include "krv/function_def.h"
#include "krv/interrupt.h"
#include "krv/kalvero_lib.h"
#include "krv/script.h"
#include "krv/session.h"
#include "runtime/worker_pool.h"
#include "support/pool_size.h"
#include "support/test_helpers.h"

using namespace krv;
using krvtest::errorOf;
using krvtest::PoolSize;

namespace {

const char* const STOPPED = "stopped by the test";

class ScriptInterruptTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        session_ = KalveroLib::createSession();
        // Inputs past the size the worker pool splits, and not a whole number of morsels.
        Script::run(session_->getHeap(),
                    "n = 1000003; x = rand(1.0, n); i = rand(1000, n); s = string(rand(100000, n));"
                    "a = table(i as k, x as v); b = table(til(1000) as k, rand(1.0, 1000) as w);"
                    "sa = table(string(i) as k, x as v); sb = table(string(til(1000)) as k, rand(1.0, 1000) as w);"
                    "ta = table(rand(100, n) as k, til(n) as t, x as v); tb = table(rand(100, n) as k, til(n) as t, x as w)");
    }
    static void TearDownTestSuite() { session_ = SmartPointer<Session>(); }
    static Heap* heap() { return session_->getHeap(); }

    // The error of the built-in `name`'s body called on the values of the
    // scripts `args` under a raised interrupt, past the check of a
    // built-in's call; "<no error>" when it ran to its end.
    static std::string interruptedCall(const std::string& name, const std::vector<std::string>& args) {
        std::vector<ConstantSP> values;
        for (const std::string& arg : args) values.push_back(Script::run(heap(), arg));
        FunctionDefSP f = BuiltinRegistry::find(name);
        auto* system = dynamic_cast<SystemFunction*>(f.get());
        if (!system) return "no built-in " + name;
        Interrupt interrupt;
        interrupt.raise(STOPPED);
        InterruptScope scope(&interrupt);
        return errorOf([&] { system->getEntry()(heap(), values); });
    }
    // The error of the query (or other expression) `text` evaluated under a
    // raised interrupt, past the check of a statement.
    static std::string interruptedExpression(const std::string& text) {
        ConstantSP code = Script::parseExpression(text);
        Interrupt interrupt;
        interrupt.raise(STOPPED);
        InterruptScope scope(&interrupt);
        return errorOf([&] { Script::evaluate(heap(), code); });
    }
    static SmartPointer<Session> session_;
};
SmartPointer<Session> ScriptInterruptTest::session_;

}  // namespace

TEST_F(ScriptInterruptTest, LongBuiltInsStopAtTheirFirstBlock) {
    struct Call {
        const char* name;
        std::vector<std::string> args;  // scripts, one an argument
    };
    const Call calls[] = {
        // Generators.
        {"til", {"2000000"}},
        {"rand", {"1.0", "2000000"}},
        {"rand", {"1000", "2000000"}},
        {"rand", {"x", "2000000"}},
        {"randNormal", {"0.0", "1.0", "2000000"}},
        // Sorts and ranks.
        {"sort", {"x"}},
        {"sort", {"i"}},
        {"sort", {"s"}},
        {"isort", {"s", "false"}},
        {"rank", {"x"}},
        {"cumrank", {"x"}},
        // Cumulative functions.
        {"cumsum", {"i"}},
        {"cumsum", {"x"}},
        {"cumavg", {"x"}},
        {"cummax", {"i"}},
        {"cumvar", {"x"}},
        {"cummed", {"x"}},
        {"cumPositiveStreak", {"i"}},
        // Distinct values: of a narrow and a wide range, of texts and symbols.
        {"distinct", {"i"}},
        {"distinct", {"x"}},
        {"distinct", {"long(x * 1e15)"}},
        {"distinct", {"s"}},
        {"distinct", {"symbol(s)"}},
        {"nunique", {"i"}},
        {"nunique", {"x"}},
        {"nunique", {"s"}},
        // Moving windows: the shared drivers of one and two columns, the
        // order statistics and the top rows of a window.
        {"msum", {"x", "100"}},
        {"mstd", {"x", "100"}},
        {"mskew", {"x", "100"}},
        {"mcorr", {"x", "x", "100"}},
        {"mwavg", {"x", "x", "100"}},
        {"mmax", {"x", "100"}},
        {"mmed", {"x", "100"}},
        {"mmed", {"i", "100"}},
        {"mprod", {"x", "100"}},
        {"mrank", {"x", "true", "100"}},
        {"mpercentile", {"x", "50", "100"}},
        {"mmad", {"x", "100"}},
        {"msumTopN", {"x", "x", "100", "10"}},
        {"ema", {"x", "10"}},
        // Windows of a span of time: the drivers of the running states and of the order statistics.
        {"tmsum", {"til(n)", "x", "100"}},
        {"tmmed", {"til(n)", "x", "100"}},
        // Joins: on an integral key, on a text key, as of a time.
        {"ej", {"a", "b", "`k"}},
        {"lj", {"a", "b", "`k"}},
        {"ej", {"sa", "sb", "`k"}},
        {"aj", {"ta", "tb", "[\"k\", \"t\"]"}},
        // Rounds that built-ins alone make, with no end: the state grows, `gt` never holds.
        {"imr", {"[1]", "0", "add", "add", "NULL", "gt"}},
    };
    for (int workers : {1, 4}) {
        PoolSize size(workers);
        for (const auto& call : calls) {
            EXPECT_EQ(interruptedCall(call.name, call.args), STOPPED) << call.name << " " << call.args[0] << " on " << workers;
        }
    }
    // A later run is not affected.
    EXPECT_EQ(Script::run(heap(), "size(sort(x))")->getInt(), 1000003);
}

TEST_F(ScriptInterruptTest, QueriesStopInTheirGroupingJoiningAndSorting) {
    const char* const queries[] = {
        "select count(*) from a group by k",
        "select sum(v), avg(v) from a group by k",
        "select count(*) from sa group by k",
        "select * from a order by v",
        "select cumsum(v) from a context by k",
    };
    for (int workers : {1, 4}) {
        PoolSize size(workers);
        for (const char* query : queries) EXPECT_EQ(interruptedExpression(query), STOPPED) << query << " on " << workers;
    }
}

// An in-place sort that was interrupted leaves the table as it was.
TEST_F(ScriptInterruptTest, AnInterruptedInPlaceSortChangesNothing) {
    Script::run(heap(), "c = select * from a");
    EXPECT_EQ(interruptedCall("sortBy!", {"c", "`v"}), STOPPED);
    EXPECT_TRUE(Script::run(heap(), "eqObj(c[`v], a[`v]) and eqObj(c[`k], a[`k])")->getBool());
}
