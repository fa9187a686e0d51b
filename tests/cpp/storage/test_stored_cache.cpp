// The rows of stored tables kept in memory: a cache with a limit that
// appends and reads fill and clearAllCache() empties, so a process that
// wrote a few hundred MB into stored tables comes back near where it began;
// a count of a table's rows reads none of its files (after a restart too);
// a read stopped by its memory budget is no damage.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "krv/exceptions.h"
#include "krv/memory_budget.h"
#include "krv/scalar.h"
#include "storage/catalog_store.h"
#include "storage/dfs_home_test.h"
#include "storage/stored_cache.h"

using namespace krv;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;  // freed memory is held back a while: no resident figures
#else
constexpr bool SANITIZED = false;
#endif

constexpr int64_t MEGA = int64_t(1) << 20;

int64_t resident() {
    std::ifstream in("/proc/self/statm");
    int64_t size = 0, pages = 0;
    in >> size >> pages;
    return pages * ::sysconf(_SC_PAGESIZE);
}

class StoredCacheTest : public krvtest::DfsHomeTest {
protected:
    StoredCacheTest() : DfsHomeTest("krv_stored_cache_", "sc0") {}
    void SetUp() override {
        krvtest::DfsHomeTest::SetUp();
        savedLimit_ = catalog::storedcache::limit();
        catalog::storedcache::setLimit(64 * MEGA);
    }
    void TearDown() override {
        for (int r = 0; r < 4; ++r) catalog::forgetDfsTables(home_ + "/storage/dfs/sc" + std::to_string(r));
        catalog::storedcache::setLimit(savedLimit_);
        krvtest::DfsHomeTest::TearDown();
    }
    // dfs://sc<round>'s table d, four partitions, written in `batches`
    // appends of `rows` rows (12 bytes a row).
    std::string fill(int round, int batches, int rows) {
        const std::string db = "dfs://sc" + std::to_string(round);
        run("db = database(\"" + db + "\", \"VALUE\", [0, 1, 2, 3]); "
            "createPartitionedTable(db, table([0] as k, [0.0] as v), \"d\", \"k\")");
        const std::string t = "loadTable(\"" + db + "\", \"d\")";
        for (int b = 0; b < batches; ++b)
            run("tableInsert(" + t + ", table(til(" + std::to_string(rows) + ") % 4 as k, rand(1.0, " +
                std::to_string(rows) + ") as v))");
        return t;
    }

private:
    int64_t savedLimit_ = 0;
};

// Four rounds of 96 MB appended into new stored tables: the cache stays
// within its limit, a read after each round answers whole, and after
// clearAllCache() the process's resident memory is back near its start
// (the rows it wrote are not kept anywhere else).
TEST_F(StoredCacheTest, AppendedRowsAreACacheWithALimitGivenBack) {
    run("clearAllCache()");
    const int64_t start = resident();
    for (int round = 0; round < 4; ++round) {
        const std::string t = fill(round, 8, 1000000);
        EXPECT_LE(catalog::storedcache::bytes(), 64 * MEGA) << round;
        EXPECT_EQ(run("exec count(*) from " + t)->getLong(), 8000000) << round;
        EXPECT_EQ(run("exec count(*) from " + t + " where k = 1")->getLong(), 2000000) << round;
        EXPECT_EQ(run("exec count(*) from " + t + " where v >= 0.0")->getLong(), 8000000) << round;
        EXPECT_LE(catalog::storedcache::bytes(), 64 * MEGA) << round;
        run("clearAllCache()");
        EXPECT_EQ(catalog::storedcache::bytes(), 0) << round;
        if (!SANITIZED) {
            EXPECT_LT(resident(), start + 80 * MEGA) << "after round " << round;
        }
    }
}

// Opened again as after a restart (nothing of the table in memory): the
// count of its rows reads no segment file, also under a budget far below
// the table's size; a read of its rows under that budget is stopped by it,
// never reported as damage, and the table reads and takes appends whole
// afterwards.
TEST_F(StoredCacheTest, ACountReadsNoFileAndAStoppedReadIsNoDamage) {
    const std::string t = fill(0, 3, 1000000);
    catalog::forgetDfsTables(home_ + "/storage/dfs/sc0");
    run("clearAllCache()");
    const uint64_t reads = catalog::DfsTable::segmentReads();
    {
        MemoryBudget budget(4 * MEGA);
        MemoryBudgetScope counted(&budget);
        EXPECT_EQ(run("exec count(*) from " + t)->getLong(), 3000000);
        EXPECT_EQ(run("size(" + t + ")")->getLong(), 3000000);
        EXPECT_EQ(catalog::DfsTable::segmentReads(), reads);
    }
    for (const char* read : {"exec sum(v) from {t}", "select k, v from {t} where v >= 0.0"}) {
        std::string script = read;
        script.replace(script.find("{t}"), 3, t);
        run("clearAllCache()");  // what the read before took in is not at hand
        MemoryBudget budget(4 * MEGA);
        MemoryBudgetScope counted(&budget);
        try {
            run(script);
            ADD_FAILURE() << script << " ran within 4 MB";
        } catch (const std::exception& e) {
            const std::string stopped = e.what();
            EXPECT_EQ(stopped.find("damaged"), std::string::npos) << script << ": " << stopped;
            EXPECT_EQ(stopped.find("missing"), std::string::npos) << script << ": " << stopped;
        }
        EXPECT_TRUE(budget.refused()) << script;
    }
    EXPECT_EQ(run("exec count(*) from " + t + " where k = 2")->getLong(), 750000);
    EXPECT_EQ(run("exec count(*) from " + t + " where v >= 0.0")->getLong(), 3000000);
    EXPECT_EQ(run("tableInsert(" + t + ", table([0, 1, 2, 3] as k, [1.0, 2.0, 3.0, 4.0] as v))")->getLong(), 4);
    EXPECT_EQ(run("exec count(*) from " + t)->getLong(), 3000004);
}

}  // namespace
