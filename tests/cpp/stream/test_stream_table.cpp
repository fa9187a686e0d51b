// Stream tables: creation and type decoding, atomic appends, offsets, keyed
// variants, timestamp column and cache purge; shared names and their release.
#include <gtest/gtest.h>

#include "krv/builtin_registry.h"
#include "krv/expression.h"
#include "krv/kalvero_lib.h"
#include "krv/operator_imp.h"
#include "krv/scalar.h"
#include "krv/session.h"
#include "krv/stream/stream_table.h"
#include "krv/temporal.h"
#include "support/test_helpers.h"

using namespace krv;
using krvtest::errorOf;

namespace {

// Element 0 carries the capacity and element 1 the initial row count. Swapped, the default (16, 0)
// of makeTable would ask for sixteen null rows instead of an empty table.
ConstantSP pairOf(int capacity, int size) {
    return Util::createPair(ConstantSP(new Int(capacity)), ConstantSP(new Int(size)));
}

// Names and codes are parallel lists, one code per column, where a code is a plain type or one
// packed by Util::encodeType. Creation errors pass through to the caller, which the refusal test
// relies on.
StreamTableSP makeTable(const std::vector<std::string>& names, const std::vector<int>& codes, int capacity = 16,
                        int size = 0) {
    std::vector<ConstantSP> args{pairOf(capacity, size), krvtest::strings(names), krvtest::ints(codes)};
    ConstantSP t = OperatorImp::streamTable(nullptr, args);
    return t.staticCast<StreamTable>();
}

// Taking the vector by value lets a test pass a braced list and still hand append a named vector.
// A false return comes with the reason in err; exceptions are not caught here.
bool appendRows(const StreamTableSP& t, std::vector<ConstantSP> values, INDEX& added, std::string& err) {
    return t->append(values, added, err);
}

}  // namespace

TEST(StreamTable, DecodesTypesAndPairMeaning) {
    // The scale 4 travels inside the type code, so the table has to split it again: the checks
    // below expect DECIMAL64 as the type and 4 as the extra parameter.
    const int dec64 = Util::encodeType(DT_DECIMAL64, 4);
    StreamTableSP t = makeTable({"id", "px", "sym"}, {DT_INT, dec64, DT_SYMBOL}, 100, 3);
    EXPECT_EQ(t->getTableType(), STREAMTBL);
    EXPECT_EQ(t->rows(), 3);  // element 1 of the pair: rows of nulls
    EXPECT_TRUE(t->getColumn(0)->isNull(2));
    EXPECT_EQ(t->getColumnType(1), DT_DECIMAL64);
    EXPECT_EQ(t->getColumnExtraParam(1), 4);
    EXPECT_EQ(t->getColumnType(2), DT_SYMBOL);
    // Rows created with the table count towards the total just like appended ones.
    EXPECT_EQ(t->totalRows(), 3);

    // Type names work as well as codes; a size above the capacity raises it.
    std::vector<ConstantSP> named{pairOf(1, 5), krvtest::strings({"a", "b"}), krvtest::strings({"LONG", "DOUBLE"})};
    ConstantSP t2 = OperatorImp::streamTable(nullptr, named);
    EXPECT_EQ(t2->rows(), 5);
    EXPECT_EQ(static_cast<Table*>(t2.get())->getColumnType(0), DT_LONG);
}

TEST(StreamTable, RefusesNoTypeAndNoColumns) {
    // The first column is valid and 42 is not accepted as a type, so the message has to name b,
    // the column at fault, and not just the call.
    EXPECT_EQ(errorOf([] { makeTable({"a", "b"}, {DT_INT, 42}); }), "streamTable: column b has no type.");
    EXPECT_EQ(errorOf([] { makeTable({}, {}); }), "streamTable: a stream table needs at least one column.");
}

