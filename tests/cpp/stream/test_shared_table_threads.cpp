// Shared tables under sessions that write and read them at once, each on a
// thread of its own: a plain, a keyed and a stream table.
//
// Every batch a writer appends carries its own id `b` and its size `n` in
// each of its rows, and one value `v` that an update changes for the whole
// batch; a delete removes whole batches. So a reader that sees whole writes
// sees, for every batch id, exactly n rows that agree on v; and when all is
// done the tables hold exactly the batches that were written and not
// deleted. The loops are bounded in rounds, not time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "krv/kalvero_lib.h"
#include "krv/operator_imp.h"
#include "krv/session.h"
#include "krv/table.h"
#include "krv/vector.h"

using namespace krv;

namespace {

constexpr int WRITERS = 3;
constexpr int READERS = 3;
// ThreadSanitizer finds a race in the accesses it watches, not in the rounds
// that happen to interleave badly, and it makes each round many times
// slower (the test took nearly five minutes under it on two cores): there a
// third of the batches and reads.
#if defined(__SANITIZE_THREAD__)
constexpr int ROUNDS = 40;   // batches per writer
constexpr int QUERIES = 20;  // reads per reader and query shape
#else
constexpr int ROUNDS = 120;  // batches per writer
constexpr int QUERIES = 60;  // reads per reader and query shape
#endif

const int SIZES[] = {1, 7, 100, 3, 1000, 2};

ConstantSP run(const SmartPointer<Session>& session, const std::string& script) {
    return KalveroLib::execute(session, script);
}

// A column's values, read in one call: the checks below read every row of
// every table a reader sees, and a virtual call per value made them most of
// the test's time in unoptimized builds.
std::vector<long long> longs(const ConstantSP& column) {
    std::vector<long long> out(column->size());
    if (!out.empty()) static_cast<const Vector&>(*column).getLong(0, static_cast<int>(out.size()), out.data());
    return out;
}

std::vector<double> doubles(const ConstantSP& column) {
    std::vector<double> out(column->size());
    if (!out.empty()) static_cast<const Vector&>(*column).getDouble(0, static_cast<int>(out.size()), out.data());
    return out;
}

// The id of writer w's i-th batch, and its slot in a flat array of
// WRITERS * ROUNDS (-1 for an id no writer made).
long long batchId(long long w, long long i) { return (w + 1) * 1000000 + i; }

long long batchSlot(long long id) {
    const long long w = id / 1000000 - 1, i = id % 1000000;
    if (id < 0 || w < 0 || w >= WRITERS || i >= ROUNDS) return -1;
    return w * ROUNDS + i;
}

// The breaches of the batch rule in a table with columns b, n and v: a batch
// seen with another number of rows than its size, or with values that differ.
std::vector<std::string> batchBreaches(const ConstantSP& value, const std::string& what) {
    std::vector<std::string> breaches;
    if (!value || !value->isTable()) {
        breaches.push_back(what + ": not a table");
        return breaches;
    }
    const Table& t = static_cast<const Table&>(*value);
    const INDEX rows = t.rows();
    for (INDEX c = 0; c < t.columns(); ++c)
        if (t.getColumn(c)->size() != rows)
            breaches.push_back(what + ": column " + t.getColumnName(c) + " has " +
                               std::to_string(t.getColumn(c)->size()) + " rows, the table " + std::to_string(rows));
    if (!breaches.empty()) return breaches;
    const std::vector<long long> b = longs(t.getColumn("b")), n = longs(t.getColumn("n"));
    const std::vector<double> v = doubles(t.getColumn("v"));
    struct Seen {
        long long rows = 0;
        long long size = 0;
        double lo = 1e300, hi = -1e300;
    };
    std::vector<Seen> seen(WRITERS * ROUNDS);
    for (INDEX r = 0; r < rows; ++r) {
        const long long slot = batchSlot(b[r]);
        if (slot < 0) {
            breaches.push_back(what + ": a row of batch " + std::to_string(b[r]) + ", which no writer made");
            return breaches;
        }
        Seen& s = seen[slot];
        ++s.rows;
        s.size = n[r];
        s.lo = std::min(s.lo, v[r]);
        s.hi = std::max(s.hi, v[r]);
    }
    for (size_t slot = 0; slot < seen.size(); ++slot) {
        const Seen& s = seen[slot];
        if (s.rows == 0) continue;
        const long long id = batchId(static_cast<long long>(slot) / ROUNDS, static_cast<long long>(slot) % ROUNDS);
        if (s.rows != s.size)
            breaches.push_back(what + ": batch " + std::to_string(id) + " has " + std::to_string(s.rows) +
                               " rows of " + std::to_string(s.size));
        if (s.lo != s.hi) breaches.push_back(what + ": batch " + std::to_string(id) + " was half updated");
    }
    return breaches;
}

// Rows of a grouped check (c, n, lo, hi per batch) that break the rule.
std::vector<std::string> groupBreaches(const ConstantSP& value, const std::string& what) {
    std::vector<std::string> breaches;
    const Table& t = static_cast<const Table&>(*value);
    const std::vector<long long> c = longs(t.getColumn("c")), n = longs(t.getColumn("n"));
    const std::vector<double> lo = doubles(t.getColumn("lo")), hi = doubles(t.getColumn("hi"));
    for (size_t r = 0; r < c.size(); ++r) {
        if (c[r] != n[r])
            breaches.push_back(what + ": a group of " + std::to_string(c[r]) + " rows for a batch of " +
                               std::to_string(n[r]));
        if (lo[r] != hi[r]) breaches.push_back(what + ": a half-updated batch");
    }
    return breaches;
}

class SharedTableThreadsTest : public ::testing::Test {
protected:
    void SetUp() override {
        setup_ = KalveroLib::createSession();
        run(setup_, "share(table(take(long(0), 0) as b, take(0, 0) as n, take(0.0, 0) as v), `shThreadsPlain)");
        run(setup_,
            "share(keyedTable(\"k\", table(take(long(0), 0) as k, take(long(0), 0) as b, take(0, 0) as n, "
            "take(0.0, 0) as v)), `shThreadsKeyed)");
        run(setup_, "share(streamTable(1:0, [\"b\", \"n\", \"v\"], [\"LONG\", \"INT\", \"DOUBLE\"]), `shThreadsStream)");
        run(setup_, "share(table(take(long(0), 0) as jb, take(0, 0) as jn), `shThreadsBatches)");
    }
    void TearDown() override {
        for (const char* name : {"shThreadsPlain", "shThreadsKeyed", "shThreadsStream", "shThreadsBatches"})
            OperatorImp::undefShared(name);
    }

