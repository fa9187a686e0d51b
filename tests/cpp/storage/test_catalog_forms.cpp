// Partitionings beyond one column of VALUE, RANGE or HASH: LIST and two
// levels (COMPO), their queries (only the partitions a where names are
// scanned, with the rows the same data unpartitioned gives), appends killed
// midway; and databases written before these existed, read as they were.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "krv/table.h"
#include "legacy_databases.h"
#include "killed_writer.h"
#include "storage/catalog_store.h"
#include "storage/dfs_home_test.h"
#include "support/test_helpers.h"

using namespace krv;

namespace {

namespace fs = std::filesystem;

// The rows of every table below: id, a date of five, a symbol of five.
const char* const ROWS =
    "def rows(first, n) { id = seq(first, first + n - 1); "
    "return table(id, 2024.01.01 + id % 5 as d, [\"a\",\"b\",\"c\",\"d\",\"e\"][(id * 3 + id / 7) % 5] as sym, "
    "id * 1.5 as v) }\n";

// dfs://<name> partitioned as `kind` says, with table t (empty).
std::string makeTable(const std::string& kind) {
    if (kind == "LIST")
        return "db = database(\"dfs://f\", \"LIST\", [[\"a\", \"b\"], [\"c\"], [\"d\", \"e\"]])\n"
               "t = createPartitionedTable(db, rows(0, 1), \"t\", \"sym\")\n";
    return "db1 = database(\"\", \"VALUE\", 2024.01.01 + seq(0, 4))\n"
           "db2 = database(\"\", \"LIST\", [[\"a\", \"b\"], [\"c\"], [\"d\", \"e\"]])\n"
           "db = database(\"dfs://f\", \"COMPO\", [db1, db2])\n"
           "t = createPartitionedTable(db, rows(0, 1), \"t\", [\"d\", \"sym\"])\n";
}

class FormsTest : public krvtest::DfsHomeTest, public ::testing::WithParamInterface<const char*> {
protected:
    FormsTest() : DfsHomeTest("krv_forms_", "f") {}
};

// Each where over the stored table gives the rows it gives over the same
// rows in memory; a condition on a partitioning column scans only the
// partitions its values fall into.
TEST_P(FormsTest, QueriesPruneAndMatchTheUnpartitionedRows) {
    const std::string kind = GetParam();
    run(std::string(ROWS) + makeTable(kind) + "m = rows(0, 3000)\ntableInsert(t, m)\ntableInsert(t, rows(3000, 7))");
    run("tableInsert(m, rows(3000, 7))");
    struct Case {
        std::string where;
        int list, compo;  // partitions scanned; -1: no pruning (every row compared)
    };
    const std::vector<Case> cases = {
        {"sym = \"c\"", 1, 5},
        {"sym in [\"a\", \"d\"]", 2, 10},
        {"sym = \"zz\"", 0, 0},
        {"d = 2024.01.03", -1, 3},
        {"d in [2024.01.01, 2024.01.05] and sym = \"e\"", 1, 2},
        {"sym = \"c\" and id in [2, 7, 12, 13]", 1, 5},
        {"id in [3, 7]", -1, -1},
        {"v > 4000.0", -1, -1},
    };
    auto* stored = dynamic_cast<catalog::DfsTable*>(run("loadTable(\"dfs://f\", \"t\")").get());
    ASSERT_NE(stored, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        const int before = stored->lastLookupPartitions();
        ConstantSP got = run("select * from loadTable(\"dfs://f\", \"t\") where " + c.where + " order by id");
        ConstantSP want = run("select * from m where " + c.where + " order by id");
        EXPECT_EQ(got->getString(), want->getString());
        EXPECT_GT(got->rows() + (c.where.find("zz") != std::string::npos ? 1 : 0), 0);
        const int scanned = kind == "LIST" ? c.list : c.compo;
        if (scanned >= 0) EXPECT_EQ(stored->lastLookupPartitions(), scanned);
        else EXPECT_EQ(stored->lastLookupPartitions(), before);
    }
}

// dropPartition names a COMPO database's partitions by first-level values
// (every second-level partition within goes), a LIST one's by any value of
// a list; saveDualPartition replaces the (first, second) partitions written.
TEST_P(FormsTest, DropAndDualSaveTouchOnlyTheirPartitions) {
    const std::string kind = GetParam();
    run(std::string(ROWS) + makeTable(kind) + "tableInsert(t, rows(0, 100))");
    if (kind == "LIST") {
        EXPECT_EQ(run("dropPartition(db, \"e\", \"t\")")->getInt(), 1);
        EXPECT_EQ(run("exec count(id) from loadTable(db, \"t\") where sym in [\"d\", \"e\"]")->getLong(), 0);
        EXPECT_EQ(run("exec count(id) from loadTable(db, \"t\")")->getLong(), 60);
        EXPECT_NE(krvtest::errorOf([&] { run("saveDualPartition(db, db, rows(0, 1), \"t\", \"d\", \"sym\")"); })
                      .find("is not partitioned on two levels (COMPO)"),
                  std::string::npos);
        return;
    }
    EXPECT_EQ(run("dropPartition(db, 2024.01.02, \"t\")")->getInt(), 3);
    EXPECT_EQ(run("exec count(id) from loadTable(db, \"t\") where d = 2024.01.02")->getLong(), 0);
    run("saveDualPartition(db, db2, table([1000] as id, [2024.01.01] as d, [\"b\"] as sym, [0.5] as v), \"t\", \"d\", "
        "\"sym\")");
    // (2024.01.01, [a, b]) holds the saved row only; the others stay.
    EXPECT_EQ(run("exec id from loadTable(db, \"t\") where d = 2024.01.01 and sym in [\"a\", \"b\"]")->getString(),
              "[1000]");
    EXPECT_EQ(run("exec count(id) from loadTable(db, \"t\") where d = 2024.01.01")->getLong(),
              1 + run("exec count(id) from rows(0, 100) where d = 2024.01.01 and not(sym in [\"a\", \"b\"])")->getLong());
    EXPECT_NE(krvtest::errorOf([&] { run("saveDualPartition(db, db1, rows(0, 1), \"t\", \"d\", \"sym\")"); })
                  .find("the second database handle is not the second level of dfs://f"),
              std::string::npos);
    run("saveDualPartition(db, db2, rows(0, 10), \"u\", \"d\", \"sym\")");  // made on first save
    EXPECT_EQ(run("exec count(id) from loadTable(db, \"u\")")->getLong(), 10);
}

// A writer killed at any point of an append leaves whole appends only (at
// least those it saw return), and the next open removes the files no
// manifest names, in the nested folders of a COMPO table too. Each writer is
// killed only after it finished an append; every other one dies in its next
// append's first file write, the rest a growing delay later.
TEST_P(FormsTest, AppendsKilledMidwayLeaveWholeAppends) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "kill timing is not comparable under ThreadSanitizer";
#endif
    const std::string kind = GetParam();
    constexpr int BLOCK = 20000;
    run(std::string(ROWS) + makeTable(kind));
    catalog::forgetDfsTables(dbDir());
    int committed = 0, strays = 0;
    for (int attempt = 0; attempt < 6; ++attempt) {
        const bool inFileWrite = attempt % 2 == 0;
        SCOPED_TRACE(inFileWrite ? "killed in a file write" : "killed after a delay");
        const krvtest::KillAt kill =
            inFileWrite ? krvtest::KillAt::inNextFileWrite()
                        : krvtest::KillAt::afterDelay(std::chrono::microseconds(2000 * attempt * attempt));
        const int reported = krvtest::runKilledWriter(
            [&](SmartPointer<Session>& s, const std::function<void(int)>& done) {
                KalveroLib::execute(s, std::string(ROWS) + "t = loadTable(\"dfs://f\", \"t\")");
                for (int block = static_cast<int>(KalveroLib::execute(s, "exec count(id) from t")->getLong() / BLOCK);;
                     ++block) {
                    KalveroLib::execute(s, "tableInsert(t, rows(" + std::to_string(block * BLOCK) + ", " +
                                               std::to_string(BLOCK) + "))");
                    done(block + 1);
                }
            },
            kill);
        ASSERT_GT(reported, committed) << "the writer never finished an append";
        committed = reported;
        size_t files = 0, folders = 0;
        for (const auto& e : fs::recursive_directory_iterator(dbDir() + "/t")) {
            files += e.is_regular_file() && e.path().filename().string().rfind("data.", 0) == 0;
            folders += e.is_directory() && e.path().parent_path().filename() == "t";
        }
        ConstantSP t = run("loadTable(\"dfs://f\", \"t\")");
        size_t after = 0;
        for (const auto& e : fs::recursive_directory_iterator(dbDir() + "/t"))
            after += e.is_regular_file() && e.path().filename().string().rfind("data.", 0) == 0;
        strays += files > after;
        if (inFileWrite) {
            EXPECT_GT(files, after) << "the append killed in a file write left no file behind";
        }
        auto* stored = dynamic_cast<catalog::DfsTable*>(t.get());
        size_t segments = 0;
        for (int p : stored->partitionIds())
            for (const auto& e : fs::directory_iterator(stored->partitionDir(p))) segments += e.is_regular_file();
        EXPECT_EQ(after, segments);
        const INDEX rows = t->rows();
        ASSERT_EQ(rows % BLOCK, 0);
        ASSERT_GE(rows, static_cast<INDEX>(committed) * BLOCK);
        EXPECT_EQ(run("exec count(distinct(id)) from loadTable(\"dfs://f\", \"t\")")->getLong(), rows);
        if (rows > 0) {
            EXPECT_EQ(run("exec max(id) from loadTable(\"dfs://f\", \"t\")")->getLong(), rows - 1);
        }
        catalog::forgetDfsTables(dbDir());
    }
    EXPECT_GT(strays, 0) << "no append was killed midway";
}

