// What the process holds for its users beyond the runs that made it: shared
// tables, shared stream tables and stream engines report an estimate of
// their bytes as they change, until they go; an account that counts held
// memory (a node's) refuses what does not fit beside it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "krv/kalvero_lib.h"
#include "krv/memory_budget.h"
#include "krv/operator_imp.h"
#include "krv/scalar.h"
#include "krv/session.h"

using namespace krv;

namespace {

ConstantSP runHeld(const SmartPointer<Session>& session, const std::string& script) {
    return KalveroLib::execute(session, script);
}

}  // namespace

TEST(HeldMemory, SharedTablesAndEnginesHoldUntilTheyGo) {
    SmartPointer<Session> session = KalveroLib::createSession();
    auto purge = [] {
        std::vector<ConstantSP> args{OperatorImp::getSharedTable("held_st"), ConstantSP(new Long(1000))};
        OperatorImp::enableTableCachePurge(nullptr, args);
    };
    struct Case {
        std::string make, grow;
        std::function<void()> shrink;
        std::string release;
        long long grown;  // the least the estimate grows by: the rows' bytes
    };
    const std::string input = "table(take(long(0), 0) as k, take(0.0, 0) as v)";
    const std::string rows = "table(long(til(100000)) as k, take(1.0, 100000) as v)";
    const Case cases[] = {
        {"share(table(take(long(0), 0) as a), \"held_t\")", "tableInsert(held_t, long(til(1000000)))",
         [&] { runHeld(session, "delete from held_t where a >= 100000"); }, "undef(\"held_t\", 14)", 8000000},
        {"share(keyedTable(`k, " + input + "), \"held_kt\")",
         "tableInsert(held_kt, table(long(til(500000)) as k, take(1.0, 500000) as v))", nullptr,
         "undef(\"held_kt\", 14)", 8000000},
        {"share(streamTable(1:0, [\"a\"], [\"LONG\"]), \"held_st\")", "tableInsert(held_st, long(til(1000000)))",
         purge, "undef(\"held_st\", 14)", 8000000},
        {"createCrossSectionalEngine(\"held_cs\", <sum(v)>, " + input +
             ", table(take(timestamp(0), 0) as time, take(0.0, 0) as total), \"k\")",
         "appendMsg(\"held_cs\", " + rows + ")", nullptr, "dropStreamEngine(\"held_cs\")", 1600000},
        {"createReactiveStateEngine(\"held_rs\", <cumsum(v)>, " + input +
             ", table(take(long(0), 0) as k, take(0.0, 0) as s), \"k\")",
         "appendMsg(\"held_rs\", " + rows + ")", nullptr, "dropStreamEngine(\"held_rs\")", 800000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.make);
        const int64_t before = heldMemory();
        runHeld(session, c.make);
        runHeld(session, c.grow);
        const int64_t grown = heldMemory() - before;
        EXPECT_GE(grown, c.grown);
        EXPECT_LT(grown, 16 * c.grown);
        if (c.shrink) {
            c.shrink();
            EXPECT_LT(heldMemory() - before, grown / 2);
        }
        // Unshared or dropped: nothing held.
        runHeld(session, c.release);
        EXPECT_EQ(heldMemory(), before);
    }
}

// A run counts what it allocates; what a shared table it grows holds
// leaves the run's count for the held memory, so the two never count the
// same bytes twice. An account that counts held memory refuses a run that
// would not fit beside it.
TEST(HeldMemory, TheRunHandsItOverAndTheAccountCountsIt) {
    SmartPointer<Session> session = KalveroLib::createSession();
    runHeld(session, "share(table(take(long(0), 0) as a), \"held_over\")");
    // The same rows appended to a table of the session's own, then to the
    // shared one: the run that grows the shared table counts its blocks
    // less what the table now holds.
    MemoryBudget account(0), own(0, &account), shared(0, &account);
    {
        MemoryBudgetScope counted(&own);
        runHeld(session, "mine = table(take(long(0), 0) as a); tableInsert(mine, long(til(1000000))); 1");
    }
    const int64_t before = heldMemory();
    {
        MemoryBudgetScope counted(&shared);
        runHeld(session, "tableInsert(held_over, long(til(1000000))); 1");
    }
    const int64_t held = heldMemory() - before;
    EXPECT_GE(held, 8000000);
    EXPECT_NEAR(static_cast<double>(shared.used() + held), static_cast<double>(own.used()), 1 << 20);
    {
        MemoryBudget node(static_cast<uint64_t>(heldMemory()) + (uint64_t(1) << 20));
        node.countHeld();
        MemoryBudget run(0, &node);
        {
            MemoryBudgetScope counted(&run);
            EXPECT_ANY_THROW(runHeld(session, "size(long(til(1000000)))"));
        }
        EXPECT_TRUE(run.refusedByParent());
    }
    runHeld(session, "undef(\"held_over\", 14)");
    {
        MemoryBudget node(static_cast<uint64_t>(heldMemory()) + (uint64_t(32) << 20));
        node.countHeld();
        MemoryBudget run(0, &node);
        MemoryBudgetScope counted(&run);
        EXPECT_EQ(runHeld(session, "size(long(til(1000000)))")->getInt(), 1000000);
    }
}
