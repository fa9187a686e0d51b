// Remote nodes: the rows of stored tables the node keeps in memory. Appends
// into stored tables leave no more than the stored rows' cache (a quarter of
// the node's memory) resident, and a request is served after each round of
// them; after a restart a count of a table's rows reads none of its files,
// a read stopped by its budget answers the budget's text (no damage), and a
// user other than admin is told of a damaged file by database, table and
// partition, not by the node's paths.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "krv/remote.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "remote/remote_test_support.h"
#include "krv/memory_budget.h"
#include "storage/catalog_store.h"
#include "storage/stored_cache.h"

using namespace krv;
using namespace krv::remote;
using krvtest::errorOf;
using krvtest::freshDir;
using krvtest::InProcessNode;

namespace {

constexpr uint64_t STORED_MIB = uint64_t(1) << 20;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool STORED_SANITIZED = true;  // freed memory is held back a while: no resident figures
#else
constexpr bool STORED_SANITIZED = false;
#endif

int64_t storedResident() {
    std::ifstream in("/proc/self/statm");
    int64_t size = 0, pages = 0;
    in >> size >> pages;
    return pages * ::sysconf(_SC_PAGESIZE);
}

std::shared_ptr<Client> storedConnect(int port, const std::string& user, const std::string& password) {
    ClientOptions options;
    options.readTimeoutMs = 600000;
    options.connectTimeoutMs = 30000;
    return Client::connect("127.0.0.1", port, user, password, options);
}

// The engine's home for one test: stored databases go in a folder of its own.
class StoredNodeHome {
public:
    StoredNodeHome() : saved_(Util::HOME_DIR), home_(freshDir()) { Util::HOME_DIR = home_; }
    ~StoredNodeHome() {
        catalog::forgetDfsTables(home_ + "/storage/dfs");
        Util::HOME_DIR = saved_;
        std::error_code ec;
        std::filesystem::remove_all(home_, ec);
    }
    const std::string& dir() const { return home_; }
    // As after a restart of the node: nothing of the stored tables in memory.
    void forgetTables(const std::string& db) const {
        catalog::forgetDfsTables(home_ + "/storage/dfs/" + db);
        catalog::releaseDfsTableCaches();
    }

private:
    std::string saved_, home_;
};

const std::string STORED_BUDGET_TEXT = "The request was stopped: it ran past its memory budget of ";

// Four rounds of 96 MB appended (in 12 MB batches, a new database each
// round, a session of its own) into a node of 512 MB (beside what other
// tests' shared tables hold): the node's resident memory stays within the
// cache's limit (a quarter of the node's) of its start, a request of 128 MB
// is served after each round, and clearAllCache() gives the cache back.
TEST(NodeStoredMemory, StoredAppendsKeepNoMoreThanTheCache) {
    StoredNodeHome home;
    // Beside what the process's shared tables hold already (other tests').
    const uint64_t cap = static_cast<uint64_t>(std::max<int64_t>(0, heldMemory())) + 512 * STORED_MIB;
    InProcessNode node(256 * STORED_MIB, cap);
    const int64_t cacheLimit = catalog::storedcache::limit();
    EXPECT_LE(cacheLimit, static_cast<int64_t>(cap / 4));
    storedConnect(node.port(), "admin", "secret")->runScript("clearAllCache()", {}, {});
    const int64_t start = storedResident();
    for (int round = 0; round < 4; ++round) {
        const std::string db = "\"dfs://nsm" + std::to_string(round) + "\"";
        {
            auto writer = storedConnect(node.port(), "admin", "secret");
            writer->runScript("db = database(" + db + ", \"VALUE\", [0, 1, 2, 3]); "
                              "createPartitionedTable(db, table([0] as k, [0.0] as v), \"d\", \"k\"); 0",
                              {}, {});
            for (int batch = 0; batch < 8; ++batch)
                EXPECT_EQ(writer->runScript("tableInsert(loadTable(" + db + ", \"d\"), "
                                            "table(til(1000000) % 4 as k, rand(1.0, 1000000) as v))",
                                            {}, {})
                              ->getLong(),
                          1000000)
                    << round << " " << batch;
            writer->close();
        }
        auto reader = storedConnect(node.port(), "admin", "secret");
        EXPECT_EQ(reader->runScript("exec count(*) from loadTable(" + db + ", \"d\")", {}, {})->getLong(), 8000000);
        EXPECT_EQ(reader->runScript("size(rand(1.0, 16000000))", {}, {})->getLong(), 16000000) << round;
        if (!STORED_SANITIZED) {
            EXPECT_LT(storedResident(), start + cacheLimit + int64_t(64 * STORED_MIB)) << "after round " << round;
        }
    }
    auto admin = storedConnect(node.port(), "admin", "secret");
    admin->runScript("clearAllCache()", {}, {});
    if (!STORED_SANITIZED) {
        EXPECT_LT(storedResident(), start + int64_t(96 * STORED_MIB));
    }
    EXPECT_EQ(admin->runScript("size(rand(1.0, 16000000))", {}, {})->getLong(), 16000000);
}

// A table of 36 MB written by alice on a node without a budget, read on a
// node restarted with a budget of 16 MB: the count and size need no file; a
// read of the rows is stopped with the budget's text, again and again, and
// the table is whole (a node with room reads it). A file damaged since is
// named to alice as dfs://<db>/<table>/<partition>/<file>, to admin by its path.
TEST(NodeStoredMemory, AfterARestartCountsReadNoFileAndAStoppedReadIsNoDamage) {
    StoredNodeHome home;
    UserStore::open(home.dir(), "secret", 1000);
    UserStore::addUser(home.dir(), "alice", "a-pw", 1000);
    auto users = UserStore::open(home.dir(), "");
    const std::string t = "loadTable(\"dfs://nsr\", \"d\")";
    {
        InProcessNode writer(0, 0, 0, users);
        auto alice = storedConnect(writer.port(), "alice", "a-pw");
        alice->runScript("db = database(\"dfs://nsr\", \"VALUE\", [0, 1, 2, 3]); "
                         "createPartitionedTable(db, table([0] as k, [0.0] as v), \"d\", \"k\"); 0",
                         {}, {});
        for (int batch = 0; batch < 3; ++batch)
            alice->runScript("tableInsert(" + t + ", table(til(1000000) % 4 as k, rand(1.0, 1000000) as v))", {}, {});
    }
    home.forgetTables("nsr");
    {
        InProcessNode restarted(16 * STORED_MIB, 0, 0, users);
        auto alice = storedConnect(restarted.port(), "alice", "a-pw");
        const uint64_t reads = catalog::DfsTable::segmentReads();
        EXPECT_EQ(alice->runScript("exec count(*) from " + t, {}, {})->getLong(), 3000000);
        EXPECT_EQ(alice->runScript("size(" + t + ")", {}, {})->getLong(), 3000000);
        EXPECT_EQ(catalog::DfsTable::segmentReads(), reads);
        for (int i = 0; i < 3; ++i) {
            const std::string error = errorOf(*alice, "exec sum(v) from " + t);
            EXPECT_EQ(error.compare(0, STORED_BUDGET_TEXT.size(), STORED_BUDGET_TEXT), 0) << error;
            EXPECT_EQ(alice->runScript("exec count(*) from " + t, {}, {})->getLong(), 3000000);
        }
    }
    {
        InProcessNode roomy(0, 0, 0, users);
        auto alice = storedConnect(roomy.port(), "alice", "a-pw");
        EXPECT_EQ(alice->runScript("exec count(*) from " + t + " where v >= 0.0", {}, {})->getLong(), 3000000);
    }
    home.forgetTables("nsr");
    const std::string folder = home.dir() + "/storage/dfs/nsr/d/p0";
    std::string file;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().rfind("data.", 0) == 0) file = entry.path().filename().string();
    ASSERT_FALSE(file.empty());
    {
        std::fstream f(folder + "/" + file, std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(100);
        const char byte = static_cast<char>(f.get() ^ 0x10);
        f.seekp(100);
        f.put(byte);
    }
    InProcessNode node(0, 0, 0, users);
    auto alice = storedConnect(node.port(), "alice", "a-pw");
    EXPECT_EQ(errorOf(*alice, "exec sum(v) from " + t), "The file dfs://nsr/d/p0/" + file + " is damaged.");
    EXPECT_EQ(alice->runScript("exec count(*) from " + t + " where k = 1", {}, {})->getLong(), 750000);
    auto admin = storedConnect(node.port(), "admin", "secret");
    EXPECT_EQ(errorOf(*admin, "exec sum(v) from " + t), "The file " + folder + "/" + file + " is damaged.");
}

}  // namespace
