// Remote nodes: an append that grows a shared table is charged the rows it
// adds, not a copy of the table: under a budget of 48 MiB, appends of 250k
// rows (4 MB) into shared tables of 4M rows (64 MB) are accepted round after
// round, with reads of the table in between (a reader's columns are not
// moved under it, so the next append grows copies of them), for plain,
// keyed and stream tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krv/remote.h"
#include "krv/scalar.h"
#include "remote/remote_test_support.h"

using namespace krv;
using namespace krv::remote;
using krvtest::errorOf;
using krvtest::freshDir;
using krvtest::InProcessNode;

namespace {

constexpr uint64_t GROWTH_MIB = uint64_t(1) << 20;

TEST(NodeSharedGrowth, AnAppendIsChargedWhatItAdds) {
    const std::string home = freshDir();
    UserStore::open(home, "secret", 1000);
    auto users = UserStore::open(home, "");
    // The tables are made on a node without a limit; the appends go
    // through one of 48 MiB (the nodes share the process's shared tables).
    InProcessNode maker(0, 0, 0, users), limited(48 * GROWTH_MIB, 0, 0, users);
    auto setup = maker.connect(600000);
    setup->runScript(
        "n = 4000000; "
        "share(table(long(til(n)) as k, rand(1.0, n) as v), \"hg_plain\"); "
        "share(keyedTable(\"k\", table(long(til(n)) as k, rand(1.0, n) as v)), \"hg_keyed\"); "
        "share(streamTable(n:0, [\"k\", \"v\"], [\"LONG\", \"DOUBLE\"]), \"hg_stream\"); "
        "tableInsert(hg_stream, table(long(til(n)) as k, rand(1.0, n) as v)); "
        "share(table(long(til(250000)) as k, rand(1.0, 250000) as v), \"hg_rows\"); 0",
        {}, {});
    auto client = limited.connect(600000);
    for (const char* target : {"hg_plain", "hg_keyed", "hg_stream"}) {
        for (int round = 0; round < 3; ++round) {
            const std::string t = target;
            // A read first: its columns stay the reader's while it holds them.
            EXPECT_EQ(errorOf(*client, "x = exec sum(v) from " + t + "; 0"), "") << t << " " << round;
            const std::string append = "tableInsert(" + t + ", select k + " + std::to_string(4000000 + round * 250000) +
                                       " as k, v from hg_rows)";
            std::string error;
            long long added = -1;
            try {
                added = client->runScript(append, {}, {})->getLong();
            } catch (const std::exception& e) {
                error = e.what();
            }
            EXPECT_EQ(added, 250000) << t << " round " << round << ": " << error;
            EXPECT_EQ(errorOf(*client, "x = 0; 0"), "");
        }
        EXPECT_EQ(client->runScript("exec count(*) from " + std::string(target), {}, {})->getLong(), 4750000) << target;
    }
    setup->runScript("undef(\"hg_plain\", 14); undef(\"hg_keyed\", 14); undef(\"hg_stream\", 14); "
                     "undef(\"hg_rows\", 14); 0",
                     {}, {});
}

}  // namespace
