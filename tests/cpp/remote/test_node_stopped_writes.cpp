// Remote nodes: a write stopped by the statement timeout says what it did.
// It applies whole and is answered as done, or is not applied and is
// answered with the stopping text; never rows taken and a refusal, after
// which a client that tries again feeds its batch twice. The batches are
// large enough that the limit (which the node sees within half a second)
// lands while they are written on most machines; either answer passes,
// each with its own count of rows. A target is let go once its cases are
// done, so what the test holds at once stays within a few hundred MB (over
// four times that under a sanitizer).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "krv/remote.h"
#include "krv/scalar.h"
#include "remote/remote_test_support.h"

using namespace krv;
using namespace krv::remote;
using krvtest::freshDir;
using krvtest::InProcessNode;

namespace {

const char* const WRITE_STOPPED = "The request was stopped: it ran longer than the node's limit of ";

long long rowsOf(const std::shared_ptr<Client>& client, const std::string& script) {
    return client->runScript(script, {}, {})->getLong();
}

}  // namespace

TEST(NodeStoppedWrites, ApplyWholeOrNotAtAll) {
    const std::string home = freshDir();
    UserStore::open(home, "secret", 1000);
    auto users = UserStore::open(home, "");
    // The objects and batches are made on a node without a limit; the
    // writes go through one whose limit is a millisecond (the node's
    // threads share the process's shared tables and engines).
    InProcessNode maker(0, 0, 0, users), limited(0, 0, 1, users);
    auto setup = maker.connect(120000);
    // A database a run before left (one stopped half way).
    try {
        setup->runScript("dropDatabase(\"dfs://sw_db\")", {}, {});
    } catch (const std::exception&) {
    }
    setup->runScript(
        "share(table(long([-1]) as k, [0.0] as v), \"sw_plain\"); "
        "share(streamTable(10:0, [\"k\", \"v\"], [\"LONG\", \"DOUBLE\"]), \"sw_stream\"); "
        "share(keyedTable(\"k\", table(long([-1]) as k, [0.0] as v)), \"sw_keyed\"); "
        "share(keyedTable(\"k\", table(long([-1]) as k, [0.0] as v)), \"sw_upserted\"); "
        "share(table([now()] as time, [0.0] as total), \"sw_out\"); "
        "share(table(symbol([\"a\"]) as k, [0.0] as v), \"sw_dummy\"); "
        "share(createCrossSectionalEngine(\"sw_engine\", <sum(v)>, sw_dummy, sw_out, \"k\"), \"sw_engine\"); "
        "db = database(\"dfs://sw_db\", \"RANGE\", [0, 1000000000, 2000000000, 3000000000, 4000000000]); "
        "createPartitionedTable(db, table(long([-1]) as k, [0.0] as v), \"t\", \"k\"); 0",
        {}, {});
    // Each batch of new keys, 1e6 rows (the engine's, 2e5 new symbols).
    setup->runScript(
        "n = 1000000; "
        "share(table(long(til(n)) as k, rand(1.0, n) as v), \"sw_rows\"); "
        "share(table(long(til(200000)) as k, rand(1.0, 200000) as v), \"sw_symbols\"); 0",
        {}, {});
    const long long rows = 1000000, symbols = 200000;

    struct Case {
        const char* target;
        std::string write;  // one write of the batch, with {n} for its round
        std::string count;  // the rows the target holds
        long long batch;
        std::string done = "";  // lets the target go once its cases are done (on the unlimited node)
    };
    const std::string stored = "loadTable(\"dfs://sw_db\", \"t\")";
    const std::vector<Case> cases = {
        {"a shared table", "tableInsert(sw_plain, select k + {n} * 1000000 as k, v from sw_rows)",
         "exec count(*) from sw_plain", rows},
        {"a stream table", "append!(sw_stream, select k + {n} * 1000000 as k, v from sw_rows)",
         "exec count(*) from sw_stream", rows, "undef(\"sw_stream\", 14); 0"},
        {"a keyed table", "tableInsert(sw_keyed, select k + {n} * 1000000 as k, v from sw_rows)",
         "exec count(*) from sw_keyed", rows, "undef(\"sw_keyed\", 14); 0"},
        {"a keyed table by upsert!", "upsert!(sw_upserted, select k + {n} * 1000000 as k, v from sw_rows)",
         "exec count(*) from sw_upserted", rows, "undef(\"sw_upserted\", 14); 0"},
        {"an engine by appendMsg",
         "appendMsg(\"sw_engine\", select symbol(string(k + {n} * 200000)) as k, v from sw_symbols)",
         "exec first(numRows) from getStreamEngineStat()[\"CrossSectionalEngine\"] where name = \"sw_engine\"",
         symbols},
        {"an engine by tableInsert",
         "tableInsert(engine, select symbol(string(k + ({n} + 10) * 200000)) as k, v from sw_symbols)",
         "exec first(numRows) from getStreamEngineStat()[\"CrossSectionalEngine\"] where name = \"sw_engine\"",
         symbols},
        {"a stored table", "tableInsert(" + stored + ", select k + {n} * 1000000 as k, v from sw_rows)",
         "exec count(*) from " + stored, rows, "dropDatabase(\"dfs://sw_db\"); 0"},
    };
    auto client = limited.connect(120000);
    // The engine's handle, in the limited connection's session. The request
    // ends long before the node looks at it (within half a second) on most
    // builds; where it did not (a slow first request under a sanitizer), it
    // is made again: it changes nothing but the variable.
    for (int attempt = 0;; ++attempt) {
        try {
            client->runScript("engine = sw_engine; 0", {}, {});
            break;
        } catch (const std::exception& e) {
            if (attempt == 20 || std::string(e.what()).find(WRITE_STOPPED) == std::string::npos) throw;
        }
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        for (int round = 0; round < 3; ++round) {
            std::string write = c.write;
            for (size_t at; (at = write.find("{n}")) != std::string::npos;) write.replace(at, 3, std::to_string(round));
            const long long before = rowsOf(setup, c.count);
            std::string error;
            try {
                client->runScript(write, {}, {});
            } catch (const std::exception& e) {
                error = e.what();
            }
            const long long after = rowsOf(setup, c.count);
            if (error.empty()) {
                EXPECT_EQ(after, before + c.batch) << "answered as done, round " << round;
            } else {
                EXPECT_NE(error.find(WRITE_STOPPED), std::string::npos) << error;
                EXPECT_EQ(after, before) << "answered \"" << error << "\" with the rows taken, round " << round;
            }
        }
        if (!c.done.empty()) setup->runScript(c.done, {}, {});
    }
    // A write that comes after the limit is not applied.
    const long long before = rowsOf(setup, "exec count(*) from sw_plain");
    try {
        client->runScript("sleep(2000); tableInsert(sw_plain, sw_rows)", {}, {});
        ADD_FAILURE() << "the write after the limit was answered as done";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find(WRITE_STOPPED), std::string::npos) << e.what();
    }
    EXPECT_EQ(rowsOf(setup, "exec count(*) from sw_plain"), before);
    setup->runScript("dropStreamEngine(\"sw_engine\"); undef(\"sw_plain\", 14); undef(\"sw_rows\", 14); "
                     "undef(\"sw_symbols\", 14); 0",
                     {}, {});
}