INSTANTIATE_TEST_SUITE_P(ListAndCompo, FormsTest, ::testing::Values("LIST", "COMPO"));

class LegacyTest : public krvtest::DfsHomeTest {
protected:
    LegacyTest() : DfsHomeTest("krv_legacy_", "lv") {}
    void SetUp() override {
        DfsHomeTest::SetUp();
        for (const krvtest::LegacyFile& f : krvtest::LEGACY_FILES) {
            const fs::path path = fs::path(home_) / "storage" / f.path;
            fs::create_directories(path.parent_path());
            std::string bytes;
            const std::string hex = f.hex;
            for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
            std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
    }
    void TearDown() override {
        catalog::forgetDfsTables(home_ + "/storage/dfs/lr");
        catalog::forgetDfsTables(home_ + "/storage/dfs/lh");
        DfsHomeTest::TearDown();
    }
};

// Databases written before LIST, COMPO and SEQ read, query and take appends
// as they did: rows, comments, routing.
TEST_F(LegacyTest, DatabasesWrittenBeforeReadAndGrowAsThen) {
    EXPECT_EQ(run("exec id from loadTable(\"dfs://lv\", \"t\") order by id")->getString(), "[1,2,3,4,5,6]");
    EXPECT_EQ(run("exec px from loadTable(\"dfs://lv\", \"t\") where sym = \"b\" order by id")->getString(),
              "[2.5,5.5,6.5]");
    EXPECT_EQ(run("exec comment from schema(loadTable(\"dfs://lv\", \"t\")).colDefs")->getString(), "[,,\"price\"]");
    EXPECT_EQ(run("exec name from loadTable(\"dfs://lv\", \"dim\")")->getString(), "[\"x\",\"y\"]");
    EXPECT_EQ(run("exec k from loadTable(\"dfs://lr\", \"r\") where k = 11")->getString(), "[11]");
    EXPECT_EQ(run("exec sum(k) from loadTable(\"dfs://lh\", \"h\")")->getLong(), 55);
    run("tableInsert(loadTable(\"dfs://lv\", \"t\"), table([\"c\"] as sym, [7] as id, [7.5] as px))");
    run("tableInsert(loadTable(\"dfs://lr\", \"r\"), table([25] as k, [5.0] as v))");
    run("tableInsert(loadTable(\"dfs://lh\", \"h\"), table([11] as k, [\"p\"] as v))");
    catalog::forgetDfsTables(dbDir());
    catalog::forgetDfsTables(home_ + "/storage/dfs/lr");
    catalog::forgetDfsTables(home_ + "/storage/dfs/lh");
    EXPECT_EQ(run("exec id from loadTable(\"dfs://lv\", \"t\") where sym = \"c\" order by id")->getString(), "[3,7]");
    EXPECT_EQ(run("exec k from loadTable(\"dfs://lr\", \"r\") where k >= 20 order by k")->getString(), "[21,25]");
    EXPECT_EQ(run("exec sum(k) from loadTable(\"dfs://lh\", \"h\")")->getLong(), 66);
    EXPECT_EQ(run("exec comment from schema(loadTable(\"dfs://lv\", \"t\")).colDefs")->getString(), "[,,\"price\"]");
    // The partition files stay in their one-level folders.
    EXPECT_TRUE(fs::exists(dbDir() + "/t/p2"));
}

}  // namespace