TEST(StreamTable, AppendsAreAtomicAndOffsetsCount) {
    StreamTableSP t = makeTable({"id", "v"}, {DT_INT, DT_DOUBLE});
    INDEX added = 0;
    std::string err;
    ASSERT_TRUE(appendRows(t, {krvtest::ints({1, 2}), krvtest::doubles({1.5, 2.5})}, added, err)) << err;
    EXPECT_EQ(added, 2);
    // A column that does not convert refuses the whole append.
    EXPECT_FALSE(appendRows(t, {krvtest::ints({3}), krvtest::strings({"x"})}, added, err));
    EXPECT_FALSE(err.empty());
    // The id column alone could have taken the 3. Both counts staying at 2 shows that the failure
    // in the second column left nothing behind in the first.
    EXPECT_EQ(t->rows(), 2);
    EXPECT_EQ(t->totalRows(), 2);
    // Integers convert into the DOUBLE column.
    ASSERT_TRUE(appendRows(t, {krvtest::ints({3}), krvtest::ints({7})}, added, err)) << err;
    EXPECT_EQ(krvtest::texts(t->getColumn(1)), (std::vector<std::string>{"1.5", "2.5", "7"}));
    // The range is half open: offsets 1 and 2 are read, which hold the ids 2 and 3.
    TableSP rows = t->readRows(1, 3);
    EXPECT_EQ(krvtest::texts(rows->getColumn(0)), (std::vector<std::string>{"2", "3"}));
    // Only three rows exist, so an end of 5 is an error and not a shortened result. The two calls
    // after it would change which row an offset refers to, and are refused as well.
    EXPECT_NE(errorOf([&] { t->readRows(2, 5); }), "<no error>");
    EXPECT_NE(errorOf([&] { t->clear(); }), "<no error>");
    EXPECT_NE(errorOf([&] { t->sortBy(nullptr, ConstantSP(new String("id")), ConstantSP()); }), "<no error>");
}

TEST(StreamTable, CopiesATable) {
    TableSP src = Util::createTable({"a", "b"}, {krvtest::ints({1, 2}), krvtest::strings({"x", "y"})});
    // A table as the only argument supplies names, types and rows at once, in place of the pair
    // and the two lists.
    std::vector<ConstantSP> args{src};
    ConstantSP t = OperatorImp::streamTable(nullptr, args);
    auto* st = static_cast<StreamTable*>(t.get());
    EXPECT_EQ(st->rows(), 2);
    EXPECT_EQ(krvtest::texts(st->getColumn(1)), (std::vector<std::string>{"x", "y"}));
}

TEST(StreamTable, KeyedTablesDropRepeatedKeys) {
    FunctionDefSP keyed = BuiltinRegistry::find("keyedStreamTable");
    FunctionDefSP latest = BuiltinRegistry::find("latestKeyedStreamTable");
    // The assertion stops the test before a missing function is called through a null pointer;
    // streamTable and share are only checked for being registered.
    ASSERT_TRUE(keyed && latest && BuiltinRegistry::find("streamTable") && BuiltinRegistry::find("share"));

    std::vector<ConstantSP> args{ConstantSP(new String("k")), pairOf(10, 0), krvtest::strings({"k", "v"}),
                                 krvtest::ints({DT_SYMBOL, DT_INT})};
    ConstantSP t = keyed->call(nullptr, args);
    // The raw pointer borrows from t, which has to stay in scope as long as st is used.
    auto* st = static_cast<StreamTable*>(t.get());
    std::vector<ConstantSP> rows{krvtest::strings({"a", "b", "a"}), krvtest::ints({1, 2, 3})};
    INDEX added = 0;
    std::string err;
    ASSERT_TRUE(st->append(rows, added, err)) << err;
    EXPECT_EQ(added, 2);  // the repeat within the same append is dropped too
    std::vector<ConstantSP> again{krvtest::strings({"b", "c"}), krvtest::ints({4, 5})};
    ASSERT_TRUE(st->append(again, added, err));
    EXPECT_EQ(added, 1);
    // The first row of a key wins: 3 (second a) and 4 (second b) are dropped, and the values
    // already held for a and b are not overwritten.
    EXPECT_EQ(krvtest::texts(st->getColumn(1)), (std::vector<std::string>{"1", "2", "5"}));

    // The latest variant takes one more argument, the time column, between the key column and the
    // pair.
    std::vector<ConstantSP> largs{ConstantSP(new String("k")), ConstantSP(new String("t")), pairOf(10, 0),
                                  krvtest::strings({"k", "t"}), krvtest::ints({DT_SYMBOL, DT_INT})};
    ConstantSP lt = latest->call(nullptr, largs);
    auto* lst = static_cast<StreamTable*>(lt.get());
    std::vector<ConstantSP> lrows{krvtest::strings({"a", "a", "a", "b"}), krvtest::ints({5, 4, 6, 1})};
    ASSERT_TRUE(lst->append(lrows, added, err)) << err;
    // A row enters only if its time is later than the last one of its own key. For a, 5 enters, 4
    // is older and is dropped, 6 enters; b enters with 1 because the times of a do not count for
    // it.
    EXPECT_EQ(added, 3);
    EXPECT_EQ(krvtest::texts(lst->getColumn(1)), (std::vector<std::string>{"5", "6", "1"}));
}

