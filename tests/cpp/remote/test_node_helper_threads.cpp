// Remote nodes: the threads a request starts (callOnThread, the readers of a
// stored table's columns) work within the request's limits as the request's
// own thread does: what they allocate counts against its memory budget and
// the node's limit, whose refusals leave the tables whole, and the
// statement timeout ends their work and waits. The texts of refusals under
// a budget are the budget's, also when the system refuses an allocation
// first; counting a stored table's rows takes none of its columns.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <unistd.h>

#include "krv/kalvero_lib.h"
#include "krv/session.h"
#include "krv/memory_budget.h"
#include "krv/operator_imp.h"
#include "krv/remote.h"
#include "krv/scalar.h"
#include "krv/table_lock.h"
#include "remote/remote_test_support.h"

using namespace krv;
using namespace krv::remote;
using krvtest::errorOf;
using krvtest::InProcessNode;

// Named: the tests of this folder share a translation unit in a batch build.
namespace helper_threads {

constexpr uint64_t MIB = uint64_t(1) << 20;
const std::string NODE_FULL = "The request was stopped: the node as a whole is at its memory limit; try again later.";

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

long long countOf(Client& client, const std::string& table) {
    return client.runScript("exec count(*) from " + table, {}, {})->getLong();
}

// A session keeps 1M rows (12 MB) and another fills the node to within a
// few MB of its limit: writing the rows into a table passes the limit. The
// write is refused whether the request makes it or a thread it starts does
// (nested too), into a shared table or a stored one, and the table holds
// none of the rows; once there is room, the same write goes in whole.
TEST(NodeHelperThreads, AHelperThreadsWritePastTheNodesLimitIsRefusedAndLeavesTheTableWhole) {
    // Beside what the process's shared tables hold already (other tests').
    InProcessNode node(0, static_cast<uint64_t>(std::max<int64_t>(0, heldMemory())) + 96 * MIB);
    auto writer = node.connect();
    auto ballast = node.connect();
    for (const char* left : {"undef(\"helperCapS\", 14)", "dropDatabase(\"dfs://helperCapDb\")"}) errorOf(*writer, left);
    ASSERT_EQ(errorOf(*writer, "share(table(1:0, [\"k\", \"v\"], [\"INT\", \"DOUBLE\"]), \"helperCapS\"); "
                               "db = database(\"dfs://helperCapDb\", \"VALUE\", [0, 1, 2, 3]); "
                               "createPartitionedTable(db, table(1:0, [\"k\", \"v\"], [\"INT\", \"DOUBLE\"]), \"t\", \"k\"); 0"),
              "");
    ASSERT_EQ(errorOf(*writer, "d = table(take([0, 1, 2, 3], 1000000) as k, take(1.0, 1000000) as v); 0"), "");
    // The ballast takes what the node has left, then gives one chunk of
    // 4 MB back: less than 8 MB is left.
    constexpr int CHUNKS = 48;
    int held = 0;
    while (held < CHUNKS && errorOf(*ballast, "b" + std::to_string(held) + " = til(1000000); 0").empty()) ++held;
    ASSERT_LT(held, CHUNKS) << "the node's limit was never met";
    ASSERT_GT(held, 0);
    ASSERT_EQ(errorOf(*ballast, "undef(`b" + std::to_string(--held) + "); 0"), "");
    struct Case {
        const char* write;
        const char* target;
    };
    const Case cases[] = {
        {"append!(helperCapS, d)", "helperCapS"},
        {"callOnThread(def(t, x){ append!(t, x); return 1 }, helperCapS, d)", "helperCapS"},
        {"callOnThread(def(x){ tableInsert(helperCapS, x); return 1 }, d)", "helperCapS"},
        {"callOnThread(def(x){ append!(loadTable(\"dfs://helperCapDb\", \"t\"), x); return 1 }, d)",
         "loadTable(\"dfs://helperCapDb\", \"t\")"},
        {"callOnThread(def(x){ return callOnThread(def(y){ tableInsert(helperCapS, y); return 1 }, x) }, d)",
         "helperCapS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.write);
        EXPECT_EQ(errorOf(*writer, c.write), NODE_FULL);
        EXPECT_EQ(countOf(*writer, c.target), 0);
    }
    // With room again the same writes go in whole.
    while (held > 0) ASSERT_EQ(errorOf(*ballast, "undef(`b" + std::to_string(--held) + "); 0"), "");
    EXPECT_EQ(errorOf(*writer, "callOnThread(def(t, x){ append!(t, x); return 1 }, helperCapS, d)"), "");
    EXPECT_EQ(countOf(*writer, "helperCapS"), 1000000);
    EXPECT_EQ(errorOf(*writer, "callOnThread(def(x){ append!(loadTable(\"dfs://helperCapDb\", \"t\"), x); return 1 }, d)"),
              "");
    EXPECT_EQ(countOf(*writer, "loadTable(\"dfs://helperCapDb\", \"t\")"), 1000000);
    EXPECT_EQ(errorOf(*writer, "undef(\"helperCapS\", 14); dropDatabase(\"dfs://helperCapDb\")"), "");
}

// A request's budget holds for the threads it starts: a value past it made
// on one (a callOnThread's, a pcall's or ploop's workers, nested) is refused
// with the budget's text, and the request's next value within it is made.
TEST(NodeHelperThreads, AHelperThreadsAllocationsCountAgainstTheRequestsBudget) {
    InProcessNode node(16 * MIB, 0);
    auto client = node.connect();
    for (const char* script : {"callOnThread(def(){ return size(til(10000000)) })",
                               "callOnThread(def(n){ x = rand(1.0, n); return sum(x) }, 5000000)",
                               "sum(pcall(def(i){ return size(til(10000000)) }, [1, 2]))",
                               "callOnThread(def(){ return sum(ploop(def(i){ return size(til(10000000)) }, [1, 2])) })"}) {
        EXPECT_EQ(errorOf(*client, script), "The request was stopped: it ran past its memory budget of 16 MiB.")
            << script;
    }
    EXPECT_EQ(client->runScript("callOnThread(def(){ return size(til(100000)) })", {}, {})->getInt(), 100000);
}

// The statement timeout reaches a helper thread: its sleep and its wait for
// a table's lock end, and the request is answered with the limit's text.
TEST(NodeHelperThreads, TheStatementTimeoutEndsAHelperThreadsWork) {
    InProcessNode node(0, 0, 300);
    SmartPointer<Session> local = KalveroLib::createSession();
    KalveroLib::execute(local, "share(table(1 + til(10) as id), `helperWaited)");
    TableLock* lock = OperatorImp::getSharedTable("helperWaited")->getLock();
    ASSERT_NE(lock, nullptr);
    lock->lock();  // the helper's read below waits for this thread's write
    auto client = node.connect();
    for (const char* script : {"callOnThread(def(){ sleep(30000); return 1 })",
                               "callOnThread(def(){ return exec count(*) from helperWaited })"}) {
        EXPECT_EQ(errorOf(*client, script),
                  "The request was stopped: it ran longer than the node's limit of 300 milliseconds.")
            << script;
    }
    lock->unlock();
    EXPECT_EQ(client->runScript("callOnThread(def(){ return exec sum(id) from helperWaited })", {}, {})->getLong(), 55);
    OperatorImp::undefShared("helperWaited");
}

// Counting a stored table's rows reads none of its columns: a table of 24 MB
// is counted under a budget of 8 MiB; reading it whole is refused.
TEST(NodeHelperThreads, CountingAStoredTablesRowsFitsASmallBudget) {
    SmartPointer<Session> local = KalveroLib::createSession();
    try {
        KalveroLib::execute(local, "dropDatabase(\"dfs://helperCountDb\")");
    } catch (const std::exception&) {
    }
    KalveroLib::execute(local, "db = database(\"dfs://helperCountDb\", \"VALUE\", [0, 1, 2, 3]); "
                               "t = createPartitionedTable(db, table(1:0, [\"k\", \"v\"], [\"INT\", \"DOUBLE\"]), \"t\", \"k\"); "
                               "append!(t, table(take([0, 1, 2, 3], 2000000) as k, take(1.0, 2000000) as v))");
    {
        InProcessNode node(8 * MIB, 0);
        auto client = node.connect();
        EXPECT_EQ(client->runScript("exec count(*) from loadTable(\"dfs://helperCountDb\", \"t\")", {}, {})->getLong(),
                  2000000);
        EXPECT_EQ(client->runScript("size(loadTable(\"dfs://helperCountDb\", \"t\"))", {}, {})->getLong(), 2000000);
        EXPECT_EQ(errorOf(*client, "exec sum(v) from loadTable(\"dfs://helperCountDb\", \"t\")"),
                  "The request was stopped: it ran past its memory budget of 8 MiB.");
    }
    KalveroLib::execute(local, "dropDatabase(\"dfs://helperCountDb\")");
}

// Where the system refuses an allocation the budget would refuse too (here a
// process under an address-space limit), the request is answered with the
// budget's text, not a built-in's "out of memory".
TEST(NodeHelperThreads, AnAllocationTheSystemRefusesPastTheBudgetIsTheBudgets) {
    if (SANITIZED) GTEST_SKIP() << "a sanitizer's allocator ends the process on a refused allocation";
    InProcessNode node(64 * MIB, 0);
    auto client = node.connect();
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &saved), 0);
    // What the process maps now, and a GiB more.
    uint64_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const uint64_t mapped = pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    const rlimit capped{mapped + 1024 * MIB, saved.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &capped), 0);
    std::string cross, til;
    cross = errorOf(*client, "size(cross(mul, rand(1.0, 20000), rand(1.0, 20000)))");
    til = errorOf(*client, "size(til(1000000000))");
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &saved), 0);
    EXPECT_EQ(cross, "The request was stopped: it ran past its memory budget of 64 MiB.");
    EXPECT_EQ(til, "The request was stopped: it ran past its memory budget of 64 MiB.");
    EXPECT_EQ(client->runScript("size(cross(mul, 1 + til(10), 1 + til(10)))", {}, {})->getInt(), 100);
}

}  // namespace helper_threads
