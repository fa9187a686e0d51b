// Remote nodes: a write that the node's memory limit stops applies whole or
// not at all, for every kind of table and every append path: the rows that
// went in before the limit was met are taken back.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "krv/memory_budget.h"
#include "krv/remote.h"
#include "krv/scalar.h"
#include "remote/remote_test_support.h"

using namespace krv;
using namespace krv::remote;
using krvtest::errorOf;
using krvtest::InProcessNode;

namespace {

constexpr uint64_t MIB = uint64_t(1) << 20;
const std::string NODE_FULL = "The request was stopped: the node as a whole is at its memory limit; try again later.";
// The rows of a batch. Each case writes it some tens of times before it
// fits, seconds optimized: a sanitized or unoptimized build writes a
// batch a sixteenth of the size, against a ballast in chunks and a node
// limit a sixteenth of the size, so the limit meets each write at as many
// points of its work there too (a quarter took four minutes under
// ThreadSanitizer on two cores).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(NDEBUG)
constexpr long long BATCH = 62500;
#else
constexpr long long BATCH = 1000000;
#endif
const std::string ROWS = std::to_string(BATCH);

}  // namespace

// A session fills the node to within a few MiB of its limit (a sixteenth of
// that in sanitized builds); a batch of a million rows (62,500) is then written, and refused, again and again as the
// session gives memory back a little at a time, until it fits: the limit
// meets each write at another point of its work, and each time the target
// holds none of the batch or all of it.
TEST(NodeWholeWrites, AWriteStoppedByTheNodesLimitLeavesNoneOfItsRows) {
    // Beside what the process's shared tables hold already (other tests').
    InProcessNode node(0, static_cast<uint64_t>(std::max<int64_t>(0, heldMemory())) + 256 * MIB * BATCH / 1000000);
    auto writer = node.connect();
    auto ballast = node.connect();
    writer->runScript("bt = table(long(til(" + ROWS + ")) as k, double(til(" + ROWS + ")) as v, string(til(" + ROWS +
                          ")) as s); cols = [\"k\", \"v\", \"s\"]; types = [\"LONG\", \"DOUBLE\", \"STRING\"]; 0",
                      {}, {});
    struct Case {
        const char* make;   // the target, shared as `target`
        const char* write;  // the batch into it
    };
    // Half the keys present already, with other values: the batch replaces
    // their rows in place and adds the others.
    const std::string half = std::to_string(BATCH / 2);
    const std::string halfKeyed =
        "share(keyedTable(\"k\", select k, -1.0 as v, s from bt where k < " + half + "), \"target\")";
    const std::string halfIndexed =
        "share(indexedTable(\"k\", select k, -1.0 as v, s from bt where k < " + half + "), \"target\")";
    const Case cases[] = {
        {"share(select * from bt where k < 0, \"target\")", "append!(target, bt)"},
        {"share(select * from bt where k < 0, \"target\")", "tableInsert(target, bt)"},
        {"share(streamTable(1:0, cols, types), \"target\")", "tableInsert(target, bt)"},
        {"share(streamTable(1:0, cols, types), \"target\")", "append!(target, bt)"},
        {"share(keyedTable(\"k\", 1:0, cols, types), \"target\")", "tableInsert(target, bt)"},
        {"share(keyedTable(\"k\", 1:0, cols, types), \"target\")", "append!(target, bt)"},
        {"share(keyedTable(\"k\", 1:0, cols, types), \"target\")", "tableUpsert(target, bt)"},
        {"share(indexedTable(\"k\", 1:0, cols, types), \"target\")", "upsert!(target, bt)"},
        {"share(latestKeyedTable(\"s\", \"k\", 1:0, cols, types), \"target\")", "append!(target, bt)"},
        {"share(keyedStreamTable(\"k\", 1:0, cols, types), \"target\")", "tableInsert(target, bt)"},
        {halfKeyed.c_str(), "tableInsert(target, bt)"},
        {halfKeyed.c_str(), "tableUpsert(target, bt)"},
        {halfIndexed.c_str(), "upsert!(target, bt)"},
    };
    const std::string state = "[exec count(*) from target, exec sum(v) from target]";
    constexpr int CHUNKS = 64;  // each as many INTs as a batch has rows (4 MiB optimized, 250 KiB sanitized)
    int held = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.make) + "; " + c.write);
        ASSERT_EQ(errorOf(*writer, std::string(c.make) + "; 0"), "");
        // The ballast takes what the node has left, but a chunk.
        while (held < CHUNKS && errorOf(*ballast, "b" + std::to_string(held) + " = til(" + ROWS + "); 0").empty())
            ++held;
        ASSERT_LT(held, CHUNKS) << "the node's limit was never met";
        const std::string before = writer->runScript(state, {}, {})->getString();
        bool applied = false;
        int refusals = 0;
        while (!applied) {
            const std::string error = errorOf(*writer, c.write);
            const std::string now = writer->runScript(state, {}, {})->getString();
            if (error.empty()) {
                EXPECT_EQ(writer->runScript("exec count(*) from target", {}, {})->getLong(), BATCH);
                EXPECT_EQ(writer->runScript("exec sum(v) from target", {}, {})->getDouble(), double(BATCH) * (BATCH - 1) / 2);
                applied = true;
                break;
            }
            EXPECT_EQ(error, NODE_FULL);
            ASSERT_EQ(now, before) << "refused with the target changed, refusal " << refusals;
            ++refusals;
            ASSERT_GT(held, 0) << "the write never fit";
            --held;
            ASSERT_EQ(errorOf(*ballast, "undef(`b" + std::to_string(held) + "); 0"), "");
        }
        EXPECT_GT(refusals, 0);
        ASSERT_EQ(errorOf(*writer, "undef(\"target\", 14); 0"), "");
    }
}