// A keyed table without a time column compares keys with the rows it holds
// until a purge drops rows: from then on it keeps the keys of those too.
TEST(StreamTable, KeyedTablesKnowTheKeysOfPurgedRows) {
    FunctionDefSP keyed = BuiltinRegistry::find("keyedStreamTable");
    ASSERT_TRUE(keyed);
    for (DATA_TYPE keyType : {DT_STRING, DT_INT}) {
        std::vector<ConstantSP> args{ConstantSP(new String("k")), pairOf(10, 0), krvtest::strings({"k", "v"}),
                                     krvtest::ints({keyType, DT_INT})};
        ConstantSP t = keyed->call(nullptr, args);
        auto* st = static_cast<StreamTable*>(t.get());
        // The purge has to be on before the first append, since that append is the one expected to
        // drop rows.
        std::vector<ConstantSP> purgeArgs{t, ConstantSP(new Long(3))};
        OperatorImp::enableTableCachePurge(nullptr, purgeArgs);
        // Builds the same key numbers as integers or as texts such as "key3", so that one set of
        // expectations serves both key types.
        auto keys = [&](std::vector<int> k) -> ConstantSP {
            if (keyType == DT_INT) return krvtest::ints(k);
            std::vector<std::string> texts;
            for (int x : k) texts.push_back("key" + std::to_string(x));
            return krvtest::strings(texts);
        };
        INDEX added = 0;
        std::string err;
        // Keys 0 to 5 (one repeated in the batch); the cache keeps the last three rows.
        std::vector<ConstantSP> first{keys({0, 1, 2, 1, 3, 4, 5}), krvtest::ints({0, 1, 2, 3, 4, 5, 6})};
        ASSERT_TRUE(st->append(first, added, err)) << err;
        // Seven rows come in and the second key 1 (value 3) is dropped. Of the six added, the
        // cache keeps keys 3, 4 and 5 with the values 4, 5 and 6.
        EXPECT_EQ(added, 6);
        EXPECT_EQ(st->rows(), 3);
        // Keys of purged rows, of held rows and of the batch itself are refused.
        std::vector<ConstantSP> again{keys({0, 6, 4, 2, 6, 7}), krvtest::ints({10, 11, 12, 13, 14, 15})};
        ASSERT_TRUE(st->append(again, added, err)) << err;
        // Keys 0 and 2 were purged, 4 is still held and the second 6 repeats within the batch, so
        // only 6 (value 11) and 7 (value 15) enter. The total becomes 6 + 2 = 8, and value 6 is
        // the one old row left among the last three.
        EXPECT_EQ(added, 2);
        EXPECT_EQ(st->totalRows(), 8);
        EXPECT_EQ(krvtest::texts(st->getColumn(1)), (std::vector<std::string>{"6", "11", "15"}));
    }
}

