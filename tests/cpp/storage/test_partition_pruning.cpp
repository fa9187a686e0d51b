// Partition pruning of stored tables' reads, updates and deletes: over
// random conditions (comparisons, in, between, not, and, or; bounds in and
// outside the data, on partition edges, nulls) and each partition scheme,
// the stored table answers as the same rows in memory do, and a range read
// reads only the partitions it reaches (a damaged other one does not stop it).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "storage/catalog_store.h"
#include "storage/dfs_home_test.h"
#include "support/test_helpers.h"

using namespace krv;

namespace {

namespace fs = std::filesystem;

// id; k in 0..99 (null every 17th row); d: ten days; ts: hours from
// 2024.01.01 over the ten days; sym of six; v with nulls.
const char* const ROWS =
    "def rows(first, n, nullK) { id = seq(first, first + n - 1); k = id * 7 % 100; "
    "if (nullK) k[id % 17 == 0] = NULL; v = double(id) / 4; v[id % 11 == 0] = NULL; "
    "return table(id, k, 2024.01.01 + id % 10 as d, timestamp(2024.01.01) + (long(id) * 3600000 * 7) % (240 * 3600000) as ts, "
    "[\"a\",\"b\",\"c\",\"d\",\"e\",\"f\"][id % 6] as sym, v) }\n";

struct Scheme {
    const char* name;
    const char* make;     // makes db and t (from rows(0, 1, nullK))
    bool nullK;           // the rows hold null k
    const char* none;     // a where that reaches no partition
    std::vector<int> focus;  // the conditions (Conditions::atom) on its partitioning columns
    const char* keys;        // its partitioning columns
};

const std::vector<Scheme>& schemes() {
    static const std::vector<Scheme> all = {
        {"VALUE", "db = database(\"dfs://pr\", \"VALUE\", 2024.01.01 + seq(0, 9))\n"
                  "t = createPartitionedTable(db, rows(0, 1, false), \"t\", \"d\")\n", false, "d = 2030.01.01", {3, 4, 5, 6, 14, 15}, "d"},
        {"RANGE", "db = database(\"dfs://pr\", \"RANGE\", [0, 10, 20, 21, 35, 50, 100])\n"
                  "t = createPartitionedTable(db, rows(0, 1, false), \"t\", \"k\")\n", false, "k = 1000", {0, 1, 2, 13}, "k"},
        {"RANGE_TS", "db = database(\"dfs://pr\", \"RANGE\", timestamp(2024.01.01 + [0, 2, 3, 5, 8, 10]))\n"
                     "t = createPartitionedTable(db, rows(0, 1, false), \"t\", \"ts\")\n", false, "ts < 2023.01.01T00:00:00.000", {7, 8, 9}, "ts"},
        {"LIST", "db = database(\"dfs://pr\", \"LIST\", [[\"a\", \"b\"], [\"c\"], [\"d\", \"e\", \"f\"]])\n"
                 "t = createPartitionedTable(db, rows(0, 1, false), \"t\", \"sym\")\n", false, "sym = \"zz\"", {10, 11}, "sym"},
        {"HASH", "db = database(\"dfs://pr\", \"HASH\", [4, 5])\n"
                 "t = createPartitionedTable(db, rows(0, 1, true), \"t\", \"k\")\n", true, "k = 1000 and k = 1003", {0, 1, 13}, "k"},
        {"COMPO", "db1 = database(\"\", \"VALUE\", 2024.01.01 + seq(0, 9))\n"
                  "db2 = database(\"\", \"RANGE\", [0, 25, 50, 75, 100])\n"
                  "db = database(\"dfs://pr\", \"COMPO\", [db1, db2])\n"
                  "t = createPartitionedTable(db, rows(0, 1, false), \"t\", [\"d\", \"k\"])\n", false, "d = 2024.01.01 and k = 1000", {0, 1, 2, 3, 4, 5, 15}, "d k"},
    };
    return all;
}

// Random conditions over the table's columns, the partitioning ones most.
class Conditions {
public:
    // Most atoms are of `focus`, the others of any kind.
    Conditions(unsigned seed, std::vector<int> focus) : rng_(seed), focus_(std::move(focus)) {}

