// A forced restore killed midway leaves its copy of the table aside
// (".<table>.restore.<pid>"): the next open or restore of that table removes
// it, while the folders of a process that still runs stay; a table folder a
// killed restore had moved aside (".<table>.replaced.<pid>") and not
// replaced comes back.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "krv/kalvero_lib.h"
#include "krv/session.h"
#include "storage/catalog_store.h"

#include "storage/dfs_home_test.h"

using namespace krv;
namespace fs = std::filesystem;

namespace {

class RestoreLeftoversTest : public krvtest::DfsHomeTest {
protected:
    RestoreLeftoversTest() : DfsHomeTest("krv_leftovers_", "lo") {}

    void SetUp() override {
        DfsHomeTest::SetUp();
        run("db = database(\"dfs://lo\", \"VALUE\", 1 + til(20))");
        run("pt = createPartitionedTable(db, table([1] as p, [0.0] as v), \"pt\", \"p\")");
        run("tableInsert(pt, table(1 + til(2000) % 20 as p, double(til(2000)) as v))");
        run("backupTable(\"" + backup() + "\", \"dfs://lo\", \"pt\")");
        run("tableInsert(pt, table([1] as p, [-1.0] as v))");
    }

    std::string backup() const { return home_ + "/bk"; }
    std::string restoreScript() const { return "restore(\"" + backup() + "\", \"dfs://lo\", \"pt\", \"%\", true)"; }
    std::string copyOf(pid_t pid) const { return dbDir() + "/.pt.restore." + std::to_string(pid); }
    long long rowsNow() {
        return run("exec count(*) from loadTable(\"dfs://lo\", \"pt\")")->getLong();
    }

    // A child restoring the table over and over, killed with SIGKILL once
    // its copy's folder is there (tried again in the rare case the kill
    // landed between two restores); returns the child's pid, its folder left.
    pid_t killMidRestore() {
        for (int attempt = 0; attempt < 20; ++attempt) {
            const pid_t pid = ::fork();
            if (pid < 0) return -1;
            if (pid == 0) {
                try {
                    SmartPointer<Session> s = KalveroLib::createSession();
                    for (int i = 0; i < 100000; ++i) KalveroLib::execute(s, restoreScript());
                } catch (...) {
                }
                ::_exit(1);
            }
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            while (!fs::exists(copyOf(pid)) && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            if (fs::exists(copyOf(pid))) return pid;
        }
        return -1;
    }
};

TEST_F(RestoreLeftoversTest, TheNextOpenOrRestoreRemovesWhatAKilledRestoreLeft) {
    // Removed by the next open of the table (a process that had not read it yet).
    pid_t killed = killMidRestore();
    ASSERT_GT(killed, 0) << "no kill landed mid-restore";
    catalog::forgetDfsTables(dbDir());
    const long long rows = rowsNow();
    EXPECT_TRUE(rows == 2000 || rows == 2001) << rows;  // the table whole, before or after
    EXPECT_FALSE(fs::exists(copyOf(killed)));

    // Removed by the next restore of the table.
    killed = killMidRestore();
    ASSERT_GT(killed, 0) << "no kill landed mid-restore";
    EXPECT_EQ(run(restoreScript())->getLong(), 1);
    EXPECT_FALSE(fs::exists(copyOf(killed)));
    EXPECT_EQ(rowsNow(), 2000);
}

TEST_F(RestoreLeftoversTest, FoldersOfARunningProcessStayAndAMovedTableComesBack) {
    // The process that started the tests lives: its folders may be at work.
    const std::string live = copyOf(::getppid());
    fs::create_directories(live + "/p1");
    // Another table's leftover is that table's to remove.
    const std::string other = dbDir() + "/.qt.restore.999999999";
    fs::create_directories(other);
    catalog::forgetDfsTables(dbDir());
    EXPECT_EQ(rowsNow(), 2001);
    EXPECT_EQ(run(restoreScript())->getLong(), 1);
    EXPECT_TRUE(fs::exists(live + "/p1"));
    EXPECT_TRUE(fs::exists(other));

    // A restore killed after moving the table aside and before putting the
    // copy in its place: the table comes back at the next open, whole.
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    const std::string aside = dbDir() + "/.pt.replaced." + std::to_string(gone);
    catalog::forgetDfsTables(dbDir());
    fs::rename(dbDir() + "/pt", aside);
    EXPECT_EQ(rowsNow(), 2000);
    EXPECT_FALSE(fs::exists(aside));
    // Beside the table's own folder, such a folder is an old copy: it goes.
    fs::create_directories(aside + "/p1");
    EXPECT_EQ(run(restoreScript())->getLong(), 1);
    EXPECT_FALSE(fs::exists(aside));
    fs::remove_all(live);
}

}  // namespace
