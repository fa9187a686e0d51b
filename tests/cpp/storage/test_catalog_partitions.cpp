// Partition changes of stored tables: partitions added to the database reach
// tables already open, dropped partitions and column comments are one
// manifest replacement, and a writer killed at any point leaves the old or
// the new state.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "krv/catalog.h"
#include "krv/kalvero_lib.h"
#include "krv/scalar.h"
#include "krv/session.h"
#include "krv/table.h"
#include "krv/util.h"
#include "storage/catalog_store.h"

#include "storage/dfs_home_test.h"
#include "storage/killed_writer.h"
using namespace krv;
namespace fs = std::filesystem;

namespace {

class PartitionTest : public krvtest::DfsHomeTest {
protected:
    PartitionTest() : DfsHomeTest("krv_partitions_", "k") {}

};

// The rows of each value of column sym, read from the files again; a
// partition whose rows were updated only in part counts -1.
std::map<std::string, long long> countsBySym(SmartPointer<Session>& s, const std::string& dir) {
    catalog::forgetDfsTables(dir);
    ConstantSP t = KalveroLib::execute(
        s, "select iif(min(id) < 100000 and max(id) >= 100000, -1, count(id)) as n from loadTable(\"dfs://k\", \"t\") group by sym");
    std::map<std::string, long long> out;
    const Table& table = static_cast<const Table&>(*t);
    for (INDEX r = 0; r < table.rows(); ++r) out[table.getColumn(0)->getString(r)] = table.getColumn(1)->getLong(r);
    return out;
}

TEST_F(PartitionTest, ChangesKeepPartitionNumbersAndReachOpenTables) {
    run("db = database(\"dfs://k\", \"VALUE\", [\"a\", \"b\"])");
    run("t = createPartitionedTable(db, table([\"a\"] as sym, [0] as id), \"t\", \"sym\")");
    run("tableInsert(t, table([\"a\", \"b\"] as sym, [1, 2] as id))");
    EXPECT_EQ(run("addValuePartitions(db, [\"c\", \"a\"])")->getInt(), 1);
    run("tableInsert(t, table([\"c\"] as sym, [3] as id))");  // the handle and table from before
    EXPECT_EQ(run("dropPartition(db, \"a\", \"t\")")->getInt(), 1);
    run("setColumnComment(t, dict([\"id\"], [\"row id\"]))");
    std::map<std::string, long long> expected{{"b", 1}, {"c", 1}};
    EXPECT_EQ(countsBySym(session_, dbDir()), expected);
    catalog::DatabaseMeta meta;
    ASSERT_TRUE(catalog::readDatabase(dbDir(), meta));
    EXPECT_EQ(meta.domain->getScheme()->getString(2), "c");
    auto t = catalog::loadDfsTable(dbDir(), "t", meta.domain);
    EXPECT_EQ(t->columnComment("id"), "row id");
    EXPECT_EQ(t->partitionIds(), (std::vector<int>{1, 2}));
    EXPECT_FALSE(fs::exists(dbDir() + "/t/p0"));
}

// A writer adding partitions, appending, updating a partition's rows,
// dropping partitions and setting comments in a loop, killed a growing delay
// after it finished a round: each reopen finds a readable database and
// table, every partition with all of its one append's rows or none, no rows
// of a value outside the scheme, and no partition folder the manifest does
// not name.
TEST_F(PartitionTest, WriterKilledMidwayLeavesOldOrNewState) {
    constexpr int BLOCK = 2000;
    run("db = database(\"dfs://k\", \"VALUE\", [\"v0\"])");
    run("t = createPartitionedTable(db, table([\"v0\"] as sym, [0] as id), \"t\", \"sym\")");
    catalog::forgetDfsTables(dbDir());
    // The last round a writer finished (the value it added).
    int committed = 0;
    for (int attempt = 0; attempt < 12; ++attempt) {
        auto write = [&](SmartPointer<Session>& s, const std::function<void(int)>& done) {
            KalveroLib::execute(s, "db = database(\"dfs://k\"); t = loadTable(db, \"t\")");
            for (int i = committed + 1;; ++i) {
                const std::string v = "\"v" + std::to_string(i) + "\"";
                KalveroLib::execute(s, "addValuePartitions(db, " + v + ")");
                KalveroLib::execute(s, "tableInsert(t, table(take(" + v + ", " + std::to_string(BLOCK) +
                                           ") as sym, seq(0, " + std::to_string(BLOCK - 1) + ") as id))");
                KalveroLib::execute(s, "update t set id = id + 100000 where sym == " + v);
                KalveroLib::execute(s, "dropPartition(db, \"v" + std::to_string(i - 1) + "\", \"t\")");
                KalveroLib::execute(s, "setColumnComment(t, dict([\"id\"], [\"c" + std::to_string(i) + "\"]))");
                done(i);
            }
        };
#if defined(__SANITIZE_THREAD__)
        // A forked child runs many times slower under ThreadSanitizer (each
        // thread it starts too): its delays stretch alike, to spread the kills
        // over its rounds.
        constexpr int SLOWER = 25;
#else
        constexpr int SLOWER = 1;
#endif
        const int round = krvtest::runKilledWriter(
            write, krvtest::KillAt::afterDelay(std::chrono::milliseconds((1 + 13 * attempt) * SLOWER)));
        ASSERT_GT(round, committed) << "the writer never finished a round";
        committed = round;

        catalog::DatabaseMeta meta;
        ASSERT_TRUE(catalog::readDatabase(dbDir(), meta));
        const ConstantSP& scheme = meta.domain->getScheme();
        ASSERT_GE(scheme->size(), committed + 1);
        std::map<std::string, long long> counts = countsBySym(session_, dbDir());
        for (const auto& c : counts) {
            EXPECT_EQ(c.second, BLOCK) << c.first;
            bool inScheme = false;
            for (INDEX i = 0; i < scheme->size(); ++i) inScheme = inScheme || scheme->getString(i) == c.first;
            EXPECT_TRUE(inScheme) << c.first;
        }
        // Partition folders the manifest does not name are gone after the reopen.
        auto t = catalog::loadDfsTable(dbDir(), "t", meta.domain);
        size_t folders = 0;
        for (const auto& entry : fs::directory_iterator(dbDir() + "/t"))
            folders += entry.is_directory() ? 1 : 0;
        EXPECT_EQ(folders, t->partitionIds().size());
        // Continue from what is stored: the next writer adds the value after the scheme's last.
        committed = static_cast<int>(scheme->size()) - 1;
        catalog::forgetDfsTables(dbDir());
    }
    EXPECT_GT(committed, 2) << "the writer never got going";
}

}  // namespace