    std::string make(int depth = 0) {
        const int r = pick(10);
        if (depth < 2 && r < 2) return "(" + make(depth + 1) + " and " + make(depth + 1) + ")";
        if (depth < 2 && r < 4) return "(" + make(depth + 1) + " or " + make(depth + 1) + ")";
        if (depth < 2 && r < 5) return "not(" + atom() + ")";
        return atom();
    }

private:
    int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }
    std::string op() {
        static const char* const ops[] = {"=", "!=", "<", "<=", ">", ">="};
        return ops[pick(6)];
    }
    std::string k() {
        static const int edges[] = {-1, 0, 9, 10, 19, 20, 21, 22, 34, 35, 49, 50, 75, 99, 100, 101, 250};
        if (pick(8) == 0) return "int(NULL)";
        return std::to_string(pick(3) == 0 ? pick(100) : edges[pick(17)]);
    }
    std::string day() { return "(2023.12.30 + " + std::to_string(pick(14)) + ")"; }
    std::string stamp() {
        static const char* const times[] = {"00:00:00.000", "00:00:00.001", "23:59:59.999", "12:00:00.000"};
        return "(temporalAdd(timestamp(" + day() + "), 0, \"d\") + (" + std::string(times[pick(4)]) + " - 00:00:00.000))";
    }
    std::string sym() { return "\"" + std::string(1, static_cast<char>('a' + pick(8))) + "\""; }
    std::string list(const std::function<std::string()>& one) {
        std::string s = "[";
        for (int i = 0, n = 1 + pick(3); i < n; ++i) s += (i ? ", " : "") + one();
        return s + "]";
    }
    std::string atom() {
        switch (pick(3) != 0 && !focus_.empty() ? focus_[static_cast<size_t>(pick(static_cast<int>(focus_.size())))] : pick(16)) {
            case 0: return "k " + op() + " " + k();
            case 1: return "k in " + list([&] { return k(); });
            case 2: return "between(k, " + k() + ":" + k() + ")";
            case 3: return "d " + op() + " " + day();
            case 4: return "d in " + list([&] { return day(); });
            case 5: return "between(d, " + day() + ":" + day() + ")";
            case 6: return "d " + op() + " " + stamp();  // a DATE column against a TIMESTAMP
            case 7: return "ts " + op() + " " + stamp();
            case 8: return "date(ts) " + op() + " " + day();
            case 9: return "between(date(ts), " + day() + ":" + day() + ")";
            case 10: return "sym " + op() + " " + sym();
            case 11: return "sym in " + list([&] { return sym(); });
            case 12: return "v > " + std::to_string(pick(600) / 2.0);
            case 13: return "isNull(k)";
            case 14: return day() + " " + op() + " d";  // the column on the right
            default: return "month(d) = 2024.01M and k >= " + k();
        }
    }
    std::mt19937 rng_;
    std::vector<int> focus_;
};

class PruningTest : public krvtest::DfsHomeTest, public ::testing::WithParamInterface<Scheme> {
protected:
    PruningTest() : DfsHomeTest("krv_prune_", "pr") {}

    void SetUp() override {
        DfsHomeTest::SetUp();
        const Scheme& s = GetParam();
        const std::string nullK = s.nullK ? "true" : "false";
        run(std::string(ROWS) + s.make + "m = rows(0, 600, " + nullK + ")\n" +
            "tableInsert(t, m)\ntableInsert(t, rows(600, 240, " + nullK + "))\ntableInsert(m, rows(600, 240, " + nullK + "))");
    }
    std::string stored(const std::string& where) {
        return run("select * from loadTable(\"dfs://pr\", \"t\") where " + where + " order by id")->getString();
    }
    std::string memory(const std::string& where) { return run("select * from m where " + where + " order by id")->getString(); }
    std::string wholeStored() { return run("select * from loadTable(\"dfs://pr\", \"t\") order by id")->getString(); }
    std::string wholeMemory() { return run("select * from m order by id")->getString(); }
};

void PrintTo(const Scheme& s, std::ostream* os) { *os << s.name; }

std::string schemeName(const ::testing::TestParamInfo<Scheme>& info) { return info.param.name; }

TEST_P(PruningTest, SelectsMatchTheRowsInMemory) {
    Conditions conditions(1234 + static_cast<unsigned>(std::string(GetParam().name).size()), GetParam().focus);
    auto* table = dynamic_cast<catalog::DfsTable*>(run("loadTable(\"dfs://pr\", \"t\")").get());
    ASSERT_NE(table, nullptr);
    // Parts decided over all the rows (an aggregate) keep every partition:
    // their values are those of the whole table.
    for (const char* where : {"d >= 2024.01.03 and v > avg(v)", "(d >= 2024.01.03 or k < 30) and v > avg(v)",
                              "k < 50 and v < max(v) / 3", "sym in [\"a\", \"c\"] and v > avg(v)",
                              "ts > 2024.01.04T00:00:00.000 and k > avg(k)"}) {
        SCOPED_TRACE(where);
        ASSERT_EQ(stored(where), memory(where));
    }
    int pruned = 0;
    constexpr int COUNT = 100;
    for (int i = 0; i < COUNT; ++i) {
        const std::string where = conditions.make();
        SCOPED_TRACE(where);
        // A where that reaches no partition first: a count set anew says the read was pruned.
        EXPECT_EQ(run("exec count(*) from loadTable(\"dfs://pr\", \"t\") where " + std::string(GetParam().none))->getLong(), 0);
        ASSERT_EQ(table->lastLookupPartitions(), 0);
        ASSERT_EQ(stored(where), memory(where));
        pruned += table->lastLookupPartitions() != 0;
    }
    // Many random conditions leave partitions out.
    EXPECT_GT(pruned, COUNT / 8);
}