TEST(StreamTable, TimestampColumnAndFilterColumn) {
    StreamTableSP t = makeTable({"id", "ts"}, {DT_INT, DT_TIMESTAMP});
    EXPECT_EQ(errorOf([&] { t->setTimestampColumn("nope"); }), "setStreamTableTimestamp: the table has no column nope.");
    // From here on append fills ts itself; the nulls passed below only keep the column count
    // complete.
    t->setTimestampColumn("ts");
    t->setFilterColumn("id");
    EXPECT_EQ(t->filterColumn(), "id");
    INDEX added = 0;
    std::string err;
    VectorSP ts = Util::createVector(DT_TIMESTAMP, 2);
    ts->setNull(0);
    ts->setNull(1);
    ASSERT_TRUE(appendRows(t, {krvtest::ints({1, 2}), ts}, added, err)) << err;
    // The clock is read after the append and converted to local time, as the column holds local
    // timestamps. The tolerance of 5000 ms leaves room for a slow run.
    const long long now = Util::toLocalTimestamp(Util::getEpochTime());
    EXPECT_FALSE(t->getColumn(1)->isNull(1));
    EXPECT_LE(std::llabs(t->getColumn(1)->getLong(1) - now), 5000);
}

TEST(StreamTable, CachePurgeBySizeKeepsOffsets) {
    StreamTableSP t = makeTable({"id"}, {DT_INT});
    // A void size with no time column selects neither kind of purge, so the call has to fail.
    std::vector<ConstantSP> noSize{t, Expression::void_};
    EXPECT_EQ(errorOf([&] { OperatorImp::enableTableCachePurge(nullptr, noSize); }),
              "enableTableCachePurge: give a cache size, or a time column, a purge interval and a retention time.");
    std::vector<ConstantSP> args{t, ConstantSP(new Long(3))};
    OperatorImp::enableTableCachePurge(nullptr, args);
    INDEX added = 0;
    std::string err;
    // One row per append makes the purge work across several calls, not just within one batch.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(appendRows(t, {krvtest::ints({i})}, added, err));
    EXPECT_EQ(t->rows(), 3);
    // Offsets count from the start of the stream: first offset 2 plus 3 rows in memory gives the
    // total of 5.
    EXPECT_EQ(t->firstOffset(), 2);
    EXPECT_EQ(t->totalRows(), 5);
    // readRows takes stream offsets, not positions in memory: 3 and 4 are the second and third
    // rows still held.
    EXPECT_EQ(krvtest::texts(t->readRows(3, 5)->getColumn(0)), (std::vector<std::string>{"3", "4"}));
    std::vector<ConstantSP> p{t};
    ConstantSP props = OperatorImp::getStreamTableProperty(nullptr, p);
    EXPECT_EQ(props->getMember(ConstantSP(new String("rowsInMemory")))->getLong(), 3);
    EXPECT_EQ(props->getMember(ConstantSP(new String("totalRows")))->getLong(), 5);
    EXPECT_TRUE(props->getMember(ConstantSP(new String("cachePurgeEnabled")))->getBool());
    // Purging by size sets no retention time, so the property is null and not zero.
    EXPECT_TRUE(props->getMember(ConstantSP(new String("cacheRetentionTime")))->isNull());
}

TEST(StreamTable, CachePurgeByTimeReleasesOldRows) {
    StreamTableSP t = makeTable({"ts", "v"}, {DT_TIMESTAMP, DT_INT});
    // An interval of one nanosecond keeps the purge from waiting, so its effect can be checked
    // right after a single append.
    ConstantSP interval(new Duration(DU_NS, 1));
    ConstantSP retention(new Duration(DU_MS, 10));
    // The column v is an INT, which cannot serve as the time column. The valid call that follows
    // uses the same table, so the refusal must not leave it half configured.
    std::vector<ConstantSP> wrong{t, Expression::void_, ConstantSP(new String("v")), interval, retention};
    EXPECT_NE(errorOf([&] { OperatorImp::enableTableCachePurge(nullptr, wrong); }), "<no error>");
    std::vector<ConstantSP> args{t, Expression::void_, ConstantSP(new String("ts")), interval, retention};
    OperatorImp::enableTableCachePurge(nullptr, args);
    INDEX added = 0;
    std::string err;
    std::vector<ConstantSP> rows{krvtest::longs({1000, 1005, 1011, 1020}, DT_TIMESTAMP), krvtest::ints({1, 2, 3, 4})};
    ASSERT_TRUE(t->append(rows, added, err)) << err;
    // Rows older than the newest (1020) by more than 10 ms go: 1000 and 1005.
    EXPECT_EQ(krvtest::texts(t->getColumn(1)), (std::vector<std::string>{"3", "4"}));
    // The two purged rows still count, so the first row in memory keeps its offset 2.
    EXPECT_EQ(t->firstOffset(), 2);
}

