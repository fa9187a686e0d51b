// Block-buffered row cursors over tables, vectors and array vectors.
#include <gtest/gtest.h>

#include "MESUtil.h"
#include "krv/array_vector.h"
#include "test_engine.h"

using namespace simtest;
using MESUtil::KRVArrayVectorIter;
using MESUtil::KRVVectorIter;

namespace {

// Counts the calls of countingLongRead. It is shared by the tests that install that reader, so
// each one sets it to 0 before the reads it wants to count.
int g_longReads = 0;
// Stands in for a column's long reader: it passes the same arguments on to getLongConst, so values
// stay as they were, and each call adds one. The count is then the number of block loads, not the
// number of rows read.
const long long* countingLongRead(const Vector& v, INDEX start, int n, long long* buf) {
    ++g_longReads;
    return v.getLongConst(start, n, buf);
}

// Row i holds i * 10, so the last of n rows is 10 * (n - 1) and the whole column sums to 10 * n *
// (n - 1) / 2.
VectorSP longs(INDEX n) {
    VectorSP v = Util::createVector(DT_LONG, n);
    for (INDEX i = 0; i < n; ++i) v->setLong(i, i * 10);
    return v;
}

// An array vector whose rows hold the given numbers of values 0, 1, 2, ...
VectorSP arrayRows(const std::vector<int>& counts) {
    // The index holds the end offset of each row in the flat value list, not its length. Counts
    // {5, 15} give index 5, 20 and values 0 to 19, so the second row starts at value 5.
    VectorSP index = Util::createVector(DT_INT, 0);
    VectorSP values = Util::createVector(DT_DOUBLE, 0);
    int end = 0;
    for (int c : counts) {
        for (int k = 0; k < c; ++k) {
            double v = end + k;
            values->appendDouble(&v, 1);
        }
        end += c;
        // Appended after the step forward, so it is the row's end. An empty row repeats the end
        // before it.
        index->appendInt(&end, 1);
    }
    return new FastArrayVector(index, values);
}

// The two KRV iterators put this prefix before their messages; the ResultSet errors checked below
// come without it.
const std::string P = "[PLUGIN::MatchingEngineSimulator]: ";

}  // namespace

TEST(ResultSetCursor, WalksForwardOneHostReadPerBlock) {
    // Two and a half blocks, so a column read from start to end needs three loads, the last one
    // half full.
    const int rows = Util::BUF_SIZE * 5 / 2;
    VectorSP ints = Util::createVector(DT_INT, rows);
    VectorSP dbl = Util::createVector(DT_FLOAT, rows);
    for (int i = 0; i < rows; ++i) {
        ints->setInt(i, -i);
        dbl->setFloat(i, i * 0.5f);
    }
    TableSP t = Util::createTable({"l", "i", "f", "ts"},
                                  {ConstantSP(longs(rows)), ConstantSP(ints), ConstantSP(dbl), ConstantSP(longs(rows))});
    ResultSet rs(t);
    EXPECT_EQ(rs.rowCount, rows);
    EXPECT_EQ(rs.columnCount, 4);
    // Swapping the reader after construction still catches the first block, because a column is
    // loaded on its first read and not when the ResultSet is built.
    rs.column(0).longReader->reader = countingLongRead;
    g_longReads = 0;
    long long sum = 0;
    for (; rs.hasNext(); rs.next()) {
        sum += rs.getLong(0);
        ASSERT_EQ(rs.getLong(1), -rs.position);
        ASSERT_DOUBLE_EQ(rs.getDouble(2), rs.position * 0.5);
    }
    EXPECT_EQ(g_longReads, 3);
    EXPECT_EQ(sum, 10LL * rows * (rows - 1) / 2);
    rs.next();  // stays at the end
    EXPECT_EQ(rs.position, rows);
    // At the end position a read must fail, not hand back a value left in the last loaded block.
    EXPECT_EQ(errorOf([&] { rs.getLong(0); }), "Position is out of range.");
}

