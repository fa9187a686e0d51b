// Names that reach a stored database from its files: a table name in the
// database's file that is no name is damage, a table folder that is a link
// out of its database is refused, and the sweep of stray segment files
// never follows a link out of the table's folder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "krv/catalog.h"
#include "storage/catalog_store.h"
#include "storage/dfs_home_test.h"
#include "support/test_helpers.h"

using namespace krv;
using krvtest::errorOf;
namespace fs = std::filesystem;

namespace {

class StoredNamesTest : public krvtest::DfsHomeTest {
protected:
    StoredNamesTest() : DfsHomeTest("krv_stored_names_", "names") {}

    void SetUp() override {
        DfsHomeTest::SetUp();
        run("db = database(\"dfs://names\", \"VALUE\", [0, 1, 2]); "
            "t = createPartitionedTable(db, table([0] as k, [0.0] as v), \"t\", \"k\"); "
            "tableInsert(t, table([0, 0] as k, [1.5, 2.5] as v))");
        // A folder beside the home, with a file of its own, where `..` leads.
        outside_ = home_ + "_outside";
        fs::remove_all(outside_);
        fs::create_directories(outside_ + "/victim");
        std::ofstream(outside_ + "/victim/data.7") << "kept";
    }
    void TearDown() override {
        fs::remove_all(outside_);
        DfsHomeTest::TearDown();
    }
    long long storedRows() {
        catalog::forgetDfsTables(dbDir());
        return run("exec count(*) from loadTable(\"dfs://names\", \"t\")")->getLong();
    }
    std::string outside_;
};

TEST_F(StoredNamesTest, ATableNameThatIsNoNameIsDamage) {
    // (A run's error ends with its position in place of the full stop.)
    const std::string damaged = "The file " + dbDir() + "/database is damaged";
    const std::string names[] = {"../victim", "../../../../victim", outside_ + "/victim", std::string("t\0/../x", 7),
                                 "t\x01", "t\x1b[2K", ".", "..", "", "t/../t"};
    for (const std::string& name : names) {
        catalog::DatabaseMeta meta;
        ASSERT_TRUE(catalog::readDatabase(dbDir(), meta));
        const std::vector<std::string> honest = meta.tables;
        meta.tables.push_back(name);
        catalog::writeDatabase(dbDir(), meta);
        catalog::forgetDfsTables(dbDir());
        for (const char* script : {"getTables(database(\"dfs://names\"))", "loadTable(\"dfs://names\", \"t\")",
                                   "dropTable(database(\"dfs://names\"), \"t\")"}) {
            const std::string error = errorOf([&] { run(script); });
            EXPECT_EQ(error.rfind(damaged, 0), 0u) << name << ": " << script << ": " << error;
        }
        EXPECT_EQ(errorOf([&] { catalog::readDatabase(dbDir(), meta); }), damaged + ".") << name;
        meta.tables = honest;
        catalog::writeDatabase(dbDir(), meta);
        EXPECT_EQ(storedRows(), 2) << name;
    }
    EXPECT_TRUE(fs::exists(outside_ + "/victim/data.7"));
}

TEST_F(StoredNamesTest, ATableFolderThatLinksOutOfItsDatabaseIsRefused) {
    fs::copy(dbDir() + "/t", outside_ + "/t", fs::copy_options::recursive);
    fs::remove_all(dbDir() + "/t");
    fs::create_directory_symlink(outside_ + "/t", dbDir() + "/t");
    const std::string error = errorOf([&] { storedRows(); });
    EXPECT_NE(error.find("The path " + dbDir() + "/t leads outside its folder " + dbDir() + " at"), std::string::npos)
        << error;
    // A link that points nowhere is refused as well.
    fs::remove(dbDir() + "/t");
    fs::create_directory_symlink(outside_ + "/missing", dbDir() + "/t");
    EXPECT_NE(errorOf([&] { storedRows(); }).find("goes through a link to nowhere"), std::string::npos);
}

TEST_F(StoredNamesTest, TheSweepOfStrayFilesFollowsNoLink) {
    // The table has rows in partition 0 only: a folder "p2" holds nothing it
    // names, and a real one would be swept empty.
    fs::create_directory_symlink(outside_ + "/victim", dbDir() + "/t/p2");
    EXPECT_EQ(storedRows(), 2);
    EXPECT_TRUE(fs::exists(outside_ + "/victim/data.7"));
}

}  // namespace