    SmartPointer<Session> setup_;
};

TEST_F(SharedTableThreadsTest, ReadersSeeWholeBatchesAndWritersLoseNone) {
    std::atomic<int> writersLeft{WRITERS};
    std::vector<std::vector<std::string>> failures(WRITERS + READERS);
    // Per writer: the batches it left in the plain table and in the stream table.
    std::vector<std::map<long long, int>> kept(WRITERS);
    std::vector<long long> streamed(WRITERS, 0), keyedRows(WRITERS, 0);

    std::vector<std::thread> threads;
    for (int w = 0; w < WRITERS; ++w) {
        threads.emplace_back([&, w] {
            SmartPointer<Session> s = KalveroLib::createSession();
            try {
                for (int i = 0; i < ROUNDS; ++i) {
                    const long long id = batchId(w, i);
                    const int n = SIZES[(i + w) % 6];
                    const std::string ids = "take(long(" + std::to_string(id) + "), " + std::to_string(n) + ")";
                    const std::string ns = "take(" + std::to_string(n) + ", " + std::to_string(n) + ")";
                    run(s, "tableInsert(shThreadsPlain, " + ids + ", " + ns + ", take(1.0, " + std::to_string(n) + "))");
                    run(s, "tableInsert(shThreadsBatches, long(" + std::to_string(id) + "), " + std::to_string(n) + ")");
                    run(s, "tableInsert(shThreadsStream, " + ids + ", " + ns + ", take(1.0, " + std::to_string(n) + "))");
                    // Keyed: the batch's rows under keys of their own, then
                    // again with a new value (the rows are replaced, not added).
                    const std::string keys = "long(" + std::to_string(id) + ") * 10000 + til(" + std::to_string(n) + ")";
                    run(s, "tableInsert(shThreadsKeyed, " + keys + ", " + ids + ", " + ns + ", take(1.0, " +
                               std::to_string(n) + "))");
                    run(s, "tableInsert(shThreadsKeyed, " + keys + ", " + ids + ", " + ns + ", take(2.0, " +
                               std::to_string(n) + "))");
                    streamed[w] += n;
                    keyedRows[w] += n;
                    kept[w][id] = n;
                    if (i % 5 == 4)
                        run(s, "update shThreadsPlain set v = v + 1 where b = " + std::to_string(id - 1));
                    if (i % 7 == 6) {
                        run(s, "delete from shThreadsPlain where b = " + std::to_string(id - 2));
                        kept[w].erase(id - 2);
                    }
                }
            } catch (const std::exception& e) {
                failures[w].push_back(std::string("writer: ") + e.what());
            }
            --writersLeft;
        });
    }
    for (int r = 0; r < READERS; ++r) {
        threads.emplace_back([&, r] {
            SmartPointer<Session> s = KalveroLib::createSession();
            std::vector<std::string>& out = failures[WRITERS + r];
            auto note = [&](const std::vector<std::string>& breaches) {
                if (out.size() < 20) out.insert(out.end(), breaches.begin(), breaches.end());
            };
            try {
                for (int q = 0; q < QUERIES; ++q) {
                    for (const char* table : {"shThreadsPlain", "shThreadsStream", "shThreadsKeyed"}) {
                        const std::string t = table;
                        note(batchBreaches(run(s, "select * from " + t), "select * from " + t));
                        note(batchBreaches(run(s, "select * from " + t + " where v > 0"), "where on " + t));
                        note(groupBreaches(run(s, "select count(*) as c, first(n) as n, min(v) as lo, max(v) as hi from " +
                                                      t + " group by b"),
                                           "group by on " + t));
                        note(groupBreaches(run(s, "select count(v) as c, n, min(v) as lo, max(v) as hi from " + t +
                                                      " context by b"),
                                           "context by on " + t));
                    }
                    // A join of two shared tables that writers append to.
                    ConstantSP joined = run(s, "select * from ej(shThreadsStream, shThreadsBatches, `b, `jb)");
                    note(batchBreaches(joined, "ej of two shared tables"));
                    // The table itself, read by a built-in.
                    ConstantSP sizes = run(s, "[size(shThreadsPlain), size(shThreadsPlain[`b])]");
                    (void)sizes;
                }
            } catch (const std::exception& e) {
                out.push_back(std::string("reader: ") + e.what());
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (const auto& f : failures)
        for (const std::string& text : f) ADD_FAILURE() << text;

    // Nothing lost: the plain table holds the batches kept, the stream table
    // and the keyed table every row written, once.
    long long plainRows = 0, streamRows = 0, keyRows = 0;
    for (int w = 0; w < WRITERS; ++w) {
        for (const auto& [id, n] : kept[w]) plainRows += n;
        streamRows += streamed[w];
        keyRows += keyedRows[w];
    }
    EXPECT_EQ(run(setup_, "size(shThreadsPlain)")->getLong(), plainRows);
    EXPECT_EQ(run(setup_, "size(shThreadsStream)")->getLong(), streamRows);
    EXPECT_EQ(run(setup_, "size(shThreadsKeyed)")->getLong(), keyRows);
    EXPECT_TRUE(batchBreaches(run(setup_, "select * from shThreadsPlain"), "plain at the end").empty());
    EXPECT_TRUE(batchBreaches(run(setup_, "select * from shThreadsStream"), "stream at the end").empty());
    // The keyed table's index still finds every key, with the last value.
    EXPECT_EQ(run(setup_, "exec count(*) from shThreadsKeyed where v = 2.0")->getLong(), keyRows);
    EXPECT_EQ(run(setup_, "exec count(*) from shThreadsKeyed where k = long(1000005) * 10000")->getLong(), 1);
    // Each append's rows stay together in the stream table, and each
    // writer's batches come in the order it wrote them.
    ConstantSP b = run(setup_, "exec b from shThreadsStream");
    std::set<long long> done;
    std::vector<long long> last(WRITERS + 1, -1);
    for (INDEX r = 0; r < b->size(); ++r) {
        const long long id = b->getLong(r);
        if (r > 0 && b->getLong(r - 1) == id) continue;
        EXPECT_TRUE(done.insert(id).second) << "batch " << id << " is split";
        const int w = static_cast<int>(id / 1000000);
        EXPECT_GT(id, last[w]) << "batch " << id << " came out of order";
        last[w] = id;
    }
}

// An in-place change of a column of a shared table that another session
// appends to is applied whole: it neither loses the rows appended meanwhile
// nor is refused as a change of length.
TEST_F(SharedTableThreadsTest, InPlaceChangesOfAColumnApplyWholeWhileOthersAppend) {
    std::vector<std::string> failures;
    std::thread appender([&] {
        SmartPointer<Session> s = KalveroLib::createSession();
        try {
            for (int i = 0; i < 3000; ++i) run(s, "tableInsert(shThreadsPlain, long(" + std::to_string(i) + "), 1, 1.0)");
        } catch (const std::exception& e) {
            failures.push_back(std::string("append: ") + e.what());
        }
    });
    SmartPointer<Session> s = KalveroLib::createSession();
    try {
        for (int i = 0; i < 1000; ++i) {
            run(s, "sort!(shThreadsPlain[`v])");
            run(s, "replace!(shThreadsPlain[`n], 2, 1)");
        }
    } catch (const std::exception& e) {
        failures.push_back(std::string("change: ") + e.what());
    }
    appender.join();
    for (const std::string& f : failures) ADD_FAILURE() << f;
    EXPECT_EQ(run(setup_, "size(shThreadsPlain)")->getLong(), 3000);
    EXPECT_EQ(run(setup_, "exec nunique(b) from shThreadsPlain")->getLong(), 3000);
}

}  // namespace