TEST(ResultSetCursor, ResetKeepsTheReadersOfOneLayoutAndRebuildsForAnother) {
    // Builds the same two-column layout with different contents: row i holds text + i and base +
    // i, so a value left over from an earlier table shows at once.
    auto table = [](long long base, INDEX rows, const std::string& text) {
        VectorSP texts = Util::createVector(DT_STRING, rows);
        for (INDEX i = 0; i < rows; ++i) texts->setString(i, text + std::to_string(i));
        VectorSP values = longs(rows);
        for (INDEX i = 0; i < rows; ++i) values->setLong(i, base + i);
        return Util::createTable({"s", "l"}, {ConstantSP(texts), ConstantSP(values)});
    };
    ResultSet rs;
    EXPECT_FALSE(rs.hasNext());
    rs.reset(table(100, 3, "a"));
    // The counting reader also serves as a marker: it is still in place after a reset only if the
    // column's reader object was kept.
    rs.column(1).longReader->reader = countingLongRead;
    g_longReads = 0;
    rs.next();
    EXPECT_EQ(rs.getLong(1), 101);
    EXPECT_EQ(rs.getString(0), "a1");

    // The same layout: the kept reader (still the counting one) reads the new
    // table from its first row, not the old table's loaded block.
    rs.reset(table(500, 2, "b"));
    EXPECT_EQ(rs.rowCount, 2);
    EXPECT_EQ(rs.position, 0);
    std::vector<long long> seen;
    for (; rs.hasNext(); rs.next()) seen.push_back(rs.getLong(1));
    EXPECT_EQ(seen, (std::vector<long long>{500, 501}));
    // One load for each of the two tables. A count of 1 would mean that the second table was
    // served from the old block or that the reader had been replaced.
    EXPECT_EQ(g_longReads, 2);
    rs.release();
    EXPECT_FALSE(rs.hasNext());
    rs.reset(table(7, 1, "c"));
    EXPECT_EQ(rs.getLong(1), 7);
    EXPECT_EQ(rs.getString(0), "c0");

    // Another layout: new readers of the new types.
    VectorSP doubles = Util::createVector(DT_DOUBLE, 1);
    doubles->setDouble(0, 2.5);
    VectorSP nanos = Util::createVector(DT_NANOTIMESTAMP, 1);
    nanos->setLong(0, 3999999);
    rs.reset(Util::createTable({"d", "n"}, {ConstantSP(doubles), ConstantSP(nanos)}));
    EXPECT_EQ(rs.columnCount, 2);
    EXPECT_DOUBLE_EQ(rs.getDouble(0), 2.5);
    EXPECT_EQ(rs.getTime(1), 3) << "nanoseconds read as milliseconds";
    // Column 0 was a string in the layout before, so this also shows that its old string reader is
    // gone.
    EXPECT_EQ(errorOf([&] { rs.getString(0); }), "the data for index 0 must be type of string");
    // Same storage (long) but another declared type than the TIMESTAMP before: rebuilt too.
    VectorSP stamps = Util::createVector(DT_TIMESTAMP, 1);
    stamps->setLong(0, 3999999);
    rs.reset(Util::createTable({"d", "n"}, {ConstantSP(doubles), ConstantSP(stamps)}));
    // A nanosecond reader kept from the previous layout would return 3 here.
    EXPECT_EQ(rs.getTime(1), 3999999);
}

TEST(ResultSetCursor, TypeErrors) {
    TableSP empty = Util::createTable({"a"}, {DT_LONG}, 0, 1);
    ResultSet e(empty);
    EXPECT_EQ(e.rowCount, 0);
    // Position 0 is already past the end of an empty table, so the range error comes even though
    // the column type fits.
    EXPECT_EQ(errorOf([&] { e.getLong(0); }), "Position is out of range.");

    TableSP t = Util::createTable({"s", "sym", "b", "l", "i", "d", "x", "dec", "arr"},
                                  {DT_STRING, DT_SYMBOL, DT_BOOL, DT_LONG, DT_INT, DT_DOUBLE, DT_INT, DT_DECIMAL128,
                                   static_cast<DATA_TYPE>(DT_DOUBLE + ARRAY_TYPE_BASE)},
                                  1, 1, {0, 0, 0, 0, 0, 0, 0, 4, 0});
    t->getColumn(0)->setString(0, "abc");
    t->getColumn(1)->setString(0, "600000");
    ResultSet rs(t);
    EXPECT_EQ(rs.getString(0), "abc");
    EXPECT_EQ(rs.getString(1), "600000");
    t->getColumn(7)->setString(0, "1.5");
    ResultSet rs2(t);
    EXPECT_EQ(static_cast<long long>(rs2.getDecimal128(7)), 15000);  // 1.5 at scale 4
    EXPECT_EQ(errorOf([&] { rs.getDecimal128(3); }), "the data for index 3 must be type of decimal128");
    EXPECT_EQ(rs.column(8).doubleReader, nullptr);  // array columns get no reader
    EXPECT_EQ(errorOf([&] { rs.getLong(5); }), "the data for index 5 must be type of long or int");
    EXPECT_EQ(errorOf([&] { rs.getDouble(3); }), "the data for index 3 must be type of double or float");

    TableSP bad = Util::createTable({"u"}, {DT_UUID}, 1, 1);
    EXPECT_NO_THROW(ResultSet{bad});  // UUID is stored as INT128
    TableSP blob = Util::createTable({"c"}, {DT_COMPLEX}, 1, 1);
    // The refusal is checked only if the host really made a COMPLEX column; otherwise this part is
    // passed over.
    if (!blob.isNull() && blob->getColumn(0)->getRawType() == DT_COMPLEX) {
        EXPECT_EQ(errorOf([&] { ResultSet r(blob); }), "ResultSet doesn't support data type COMPLEX");
    }
}

