// Stored tables as segments: appends add segments, merges at the limits,
// stores written before segments, and a writer killed during merges.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "krv/catalog.h"
#include "krv/kalvero_lib.h"
#include "krv/scalar.h"
#include "krv/session.h"
#include "krv/table.h"
#include "storage/catalog_codec.h"
#include "storage/catalog_store.h"
#include "storage/dfs_home_test.h"
#include "storage/killed_writer.h"
#include "support/test_helpers.h"

using namespace krv;
namespace fs = std::filesystem;

namespace {

class SegmentTest : public krvtest::DfsHomeTest {
protected:
    SegmentTest() : DfsHomeTest("krv_segments_", "s") {}
    void SetUp() override {
        DfsHomeTest::SetUp();
        limits_ = catalog::segmentLimits();
    }
    void TearDown() override {
        catalog::setSegmentLimits(limits_);
        DfsHomeTest::TearDown();
    }

    // A table "t" of dfs://s, VALUE-partitioned on sym over a, b, c.
    ConstantSP create() {
        ConstantSP db = call("database", {new String("dfs://s"), new String("VALUE"), krvtest::strings({"a", "b", "c"})});
        return call("createPartitionedTable", {db, rows({}, {}), new String("t"), new String("sym")});
    }
    // Read from the files again, nothing cached.
    ConstantSP reopen() {
        catalog::forgetDfsTables(dbDir());
        return call("loadTable", {new String("dfs://s"), new String("t")});
    }
    static TableSP rows(const std::vector<int>& id, const std::vector<std::string>& sym) {
        return Util::createTable({"id", "sym", "price"},
                                 {krvtest::ints(id), krvtest::strings(sym), krvtest::doubles(std::vector<double>(id.size(), 1.5))});
    }
    static void append(const ConstantSP& table, const TableSP& r) {
        std::vector<ConstantSP> values{r};
        INDEX inserted = 0;
        std::string err;
        ASSERT_TRUE(static_cast<Table*>(table.get())->append(values, inserted, err)) << err;
    }
    std::string tableDir() const { return dbDir() + "/t"; }
    // The number of files in each partition folder.
    std::map<std::string, size_t> fileCounts() const {
        std::map<std::string, size_t> out;
        for (auto& folder : fs::directory_iterator(tableDir()))
            if (folder.is_directory()) out[folder.path().filename().string()] = std::distance(fs::directory_iterator(folder.path()), {});
        return out;
    }

    catalog::SegmentLimits limits_;
};

std::string joined(const std::vector<int>& v) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
    return s + "]";
}

}  // namespace

TEST_F(SegmentTest, AppendsAddSegmentsMergedAtTheLimits) {
    struct Case {
        catalog::SegmentLimits limits;
        size_t mostFiles;  // per partition, after any append
    };
    for (const Case& c : {Case{{4, 0}, 4}, Case{{8, 0}, 8}, Case{catalog::segmentLimits(), 1}}) {
        SCOPED_TRACE(c.limits.maxSegments);
        catalog::setSegmentLimits(c.limits);
        ConstantSP t = create();
        std::vector<int> a, b;  // the ids of partitions a and b, in order
        size_t most = 0;
        for (int i = 0; i < 30; ++i) {
            // Mostly single rows to a; now and then rows to both.
            if (i % 7 == 3) {
                append(t, rows({i * 10, i * 10 + 1, i * 10 + 2}, {"b", "a", "b"}));
                b.insert(b.end(), {i * 10, i * 10 + 2});
                a.push_back(i * 10 + 1);
            } else {
                append(t, rows({i * 10}, {"a"}));
                a.push_back(i * 10);
            }
            // At the limit, each append to a merges instead of adding a file.
            most = std::max(most, fileCounts()["p0"]);
            // Partition by partition, segments in order: the rows as appended.
            std::vector<int> all = a;
            all.insert(all.end(), b.begin(), b.end());
            ASSERT_EQ(krvtest::columnText(t, "id"), joined(all)) << "after append " << i;
            if (i % 10 == 9) {
                t = reopen();
                ASSERT_EQ(krvtest::columnText(t, "id"), joined(all)) << "after reopen " << i;
            }
        }
        EXPECT_EQ(most, c.mostFiles);
        EXPECT_EQ(fileCounts().count("p2"), 0u);
        call("dropDatabase", {new String("dfs://s")});
    }
}

TEST_F(SegmentTest, MergeRunKeepsBigSegmentsAndBoundsSmallRewrites) {
    const catalog::SegmentLimits limits{4, 100};
    struct Case {
        std::vector<uint64_t> bytes;
        size_t first, second;
    };
    for (const Case& c : std::vector<Case>{
             {{50}, 1, 1},
             {{60, 50}, 2, 2},                 // together above the small limit
             {{500, 40, 30, 20}, 1, 4},        // the small tail, not the big segment
             {{500, 400, 300, 200}, 4, 4},     // at the limit: nothing
             {{500, 150, 300, 200, 900}, 1, 3},  // past it: the cheapest neighbours
             {{500, 500, 500, 500, 500}, 3, 5},  // equals: the newest
         }) {
        auto run = catalog::mergeRun(c.bytes, limits);
        EXPECT_EQ(run, std::make_pair(c.first, c.second)) << c.bytes.size() << " " << c.bytes.back();
    }
}

