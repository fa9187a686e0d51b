// Backups held whole against their backup.meta, and forced restores that
// replace a table whole or leave it: a refused forced restore keeps the live
// table; parts of one backup copied over another, an added file and another
// database's database file are damage that checkBackup lists and that
// restoreDB, restoreTable, restore and migrate refuse, changing nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "krv/kalvero_lib.h"
#include "krv/scalar.h"
#include "krv/table.h"
#include "storage/dfs_home_test.h"
#include "support/test_helpers.h"

using namespace krv;
using krvtest::errorOf;
namespace fs = std::filesystem;

namespace {

// Builds one small database in the home, backs it up with script functions, then restores from a
// sound or a spoiled backup and compares the live state with what it was. make() has to run before
// a backup is taken, and it leaves the script variables db, a and b in the session. bk() places
// backups directly under the home, outside storage/dfs, so listing() shows databases and not
// backups. count() loads the table anew through the script, so it reports what a restore left
// behind.
class BackupWhole : public krvtest::DfsHomeTest {
protected:
    BackupWhole() : DfsHomeTest("krv_backup_whole_", "bw") {}

    std::string bk(const std::string& which) const { return home_ + "/" + which; }

    // dfs://bw (VALUE [1, 2, 3]) with tables a (`rows` rows) and b.
    void make(const std::string& scheme, int rows) {
        run("db = database(\"dfs://bw\", \"VALUE\", " + scheme + ")");
        run("a = createPartitionedTable(db, table([1] as id, [0.0] as v), \"a\", \"id\")");
        run("b = createPartitionedTable(db, table([1] as id, [0.0] as v), \"b\", \"id\")");
        // The ids cycle through 1, 2 and 3, so 4 rows get 1, 2, 3, 1. Any row count therefore fits
        // both schemes used here; with [1, 2, 3, 4] the last partition simply gets no rows.
        run("tableInsert(a, table(1 + til(" + std::to_string(rows) + ") % 3 as id, double(til(" +
            std::to_string(rows) + ")) as v))");
        run("tableInsert(b, table([1] as id, [1.0] as v))");
    }
    long long count(const std::string& table) {
        return run("exec count(*) from loadTable(\"dfs://bw\", \"" + table + "\")")->getLong();
    }
    // Sorted because directory iteration has no fixed order, and two listings are compared for
    // equality.
    std::vector<std::string> listing() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(home_ + "/storage/dfs")) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // The target goes first: a recursive copy into an existing folder would keep files the source
    // lacks and fail on those both have.
    static void copyOver(const std::string& from, const std::string& to) {
        fs::remove_all(to);
        fs::copy(from, to, fs::copy_options::recursive);
    }
};

TEST_F(BackupWhole, ARefusedForcedRestoreKeepsTheLiveTable) {
    make("[1, 2, 3]", 3);
    // The result counts tables, here a and b.
    ASSERT_EQ(run("backup(\"" + bk("one") + "\", \"dfs://bw\")")->getLong(), 2);
    run("dropDatabase(\"dfs://bw\")");
    // The extra value 4 makes the scheme differ from the backup's, and 40 rows against the
    // backup's 3 show which version of the table is live.
    make("[1, 2, 3, 4]", 40);
    const std::string refused = errorOf([&] { run("restore(\"" + bk("one") + "\", \"dfs://bw\", \"a\", \"%\", true)"); });
    EXPECT_NE(refused.find("is partitioned differently from the backup"), std::string::npos) << refused;
    EXPECT_EQ(count("a"), 40);
    EXPECT_EQ(run("size(getTables(database(\"dfs://bw\")))")->getInt(), 2);
}