TEST(TimeColumns, NanosecondTimesReadFlooredToMillisecondsEverywhere) {
    struct Case {
        long long nanos;
        long long millis;
    };
    const Case cases[] = {
        {0, 0},
        {999999, 0},
        {1000000, 1},
        {1704189600123999999LL, 1704189600123LL},
        {-1, -1},  // before the epoch: floored, not truncated toward zero
        {-1000000, -1},
        {-1000001, -2},
        {NULL_LONG, NULL_LONG},
    };
    const INDEX n = sizeof(cases) / sizeof(cases[0]);
    VectorSP nanos = Util::createVector(DT_NANOTIMESTAMP, n);
    VectorSP stamps = Util::createVector(DT_TIMESTAMP, n);
    VectorSP datetimes = Util::createVector(DT_DATETIME, n);
    for (INDEX i = 0; i < n; ++i) {
        nanos->setLong(i, cases[i].nanos);
        stamps->setLong(i, cases[i].nanos);
        datetimes->setInt(i, static_cast<int>(i));
    }
    // The null marker must come through unchanged: divided like a time, it would turn into an
    // ordinary number.
    EXPECT_TRUE(nanos->isNull(n - 1));

    // Must have room for all n cases, now 8; more than 16 would need a larger buffer.
    long long buffer[16];
    const long long* block = MESUtil::timeReaderOf(nanos)(*nanos, 0, static_cast<int>(n), buffer);
    KRVVectorIter<long long> it;
    it.setVector(nanos, MESUtil::timeReaderOf(nanos));
    ResultSet rs(Util::createTable({"ns", "ts", "dt"}, {ConstantSP(nanos), ConstantSP(stamps), ConstantSP(datetimes)}));
    for (INDEX i = 0; i < n; ++i, rs.next()) {
        SCOPED_TRACE(cases[i].nanos);
        // The iterator starts before its first row and the ResultSet on it, so one steps at the
        // top of the body and the other in the loop header.
        it.next();
        EXPECT_EQ(block[i], cases[i].millis);
        EXPECT_EQ(it.value(), cases[i].millis);
        EXPECT_EQ(rs.getTime(0), cases[i].millis);
        // Other time types are read as they are.
        EXPECT_EQ(rs.getTime(1), cases[i].nanos);
        EXPECT_EQ(rs.getTime(2), i);
    }
    // The column itself is left as it was.
    EXPECT_EQ(nanos->getLong(1), 999999);
    const long long* raw = MESUtil::timeReaderOf(stamps)(*stamps, 0, static_cast<int>(n), buffer);
    EXPECT_EQ(raw[1], 999999);
}

TEST(VectorCursor, StepsAndFailsPastTheEnd) {
    // Three rows more than a block, so the last values come from a second load.
    const int rows = Util::BUF_SIZE + 3;
    KRVVectorIter<long long> it(longs(rows));
    long long last = -1;
    for (int i = 0; i < rows; ++i) {
        it.next();
        last = it.value();
    }
    EXPECT_EQ(last, 10LL * (rows - 1));
    EXPECT_EQ(errorOf([&] { it.next(); }), P + "KRVVectorIter out of range");

    KRVVectorIter<double> none;
    for (int i = 0; i < 3 * Util::BUF_SIZE; ++i) none.next();  // no vector: never loads, never fails
    // Setting a vector must start the rows afresh: had the earlier steps counted, the next one
    // would be out of range for a single row.
    none.setVector(Util::createVector(DT_DOUBLE, 1));
    none.next();
    EXPECT_EQ(none.value(), 0.0);
}