TEST(StreamTable, UndefOfASharedNameUnsharesAndFreesIt) {
    auto session = KalveroLib::createSession();
    Heap* heap = session->getHeap();
    StreamTableSP first = makeTable({"id"}, {DT_INT});
    StreamTableSP second = makeTable({"id"}, {DT_INT});
    std::vector<ConstantSP> shareFirst{first, new String("st_undef_zz")};
    OperatorImp::share(heap, shareFirst);
    ASSERT_TRUE(first->isShared());

    // Each way of forgetting the name: the session's undefine and the
    // built-in undef with the object type SHARED.
    for (const char* how : {"session", "builtin"}) {
        if (std::string(how) == "session") {
            session->undefine("st_undef_zz", Constant::SHARED, 0);
        } else {
            KalveroLib::execute(session, "undef(\"st_undef_zz\", 14)");
        }
        EXPECT_FALSE(first->isShared()) << how;
        EXPECT_FALSE(OperatorImp::getSharedTable("st_undef_zz")) << how;
        // The name is free for another table.
        std::vector<ConstantSP> shareSecond{second, new String("st_undef_zz")};
        EXPECT_NO_THROW(OperatorImp::share(heap, shareSecond)) << how;
        // Comparing pointers shows that the name leads to the very table that was shared, not to a
        // copy.
        EXPECT_EQ(OperatorImp::getSharedTable("st_undef_zz").get(), second.get()) << how;
        // After the swap `first` is again the table that holds the name. Without it the second
        // round would check a table that was already unshared, and would pass whatever undef did.
        std::swap(first, second);
    }
    // Shared names outlive the session's variables, so the last one is released by hand to keep it
    // from reaching other tests.
    OperatorImp::undefShared("st_undef_zz");
    EXPECT_EQ(errorOf([&] { KalveroLib::execute(session, "undef(\"st_undef_zz\", 7)"); }),
              "undef: the object type must be VAR, SHARED or DEF at line 1, column 1.");
}

TEST(StreamTable, ATableSharedUnderTwoNamesStaysSharedUntilBothGo) {
    StreamTableSP t = makeTable({"id"}, {DT_INT});
    for (const char* name : {"st_two_a", "st_two_b"}) {
        std::vector<ConstantSP> args{t, new String(name)};
        OperatorImp::share(nullptr, args);
    }
    // The result tells whether the name was shared: true for each first release, false when
    // st_two_b is released again. The table's own flag falls only with its last name.
    EXPECT_TRUE(OperatorImp::undefShared("st_two_a"));
    EXPECT_TRUE(t->isShared());
    EXPECT_TRUE(OperatorImp::undefShared("st_two_b"));
    EXPECT_FALSE(t->isShared());
    EXPECT_FALSE(OperatorImp::undefShared("st_two_b"));
}

TEST(StreamTable, StoppingTheRuntimeReleasesEveryShare) {
    // The state found at the start is remembered because the test stops and restarts the runtime;
    // the last line stops it again only if it was not running before.
    const bool running = KalveroLib::isRuntimeRunning();
    if (!running) KalveroLib::initializeRuntime(0, nullptr);
    StreamTableSP t = makeTable({"id"}, {DT_INT});
    std::vector<ConstantSP> args{t, new String("st_stop_zz")};
    OperatorImp::share(nullptr, args);
    KalveroLib::finalizeRuntime();
    // The test's own pointer keeps the table alive through the shutdown, so its flag can still be
    // read.
    EXPECT_FALSE(t->isShared());
    EXPECT_FALSE(OperatorImp::getSharedTable("st_stop_zz"));
    KalveroLib::initializeRuntime(0, nullptr);
    StreamTableSP other = makeTable({"id"}, {DT_INT});
    std::vector<ConstantSP> again{other, new String("st_stop_zz")};
    // Sharing a different table under the old name shows that the shutdown freed the name too, not
    // just the table's flag.
    EXPECT_NO_THROW(OperatorImp::share(nullptr, again));
    OperatorImp::undefShared("st_stop_zz");
    if (!running) KalveroLib::finalizeRuntime();
}