TEST_P(PruningTest, UpdatesAndDeletesMatchTheRowsInMemory) {
    Conditions conditions(99 + static_cast<unsigned>(std::string(GetParam().name).size()), GetParam().focus);
    for (int i = 0; i < 9; ++i) {
        const std::string where = conditions.make();
        SCOPED_TRACE(where);
        if (i % 3 == 2) {
            run("pt = loadTable(\"dfs://pr\", \"t\")\ndelete from pt where " + where);
            run("delete from m where " + where);
        } else {
            run("pt = loadTable(\"dfs://pr\", \"t\")\nupdate pt set v = v + 1000 where " + where);
            run("update m set v = v + 1000 where " + where);
        }
        ASSERT_EQ(wholeStored(), wholeMemory());
    }
}

// No partitioning column (either level's of a COMPO table) can be updated:
// its rows would leave their partitions. The others can.
TEST_P(PruningTest, PartitioningColumnsAreNotUpdated) {
    run("pt = loadTable(\"dfs://pr\", \"t\")");
    const std::string keys = GetParam().keys;
    for (const std::string column : {"d", "k"}) {
        const std::string set = column + (column == "d" ? " = 2024.01.02" : " = 5");
        const std::string error = krvtest::errorOf([&] { run("update pt set " + set + " where id < 10"); });
        if (keys.find(column) != std::string::npos) {
            EXPECT_NE(error.find("partitioning column " + column), std::string::npos) << error;
        } else {
            EXPECT_EQ(error, "<no error>");
            run("update m set " + set + " where id < 10");
        }
    }
    EXPECT_EQ(wholeStored(), wholeMemory());
}

INSTANTIATE_TEST_SUITE_P(Schemes, PruningTest, ::testing::ValuesIn(schemes()), schemeName);

// A VALUE table of ten days: each range read counts only its partitions;
// with one day's file damaged, reads, updates and deletes that leave that
// day out go on, and those that reach it name the file.
class RangeReadTest : public krvtest::DfsHomeTest {
protected:
    RangeReadTest() : DfsHomeTest("krv_prune_range_", "pr") {}
};

TEST_F(RangeReadTest, RangesReadOnlyTheirPartitionsAndPassADamagedOne) {
    run(std::string(ROWS) + schemes()[0].make + "tableInsert(t, rows(0, 1000, false))");
    auto* table = dynamic_cast<catalog::DfsTable*>(run("loadTable(\"dfs://pr\", \"t\")").get());
    ASSERT_NE(table, nullptr);
    struct Case {
        const char* where;
        int partitions;
    };
    const std::vector<Case> cases = {
        {"d >= 2024.01.05 and d < 2024.01.07", 2},
        {"between(d, 2024.01.05:2024.01.06)", 2},
        {"d > 2024.01.08", 2},
        {"d <= 2024.01.01 or d = 2024.01.10", 2},
        {"d != 2024.01.01", 9},
        {"not(d in [2024.01.01, 2024.01.02])", 8},
        {"d >= 2024.01.03T12:00:00.000 and d < 2024.01.05", 1},
        {"d > 2024.01.09 and v > 10.0", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        // One day first: each case must set the count anew.
        run("exec count(*) from loadTable(\"dfs://pr\", \"t\") where d = 2024.01.01");
        ASSERT_EQ(table->lastLookupPartitions(), 1);
        run("exec count(*) from loadTable(\"dfs://pr\", \"t\") where " + std::string(c.where));
        EXPECT_EQ(table->lastLookupPartitions(), c.partitions);
    }
    // Damage the first day's file, read from disk again.
    const std::string dir = table->partitionDir(0);
    catalog::forgetDfsTables(dbDir());
    run("clearAllCache()");
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().filename().string().rfind("data.", 0) != 0) continue;
        std::fstream f(e.path(), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(20);
        f.put('\x5a');
    }
    run("pt = loadTable(\"dfs://pr\", \"t\")");
    const std::string t = "pt";
    EXPECT_EQ(run("exec count(*) from " + t + " where d >= 2024.01.05 and d < 2024.01.07")->getLong(), 200);
    EXPECT_EQ(run("exec count(*) from " + t + " where d > 2024.01.08")->getLong(), 200);
    run("update " + t + " set v = 0.0 where between(d, 2024.01.09:2024.01.10)");
    run("delete from " + t + " where d >= 2024.01.10");
    EXPECT_EQ(run("exec count(*) from " + t + " where d > 2024.01.02 and v = 0.0")->getLong(), 100);
    EXPECT_NE(krvtest::errorOf([&] { run("exec count(*) from " + t + " where d < 2024.01.03"); }).find("is damaged"),
              std::string::npos);
    EXPECT_NE(krvtest::errorOf([&] { run("delete from " + t + " where d <= 2024.01.01"); }).find("is damaged"),
              std::string::npos);
}

}  // namespace
