// The built-in stream engines: time-series windows with a late row, the
// cross-sectional triggers, broadcast with a refusing output, the filter
// engine with a function handler, statistics and the refusals.
#include <gtest/gtest.h>

#include "krv/builtin_registry.h"
#include "krv/dictionary.h"
#include "krv/exceptions.h"
#include "krv/operator_imp.h"
#include "krv/scalar.h"
#include "krv/script.h"
#include "krv/session.h"
#include "krv/stream/engines.h"
#include "krv/stream_engine.h"
#include "krv/temporal.h"
#include "support/test_helpers.h"

using namespace krv;
using krvtest::errorOf;
using krvtest::longs;
using krvtest::strings;

namespace {

// The pointer goes straight into a ConstantSP, which owns it, so the helpers can be used inline in
// argument lists with nothing to free.
ConstantSP str(const std::string& s) { return new String(s); }
// Parses the text and does not evaluate it: the engines get the expression itself and apply it to
// rows fed later, so names such as qty must be columns of the dummy table.
ConstantSP code(const std::string& text) { return Script::parseExpression(text); }
ConstantSP codes(const std::vector<std::string>& texts) {
    // The vector starts at size 0 with room for every text, so the appends fill it from the first
    // element. DT_ANY lets the elements be parsed expressions.
    VectorSP v = Util::createVector(DT_ANY, 0, static_cast<INDEX>(texts.size()));
    for (const std::string& t : texts) v->append(code(t));
    return v;
}

// An empty table that only gives an engine its schema. The tests name the key column sym, the time
// column time and the value column qty, so a rename here must be carried into their expressions
// and arguments too.
TableSP dummy() { return Util::createTable({"sym", "time", "qty"}, {DT_STRING, DT_TIMESTAMP, DT_LONG}, 0, 8); }

// One batch to feed, given column by column: the three vectors must be equally long, and names,
// order and types must stay those of dummy().
TableSP rows(const std::vector<std::string>& sym, const std::vector<long long>& time, const std::vector<long long>& qty) {
    return Util::createTable({"sym", "time", "qty"}, {strings(sym), longs(time, DT_TIMESTAMP), longs(qty)});
}

// The rows of a table as texts, one "a,b,c" line per row.
std::vector<std::string> lines(const TableSP& t, INDEX firstColumn = 0) {
    std::vector<std::string> out;
    for (INDEX r = 0; r < t->rows(); ++r) {
        std::string line;
        // Starting past column 0 leaves out a value a test cannot predict; the cross-sectional
        // test skips the time column this way.
        for (INDEX c = firstColumn; c < t->columns(); ++c) {
            if (c > firstColumn) line += ",";
            line += t->getColumn(c)->getString(r);
        }
        out.push_back(line);
    }
    return out;
}

// Engines are registered by name in the one StreamEngineManager, which outlives a test. Each name
// passed to create() is therefore remembered and dropped in TearDown, so a later test can take the
// name again and does not find old engines in the statistics.
class StreamEngineTest : public ::testing::Test {
protected:
    void TearDown() override {
        // A test may already have dropped one of its engines, as the one named gone, so remove()
        // must also accept a name that is no longer registered.
        for (const std::string& n : names) StreamEngineManager::instance().remove(n);
    }
    std::string name(const std::string& n) {
        names.push_back(n);
        return n;
    }
    StreamEngineSP create(SystemFunctionEntry fn, std::vector<ConstantSP> args) {
        // The name is the first argument of each engine function used here. It is recorded before
        // the call, so TearDown drops the engine even if the test fails right after it.
        names.push_back(args[0]->getString());
        return fn(session.getHeap(), args).staticCast<AbstractStreamEngine>();
    }
    // The engine's row of the statistics: column -> text.
    std::map<std::string, std::string> stat(const std::string& type, const std::string& engine) {
        std::vector<ConstantSP> none;
        // The result maps each engine type to a table with one row per engine, whose first column
        // is the engine's name.
        ConstantSP all = OperatorImp::getStreamEngineStat(nullptr, none);
        TableSP t = all->getMember(str(type)).staticCast<Table>();
        // Stays empty when no row has that name, which is how a test sees that an engine is gone.
        // A null reads "null" except in a STRING column, where it reads as the empty text:
        // snapshotDir gives "" but snapshotTimestamp gives "null".
        std::map<std::string, std::string> out;
        for (INDEX r = 0; r < t->rows(); ++r)
            if (t->getColumn(0)->getString(r) == engine)
                for (INDEX c = 0; c < t->columns(); ++c)
                    out[t->getColumnName(c)] = t->getColumn(c)->isNull(r) && t->getColumnType(c) != DT_STRING
                                                   ? "null"
                                                   : t->getColumn(c)->getString(r);
        return out;
    }
    // create() passes this session's heap to the engine functions. TearDown runs before the
    // members are destroyed, so the engines are dropped while the session still exists.
    Session session;
    std::vector<std::string> names;
};

// Window 10, step 10: A's 12 closes [0, 10) with 1 + 2 = 3, and its 25 closes [10, 20) with 4.
// Window 20, step 10: the first window ends at 10 and holds 1 + 2, the next is [0, 20) with 1 + 2
// + 4 + 100 = 107. Time runs per key: A reaching 25 closes nothing of B, whose windows come out
// only with its own row at 31. Windows still open at the end, such as the one holding A's 25, are
// not output.
TEST_F(StreamEngineTest, TimeSeriesLateRowsCountInOpenWindowsOnly) {
    struct Case {
        long long window, step;
        std::vector<std::string> expected;  // end,sym,sum,count
        const char* lateRows;
    };
    // Rows of A at 1, 5, 12, a late A at 8, then 25; B at 3 and 31.
    const std::vector<Case> cases = {
        // 12 closed [0, 10): the late 8 is in no open window and is dropped.
        {10, 10, {"1970.01.01T00:00:00.010,A,3,2", "1970.01.01T00:00:00.020,A,4,1", "1970.01.01T00:00:00.010,B,10,1"},
         "1"},
        // Overlapping windows: the late 8 still counts in [0, 20), which is open.
        // B's window ending at 30 holds no row and is not output.
        {20, 10,
         {"1970.01.01T00:00:00.010,A,3,2", "1970.01.01T00:00:00.020,A,107,4", "1970.01.01T00:00:00.010,B,10,1",
          "1970.01.01T00:00:00.020,B,10,1"},
         "0"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.window);
        TableSP out = Util::createTable({"end", "sym", "total", "n"}, {DT_TIMESTAMP, DT_STRING, DT_LONG, DT_LONG}, 0, 8);
        // The counter gives each case its own engine name: the engine of the case before stays
        // registered until TearDown, and a name in use is refused.
        StreamEngineSP e = create(&stream::createTimeSeriesEngine,
                                  {str("ts" + std::to_string(n++)), new Long(c.window), new Long(c.step),
                                   codes({"sum(qty)", "count(qty)"}), dummy(), out, str("time"), new Bool(false),
                                   str("sym")});
        e->feed(rows({"A", "A", "B"}, {1, 5, 3}, {1, 2, 10}), 1);
        // The late row comes after 12 within the same batch, so the window must close row by row
        // and not at the end of the batch; otherwise 8 would still count in [0, 10).
        e->feed(rows({"A", "A"}, {12, 8}, {4, 100}), 1);
        e->feed(rows({"A", "B"}, {25, 31}, {8, 1}), 1);
        EXPECT_EQ(lines(out), c.expected);
        auto s = stat("TimeSeriesEngine", e->getEngineName());
        EXPECT_EQ(s["numRows"], "7");  // every row taken, a dropped late row too
        // Counts the rows that were dropped, not those merely out of order: with window 20 the row
        // at 8 also follows 12, yet the count is 0.
        EXPECT_EQ(s["numLateRows"], c.lateRows);
        EXPECT_EQ(s["numGroups"], "2");
        EXPECT_EQ(s["windowTime"], std::to_string(c.window));
        EXPECT_EQ(s["metrics"], "sum(qty), count(qty)");
        EXPECT_EQ(s["status"], "OK");
    }
}

// Many keys, each with a window still open, through a small garbageSize:
// the buffer compacts while most of its rows are still needed, and every
// window closed afterwards holds exactly its rows.
TEST_F(StreamEngineTest, TimeSeriesManyOpenWindowsAcrossCompactions) {
    TableSP out = Util::createTable({"end", "sym", "total", "n"}, {DT_TIMESTAMP, DT_STRING, DT_LONG, DT_LONG}, 0, 8);
    // The last argument is the garbageSize, 50 rows. One batch alone brings 350 rows, so the limit
    // is passed while none of the 2100 buffered rows may be discarded.
    StreamEngineSP e = create(&stream::createTimeSeriesEngine,
                              {str("ts_many"), new Long(10), new Long(10), codes({"sum(qty)", "count(qty)"}), dummy(),
                               out, str("time"), new Bool(false), str("sym"), new Long(50)});
    const int keys = 700;
    // Three rows per key in the window [0, 10), one batch of 350 keys at a time.
    for (long long t = 1; t <= 3; ++t) {
        for (int from = 0; from < keys; from += 350) {
            std::vector<std::string> sym;
            std::vector<long long> time, qty;
            for (int k = from; k < from + 350; ++k) {
                sym.push_back("key" + std::to_string(k));
                time.push_back(t);
                // Makes each key's sum its own: over t = 1, 2, 3 it is 30k + 6, for key2 21 + 22 +
                // 23 = 66. A row lost or credited to another key during compaction changes a sum
                // or a count.
                qty.push_back(k * 10 + t);
            }
            e->feed(rows(sym, time, qty), 1);
        }
    }
    // All times so far are below 10, so each key's first window is still open.
    EXPECT_EQ(out->rows(), 0);
    // A row at 12 of each key closes its window.
    std::vector<std::string> sym;
    std::vector<long long> time, qty;
    // Closing the keys in reverse shows that the output follows the rows that close the windows,
    // not the order in which the keys were first seen.
    for (int k = keys - 1; k >= 0; --k) {
        sym.push_back("key" + std::to_string(k));
        time.push_back(12);
        // The closing row belongs to the next window. Its quantity of 0 would not show in the sum
        // if it were counted in the closed one, but the count would be 4 instead of 3.
        qty.push_back(0);
    }
    e->feed(rows(sym, time, qty), 1);
    std::vector<std::string> expected;
    for (int k = keys - 1; k >= 0; --k)
        expected.push_back("1970.01.01T00:00:00.010,key" + std::to_string(k) + "," + std::to_string(k * 30 + 6) + ",3");
    EXPECT_EQ(lines(out), expected);
    EXPECT_EQ(stat("TimeSeriesEngine", "ts_many")["numGroups"], std::to_string(keys));
}

// A key's new row replaces its old one. The first batch leaves A = 1 and B = 2, total 3; the
// second leaves A = 30 and B = 3, total 33. Per row the totals in between appear as well: 1 after
// the first A, and 30 + 2 = 32 once A has changed but B has not. With keyCount 2, each batch
// brings two keys and so triggers once.
TEST_F(StreamEngineTest, CrossSectionalTriggers) {
    struct Case {
        const char* pattern;
        long long interval;
        std::vector<std::string> expected;  // sum of the latest qty per key after each trigger
    };
    const std::vector<Case> cases = {
        {"perBatch", 0, {"3", "33"}},
        {"perRow", 0, {"1", "3", "32", "33"}},
        {"keyCount", 2, {"3", "33"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        TableSP out = Util::createTable({"time", "total"}, {DT_TIMESTAMP, DT_LONG}, 0, 8);
        std::vector<ConstantSP> args{str("cs" + std::to_string(n++)), code("sum(qty)"), dummy(), out, str("sym"),
                                     str(c.pattern)};
        // Only keyCount needs the extra argument; the other patterns are created without it, so
        // they also cover the shorter call.
        if (c.interval) args.push_back(new Long(c.interval));
        StreamEngineSP e = create(&stream::createCrossSectionalEngine, args);
        e->feed(rows({"A", "B"}, {1, 2}, {1, 2}), 1);
        e->feed(rows({"A", "B"}, {3, 4}, {30, 3}), 1);
        EXPECT_EQ(lines(out, 1), c.expected);
        // The time of a trigger is only required to be present; its value is not compared, which
        // is why the lines above begin at column 1.
        EXPECT_FALSE(out->getColumn(0)->isNull(0));
        EXPECT_EQ(stat("CrossSectionalEngine", e->getEngineName())["triggeringPattern"], c.pattern);
    }
}

// Key tuples whose joined texts would read alike ("a|b" + "c" and "a" +
// "b|c", with any byte as the separator) are separate keys in both keyed engines.
TEST_F(StreamEngineTest, KeyTuplesStayApartWhateverTheirBytes) {
    const std::string sep("\x1f", 1);
    // Rows 1 and 2 both join to a, sep, b, sep, c, and rows 3 and 4 both to x, sep, sep, y. The
    // quantities are powers of two so the total tells which keys were merged: 15 when all four are
    // apart, 14 if the first pair were one key (2 replaces 1), 11 if the second were (8 replaces
    // 4).
    auto twoKeys = [&] {
        TableSP t = Util::createTable({"k1", "k2", "time", "qty"}, {strings({"a" + sep + "b", "a", "x", "x" + sep}),
                                                                     strings({"c", "b" + sep + "c", sep + "y", "y"}),
                                                                     longs({1, 2, 3, 4}, DT_TIMESTAMP), longs({1, 2, 4, 8})});
        return t;
    };
    // No rows but the same columns, so the schema cannot drift from that of the rows fed.
    TableSP dummyTwo = twoKeys()->getInstance(0);

    TableSP csOut = Util::createTable({"time", "total"}, {DT_TIMESTAMP, DT_LONG}, 0, 8);
    StreamEngineSP cs = create(&stream::createCrossSectionalEngine,
                               {str("cs_bytes"), code("sum(qty)"), dummyTwo, csOut, strings({"k1", "k2"}), str("perBatch")});
    cs->feed(twoKeys(), 1);
    EXPECT_EQ(lines(csOut, 1), (std::vector<std::string>{"15"}));

    TableSP tsOut = Util::createTable({"end", "k1", "k2", "total"}, {DT_TIMESTAMP, DT_STRING, DT_STRING, DT_LONG}, 0, 8);
    StreamEngineSP ts = create(&stream::createTimeSeriesEngine,
                               {str("ts_bytes"), new Long(10), new Long(10), codes({"sum(qty)"}), dummyTwo, tsOut,
                                str("time"), new Bool(false), strings({"k1", "k2"})});
    ts->feed(twoKeys(), 1);
    // All four times lie in the open window [0, 10), so there is no output to compare yet; the
    // number of groups shows the keys are separate.
    EXPECT_EQ(stat("TimeSeriesEngine", "ts_bytes")["numGroups"], "4");
}

// Every output is checked before any is written: one that cannot take the
// rows (too few columns, or a column that cannot hold the values) refuses the
// append for all, so a retry duplicates nothing.
TEST_F(StreamEngineTest, BroadcastChecksEveryOutputBeforeWritingAny) {
    TableSP good = Util::createTable({"sym", "time", "qty"}, {DT_STRING, DT_TIMESTAMP, DT_LONG}, 0, 8);
    TableSP good2 = Util::createTable({"s", "t", "q"}, {DT_STRING, DT_TIMESTAMP, DT_DOUBLE}, 0, 8);
    TableSP bad = Util::createTable({"x"}, {DT_LONG}, 0, 8);
    bad->setName("narrow");
    VectorSP outputs = Util::createVector(DT_ANY, 0, 3);
    outputs->append(ConstantSP(good));
    // The refusing table stands between two that can take the rows: an engine that checked and
    // wrote one output at a time would already have filled the first.
    outputs->append(ConstantSP(bad));
    outputs->append(ConstantSP(good2));
    StreamEngineSP e = create(&stream::createStreamBroadcastEngine, {str("bc"), dummy(), outputs});
    std::string err = errorOf([&] { e->feed(rows({"A"}, {1}, {5}), 1); });
    EXPECT_NE(err.find("Stream engine bc: outputs refused the rows: narrow: "), std::string::npos) << err;
    EXPECT_NE(err.find("no output was written"), std::string::npos) << err;
    EXPECT_EQ(good->rows(), 0);
    EXPECT_EQ(good2->rows(), 0);
    EXPECT_EQ(bad->rows(), 0);
    auto s = stat("StreamBroadcastEngine", "bc");
    EXPECT_EQ(s["status"], "ERROR");
    EXPECT_EQ(s["lastErrMsg"], err);
    EXPECT_EQ(s["numRows"], "0");  // the refused rows are not counted
    EXPECT_EQ(s["snapshotDir"], "");
    EXPECT_EQ(s["snapshotTimestamp"], "null");

    // Outputs that take the rows get them once each, in their own types.
    VectorSP both = Util::createVector(DT_ANY, 0, 2);
    // The same tables as before, still empty after the refusal, so the row counts below also show
    // that nothing of the refused batch arrives later.
    both->append(ConstantSP(good));
    both->append(ConstantSP(good2));
    StreamEngineSP ok = create(&stream::createStreamBroadcastEngine, {str("bc2"), dummy(), both});
    // Columns are matched by position: good2 calls them s, t and q, and its DOUBLE column takes
    // the LONG quantities.
    ok->feed(rows({"A", "B"}, {1, 2}, {5, 6}), 1);
    EXPECT_EQ(lines(good), (std::vector<std::string>{"A,1970.01.01T00:00:00.001,5", "B,1970.01.01T00:00:00.002,6"}));
    EXPECT_EQ(lines(good2), (std::vector<std::string>{"A,1970.01.01T00:00:00.001,5", "B,1970.01.01T00:00:00.002,6"}));

    // An output whose column cannot hold one of the values (INT, out of range)
    // refuses the rows before the others are written.
    TableSP small = Util::createTable({"s", "t", "q"}, {DT_SYMBOL, DT_TIMESTAMP, DT_INT}, 0, 8);
    small->setName("small");
    VectorSP three = Util::createVector(DT_ANY, 0, 3);
    three->append(ConstantSP(good));
    three->append(ConstantSP(good2));
    three->append(ConstantSP(small));
    StreamEngineSP narrowing = create(&stream::createStreamBroadcastEngine, {str("bc3"), dummy(), three});
    // 7 fits an INT but 50000000000 is above its largest value, 2147483647. One such value refuses
    // the whole batch, the row of C included.
    err = errorOf([&] { narrowing->feed(rows({"C", "D"}, {3, 4}, {7, 50000000000LL}), 1); });
    EXPECT_NE(err.find("outputs refused the rows: small: "), std::string::npos) << err;
    EXPECT_EQ(good->rows(), 2);
    EXPECT_EQ(good2->rows(), 2);
    EXPECT_EQ(small->rows(), 0);
    // A refusal does not stop the engine: the next batch that fits is written to all three
    // outputs, taking good from 2 rows to 3.
    narrowing->feed(rows({"C"}, {3}, {7}), 1);
    EXPECT_EQ(lines(small), std::vector<std::string>{"C,1970.01.01T00:00:00.003,7"});
    EXPECT_EQ(good->rows(), 3);
}

// Global because the handler is registered as a plain function pointer and cannot capture a test's
// variables. It keeps its content between tests, so a test must clear it first.
std::vector<std::string> handled;
ConstantSP recordRows(Heap*, std::vector<ConstantSP>& args) {
    TableSP t = args[0].staticCast<Table>();
    for (INDEX r = 0; r < t->rows(); ++r) handled.push_back(t->getColumn(0)->getString(r));
    return new Void();
}

TEST_F(StreamEngineTest, FilterSendsMatchingRowsToEachHandlerInOrder) {
    handled.clear();
    FunctionDefSP handler = BuiltinRegistry::add("streamEngineTestRecordRows", &recordRows, 1, 1);
    TableSP big = Util::createTable({"sym", "time", "qty"}, {DT_STRING, DT_TIMESTAMP, DT_LONG}, 0, 8);
    // The values are DT_ANY since a condition may be an expression or Void, and a handler a table
    // or a function.
    auto filter = [](const ConstantSP& condition, const ConstantSP& target) {
        DictionarySP d = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
        d->set(str("condition"), condition);
        d->set(str("handler"), target);
        return ConstantSP(d);
    };
    VectorSP filters = Util::createVector(DT_ANY, 0, 3);
    filters->append(filter(code("qty > 10"), big));
    filters->append(filter(code("sym == \"B\""), handler));
    // A Void condition lets all rows through.
    filters->append(filter(new Void(), handler));
    StreamEngineSP e = create(&stream::streamFilter, {str("sf"), dummy(), filters});
    e->feed(rows({"A", "B", "B"}, {1, 2, 3}, {50, 1, 20}), 1);
    EXPECT_EQ(krvtest::texts(big->getColumn(2)), (std::vector<std::string>{"50", "20"}));
    // Filters run one after another over the whole batch: the second hands on B, B, then the third
    // A, B, B. Going row by row would mix the two.
    EXPECT_EQ(handled, (std::vector<std::string>{"B", "B", "A", "B", "B"}));
    auto s = stat("StreamFilter", "sf");
    EXPECT_EQ(s["numRows"], "3");
    // The Void condition has an empty text, hence the separator at the end.
    EXPECT_EQ(s["filters"], "qty > 10, sym == \"B\", ");
    EXPECT_EQ(s.size(), 6u);
}

TEST_F(StreamEngineTest, StatisticsHoldTheFiveKindsAndDroppedEnginesRefuse) {
    std::vector<ConstantSP> none;
    ConstantSP all = OperatorImp::getStreamEngineStat(nullptr, none);
    std::vector<std::string> kinds = krvtest::texts(all->keys());
    // The order of a dictionary's keys is not relied on, so they are sorted; the expected names
    // must be kept in sorted order too.
    std::sort(kinds.begin(), kinds.end());
    EXPECT_EQ(kinds, (std::vector<std::string>{"CrossSectionalEngine", "ReactiveStreamEngine", "StreamBroadcastEngine",
                                               "StreamFilter", "TimeSeriesEngine"}));
    TableSP reactive = all->getMember(str("ReactiveStreamEngine")).staticCast<Table>();
    EXPECT_EQ(reactive->getColumnName(reactive->columns() - 1), "memoryInUsed");

    StreamEngineSP e = create(&stream::createStreamBroadcastEngine, {str("gone"), dummy(), dummy()});
    EXPECT_EQ(stat("StreamBroadcastEngine", "gone")["user"], "admin");
    ASSERT_TRUE(StreamEngineManager::instance().remove("gone"));
    // e still holds the engine after the manager has let go of it, so the call reaches the engine,
    // which must refuse the rows itself.
    EXPECT_EQ(errorOf([&] { e->feed(rows({"A"}, {1}, {1}), 1); }), "The stream engine gone has been dropped.");
    EXPECT_TRUE(stat("StreamBroadcastEngine", "gone").empty());
}

TEST_F(StreamEngineTest, Refusals) {
    // With one key and one metric a time-series output needs 1 + 1 + 1 = 3 columns. The cases use
    // the table of the right width except r2, where the width is what is refused, so each case has
    // a single reason to fail.
    TableSP out3 = Util::createTable({"a", "b", "c"}, {DT_TIMESTAMP, DT_STRING, DT_LONG}, 0, 1);
    TableSP out2 = Util::createTable({"a", "b"}, {DT_TIMESTAMP, DT_LONG}, 0, 1);
    struct Case {
        SystemFunctionEntry fn;
        std::vector<ConstantSP> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {&stream::createTimeSeriesEngine,
         {str("r1"), new Long(10), new Long(10), code("sum(qty)"), dummy(), out3, str("time"), new Bool(true),
          str("sym")},
         "createTimeSeriesEngine: useSystemTime=true is not supported by this engine."},
        {&stream::createTimeSeriesEngine,
         {str("r2"), new Long(10), new Long(10), code("sum(qty)"), dummy(), out2, str("time"), new Bool(false),
          str("sym")},
         "createTimeSeriesEngine: the output table must have 3 columns (the window end, the keys and the metrics)."},
        {&stream::createTimeSeriesEngine,
         {str("r3"), new Long(0), new Long(10), code("sum(qty)"), dummy(), out3, str("time")},
         "createTimeSeriesEngine: windowSize must be a positive integer."},
        {&stream::createCrossSectionalEngine,
         {str("r4"), code("sum(qty)"), dummy(), out2, str("sym"), str("interval")},
         "createCrossSectionalEngine: triggeringPattern 'interval' is not supported by this engine."},
        {&stream::createCrossSectionalEngine,
         {str("r5"), code("sum(qty)"), dummy(), out2, str("sym"), str("dataInterval")},
         "createCrossSectionalEngine: triggeringPattern 'dataInterval' is not supported by this engine."},
        {&stream::createCrossSectionalEngine,
         {str("r6"), code("sum(qty)"), dummy(), out2, str("nope")},
         "createCrossSectionalEngine: keyColumn nope is not a column of the dummy table."},
        {&stream::createExtensionEngine, {str("r7")},
         "createExtensionEngine: extension engines are not supported by this engine."},
    };
    for (const Case& c : cases) {
        // The functions take their arguments by non-const reference, while the cases are const, so
        // each call gets a copy.
        std::vector<ConstantSP> args = c.args;
        // Called directly and not through create(), since no name should need dropping: the next
        // check requires that a refused creation leaves nothing registered.
        EXPECT_EQ(errorOf([&] { c.fn(session.getHeap(), args); }), c.message);
        EXPECT_TRUE(StreamEngineManager::instance().find(args[0]->getString()).isNull());
    }
    // The first engine goes through create() so that TearDown drops it; the second attempt is
    // refused and has no engine of its own to remove.
    create(&stream::createStreamBroadcastEngine, {str("twice"), dummy(), dummy()});
    std::vector<ConstantSP> again{str("twice"), dummy(), dummy()};
    EXPECT_EQ(errorOf([&] { stream::createStreamBroadcastEngine(nullptr, again); }),
              "createStreamBroadcastEngine: a stream engine named twice already exists.");
}

}  // namespace