TEST(ArrayVectorCursor, RowsAcrossBlocksAndTheLevelBound) {
    // rows of 5 and 15 levels in one block pass a bound of 10 per row on average
    KRVArrayVectorIter<double> ok(10, "bidPrice", arrayRows({5, 15}));
    ok.next();
    EXPECT_EQ(ok.count(), 5);
    EXPECT_EQ(ok.values()[4], 4.0);
    ok.next();
    EXPECT_EQ(ok.count(), 15);
    EXPECT_EQ(ok.values()[0], 5.0);

    KRVArrayVectorIter<double> over(10, "bidPrice", arrayRows({15, 15}));
    // The block is checked as it is loaded, so the first step fails before any row can be read.
    EXPECT_EQ(errorOf([&] { over.next(); }), P + "bidPrice value size exceed limit size 10");

    // more rows than a block, with empty rows
    std::vector<int> counts;
    for (int i = 0; i < Util::BUF_SIZE + 5; ++i) counts.push_back(i % 3);
    KRVArrayVectorIter<double> it(2, "offerQty", arrayRows(counts));
    // Values are numbered through the whole vector, so a row's first value equals the sum of the
    // counts before it.
    double expectFirst = 0;
    for (int c : counts) {
        it.next();
        ASSERT_EQ(it.count(), c);
        if (c > 0) {
            ASSERT_EQ(it.values()[0], expectFirst);
        }
        expectFirst += c;
    }
    EXPECT_EQ(errorOf([&] { it.next(); }), P + "KRVArrayVectorIter out of range");
}

TEST(ResultSetCursor, ReadsByStorageCodeAndWidensAsStored) {
    // getLong reads LONG storage directly and every other storage through the
    // int reader, widened as it is; getDouble likewise for DOUBLE and FLOAT.
    TableSP t = Util::createTable({"l", "i", "ts", "d", "f", "nt"},
                                  {DT_LONG, DT_INT, DT_TIMESTAMP, DT_DOUBLE, DT_FLOAT, DT_NANOTIMESTAMP}, 2, 2);
    t->getColumn(0)->setLong(0, 7);
    t->getColumn(1)->setInt(0, -3);
    t->getColumn(2)->setLong(0, 1700000000000LL);
    t->getColumn(3)->setDouble(0, 2.5);
    t->getColumn(4)->setFloat(0, 1.5f);
    t->getColumn(5)->setLong(0, 12);
    for (int c = 0; c < 6; ++c) t->getColumn(c)->setNull(1);
    ResultSet rs(t);
    struct LongCase {
        int col;
        long long row0, row1;
    };
    // A null INT comes out as NULL_INT widened, not as NULL_LONG, so a caller testing only for
    // NULL_LONG would miss it. The NANOTIMESTAMP column gives its stored 12 here, without the
    // change to milliseconds that getTime makes.
    for (const LongCase& c : {LongCase{0, 7, NULL_LONG}, LongCase{1, -3, static_cast<long long>(NULL_INT)},
                              LongCase{5, 12, NULL_LONG}}) {
        // Setting the position directly allows steps back as well as forward; both rows lie in one
        // block.
        rs.position = 0;
        EXPECT_EQ(rs.getLong(c.col), c.row0) << c.col;
        rs.position = 1;
        EXPECT_EQ(rs.getLong(c.col), c.row1) << c.col;
    }
    rs.position = 1;
    EXPECT_EQ(rs.getDouble(3), NULL_DOUBLE);
    // A null FLOAT likewise keeps its own marker, widened to double, and does not become
    // NULL_DOUBLE.
    EXPECT_EQ(rs.getDouble(4), static_cast<double>(NULL_FLOAT));
    rs.position = 0;
    EXPECT_EQ(rs.getDouble(4), 1.5);
    // TIMESTAMP keeps its own storage code: its long reader is reached through the reader set.
    EXPECT_EQ(rs.storageType(2), DT_TIMESTAMP);
    EXPECT_EQ(errorOf([&] { rs.getLong(2); }), "the data for index 2 must be type of long or int");
    ASSERT_NE(rs.column(2).longReader, nullptr);
    EXPECT_EQ(rs.column(2).longReader->at(0), 1700000000000LL);
}

TEST(ArrayVectorCursor, WithoutAVectorTheRowStillMoves) {
    // With a null column the iterator still counts rows, from -1 to 2 after three steps, and
    // reports each as empty, so it can move in step with cursors over columns that exist.
    KRVArrayVectorIter<long long> none(5, "bidQty", ConstantSP());
    EXPECT_EQ(none.row(), -1);
    for (int i = 0; i < 3; ++i) none.next();
    EXPECT_EQ(none.row(), 2);
    EXPECT_EQ(none.count(), 0);
}