// A store written before segments: a manifest naming one data file per
// partition reads, takes appends and reads again.
TEST_F(SegmentTest, StoresOfOneFilePerPartitionStillOpen) {
    catalog::setSegmentLimits({8, 0});
    ConstantSP t = create();
    append(t, rows({1, 2, 3}, {"a", "c", "a"}));
    catalog::forgetDfsTables(dbDir());
    // Rewrite the manifest as the old layout: magic, partition column,
    // schema, then (partition, generation) per partition.
    DataOutputStream out(DataOutputStream::InMemory{}, 256);
    out.writeUnit<uint32_t>(0x4B544231);
    out.writeInt(1);
    catalog::writeValue(out, rows({}, {}));
    out.writeUnit<uint32_t>(2);
    for (int p : {0, 2}) {
        ASSERT_TRUE(fs::exists(tableDir() + "/p" + std::to_string(p) + "/data.1"));
        out.writeInt(p);
        out.writeUnit<uint64_t>(1);
    }
    const std::string bytes = catalog::withChecksum(out);
    {
        FILE* f = std::fopen((tableDir() + "/manifest").c_str(), "wb");
        ASSERT_TRUE(f);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    std::ofstream(tableDir() + "/p0/data.7") << "stray";  // left by a killed writer
    t = reopen();
    EXPECT_EQ(krvtest::columnText(t, "id"), "[1,3,2]");
    EXPECT_FALSE(fs::exists(tableDir() + "/p0/data.7"));
    append(t, rows({4, 5}, {"c", "b"}));
    EXPECT_EQ(krvtest::columnText(reopen(), "id"), "[1,3,5,2,4]");
    EXPECT_EQ(fileCounts()["p2"], 2u);  // the old file and a segment after it
}

// Merges are part of the append's one manifest replacement: a writer killed
// at any point leaves every committed row exactly once, and the files of an
// unfinished merge are collected by the next open.
TEST_F(SegmentTest, WriterKilledDuringMergesKeepsEveryRowOnce) {
#if defined(__SANITIZE_THREAD__)
    // A forked child runs many times slower under ThreadSanitizer, so the
    // kills rarely land inside an append; the other builds cover the crash.
    GTEST_SKIP() << "kill timing is not comparable under ThreadSanitizer";
#endif
    constexpr int BLOCK = 3000;
    catalog::setSegmentLimits({2, 0});  // nearly every append merges
    ConstantSP t = create();
    append(t, rows({-1}, {"a"}));
    catalog::forgetDfsTables(dbDir());
    int committed = 0, strays = 0;
    for (int attempt = 0; attempt < 6; ++attempt) {
        auto write = [&](SmartPointer<Session>& s, const std::function<void(int)>& done) {
            ConstantSP u = KalveroLib::execute(s, "loadTable(\"dfs://s\", \"t\")");
            for (int block = static_cast<int>(u->rows()) / BLOCK;; ++block) {
                std::vector<int> id(BLOCK);
                std::vector<std::string> sym(BLOCK);
                for (int i = 0; i < BLOCK; ++i) {
                    id[i] = block * BLOCK + i;
                    sym[i] = std::string(1, static_cast<char>('a' + (i * 7 + block) % 3));
                }
                std::vector<ConstantSP> values{rows(id, sym)};
                INDEX inserted = 0;
                std::string err;
                if (!static_cast<Table*>(u.get())->append(values, inserted, err)) ::_exit(1);
                done(block + 1);
            }
        };
        const bool inFileWrite = attempt % 2 == 0;
        const int reported = krvtest::runKilledWriter(
            write, inFileWrite ? krvtest::KillAt::inNextFileWrite()
                               : krvtest::KillAt::afterDelay(std::chrono::microseconds(300 + 400 * attempt)));
        ASSERT_GT(reported, committed) << "the writer never finished an append";
        committed = reported;
        int killedInMerge = 0;
        for (const auto& folder : fileCounts()) killedInMerge += folder.second > 2;
        // Each complete append leaves the first partition two files, so the
        // next one's first write is a merge's.
        if (inFileWrite) {
            EXPECT_GT(killedInMerge, 0) << "the append killed in a file write left no merged file behind";
        }
        strays += killedInMerge;

        ConstantSP back = reopen();
        for (const auto& folder : fileCounts()) EXPECT_LE(folder.second, 2u) << folder.first;
        const INDEX n = back->rows() - 1;  // without the first row, -1
        ASSERT_EQ(n % BLOCK, 0);
        ASSERT_GE(n, static_cast<INDEX>(committed) * BLOCK);
        ConstantSP ids = static_cast<Table*>(back.get())->getColumn(0);
        std::vector<bool> seen(static_cast<size_t>(n) + 1, false);
        for (INDEX r = 0; r < n + 1; ++r) {
            const long long id = ids->getLong(r) + 1;
            ASSERT_TRUE(id >= 0 && id <= n && !seen[static_cast<size_t>(id)]) << id - 1;
            seen[static_cast<size_t>(id)] = true;
        }
        catalog::forgetDfsTables(dbDir());
    }
    EXPECT_GT(strays, 0) << "no merge was killed midway";
}