// A request stopped after its writes were applied says so, whatever stopped
// it: a client told only that it was stopped would apply them again.
TEST(NodeStoppedWrites, AStopAfterAppliedWritesSaysSo) {
    const std::string home = freshDir();
    UserStore::open(home, "secret", 1000);
    auto users = UserStore::open(home, "");
    InProcessNode node(uint64_t(64) << 20, 0, 1000, users);
    auto client = node.connect(120000);
    client->runScript("share(table(long([-1]) as k, [0.0] as v), \"sa_plain\"); "
                      "share(keyedTable(\"k\", table(long([-1]) as k, [0.0] as v)), \"sa_keyed\"); 0",
                      {}, {});
    const std::string timedOut = "The request was stopped: it ran longer than the node's limit of 1 second";
    const std::string pastBudget = "The request was stopped: it ran past its memory budget of 64 MiB";
    const std::string applied = "; its earlier writes were applied.";
    struct Case {
        std::string script, error;
        long long plainRows, keyedRows;  // after it
    };
    const Case cases[] = {
        {"tableInsert(sa_plain, table(long([1, 2, 3]) as k, [1.0, 2.0, 3.0] as v)); sleep(60000); 1", timedOut + applied, 4,
         1},
        {"upsert!(sa_keyed, table(long([1, 2]) as k, [1.0, 2.0] as v)); sleep(60000); 1", timedOut + applied, 4, 3},
        {"append!(sa_plain, table(long([9]) as k, [9.0] as v)); x = til(100000000); 1", pastBudget + applied, 5, 3},
        // Nothing written: the plain stop.
        {"sleep(60000); tableInsert(sa_plain, table(long([7]) as k, [7.0] as v))", timedOut + ".", 5, 3},
        {"x = til(100000000); tableInsert(sa_plain, table(long([7]) as k, [7.0] as v))", pastBudget + ".", 5, 3},
    };
    for (const Case& c : cases) {
        std::string error = "<no error>";
        try {
            client->runScript(c.script, {}, {});
        } catch (const std::exception& e) {
            error = e.what();
        }
        const std::string prefix = "remote node 127.0.0.1:" + std::to_string(node.node->port()) + ": ";
        EXPECT_EQ(error, prefix + c.error) << c.script;
        EXPECT_EQ(rowsOf(client, "exec count(*) from sa_plain"), c.plainRows) << c.script;
        EXPECT_EQ(rowsOf(client, "exec count(*) from sa_keyed"), c.keyedRows) << c.script;
    }
}