TEST_F(BackupWhole, AForcedRestoreReplacesTheTableWhole) {
    make("[1, 2, 3]", 3);
    ASSERT_EQ(run("backup(\"" + bk("one") + "\", \"dfs://bw\")")->getLong(), 2);
    // Two more rows make 5, so a restore that merged instead of replacing could not end at the
    // backup's 3.
    run("tableInsert(loadTable(\"dfs://bw\", \"a\"), table([1, 2] as id, [7.0, 8.0] as v))");
    ASSERT_EQ(count("a"), 5);
    EXPECT_EQ(run("restore(\"" + bk("one") + "\", \"dfs://bw\", \"a\", \"%\", true)")->getLong(), 1);
    EXPECT_EQ(count("a"), 3);
    // No dot-named entry may remain beside the tables once the restore has returned.
    for (const auto& e : fs::directory_iterator(dbDir())) EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
}

TEST_F(BackupWhole, MixedCopiesAreRefusedByEveryRestore) {
    make("[1, 2, 3]", 1);
    ASSERT_EQ(run("backup(\"" + bk("old") + "\", \"dfs://bw\")")->getLong(), 2);
    // Table b grows from 1 row to 3 between the two backups, so old and new parts of it really
    // differ.
    run("tableInsert(loadTable(\"dfs://bw\", \"b\"), table([2, 3] as id, [2.0, 3.0] as v))");
    ASSERT_EQ(run("backup(\"" + bk("new") + "\", \"dfs://bw\")")->getLong(), 2);
    run("db2 = database(\"dfs://bw_range\", \"RANGE\", [1, 3, 5])");
    run("createPartitionedTable(db2, table([1] as id, [0.0] as v), \"a\", \"id\")");
    ASSERT_EQ(run("backup(\"" + bk("other") + "\", \"dfs://bw_range\")")->getLong(), 1);

    struct Shape {
        const char* name;
        std::function<void(const std::string&)> spoil;  // on the copy's folder of dfs://bw
    };
    // The lambdas capture the fixture by reference and run while the test body is still active,
    // each on a copy and not on the source backups.
    const std::vector<Shape> shapes = {
        {"old b in new", [&](const std::string& d) { copyOver(bk("old") + "/bw/b", d + "/b"); }},
        {"old meta over new",
         [&](const std::string& d) { fs::copy_file(bk("old") + "/bw/backup.meta", d + "/backup.meta",
                                                   fs::copy_options::overwrite_existing); }},
        {"a file added", [&](const std::string& d) { std::ofstream(d + "/b/notes") << "x"; }},
        {"another database file",
         [&](const std::string& d) { fs::copy_file(bk("other") + "/bw_range/database", d + "/database",
                                                   fs::copy_options::overwrite_existing); }},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        const std::string out = bk("mixed");
        // A fresh copy for each shape keeps one kind of damage from hiding behind another.
        fs::remove_all(out);
        fs::create_directories(out);
        fs::copy(bk("new") + "/bw", out + "/bw", fs::copy_options::recursive);
        shape.spoil(out + "/bw");
        const ConstantSP damage = run("checkBackup(\"" + out + "\", \"dfs://bw\")");
        EXPECT_GT(damage->rows(), 0);
        const std::vector<std::string> before = listing();
        for (const std::string& call :
             {"restoreDB(\"" + out + "\", \"dfs://bw\", \"dfs://bw_r\")",
              "restoreTable(\"" + out + "\", \"dfs://bw\", \"b\", \"dfs://bw_r\")",
              "restore(\"" + out + "\", \"dfs://bw\", \"b\", \"%\", true)"}) {
            const std::string refused = errorOf([&] { run(call); });
            EXPECT_NE(refused.find("is damaged"), std::string::npos) << call << ": " << refused;
            EXPECT_EQ(listing(), before) << call;
        }
        const ConstantSP migrated = run("exec success from migrate(\"" + out + "\")");
        // migrate reports failure in its rows instead of throwing. An empty result has to fail
        // here, since the loop below would pass without checking anything.
        ASSERT_GT(migrated->size(), 0);
        for (INDEX i = 0; i < migrated->size(); ++i) EXPECT_FALSE(migrated->getBool(i));
        EXPECT_EQ(listing(), before);
        EXPECT_EQ(count("b"), 3);
    }
}

}  // namespace
