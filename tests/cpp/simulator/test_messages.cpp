// Conversion of inserted messages into tables and the per-message column checks.
#include <gtest/gtest.h>

#include "MESUtil.h"
#include "krv/array_vector.h"
#include "test_engine.h"

using namespace simtest;

namespace {

// A vector of type ANY can hold items of different types side by side, which is how an inserted
// message mixes scalars, vectors and nested tuples.
ConstantSP tuple(std::vector<ConstantSP> items) {
    VectorSP t = Util::createVector(DT_ANY, 0);
    for (auto& v : items) t->append(v);
    return t;
}

VectorSP doubles(std::vector<double> v) {
    VectorSP r = Util::createVector(DT_DOUBLE, 0);
    r->appendDouble(v.data(), static_cast<int>(v.size()));
    return r;
}

// The prefix of the conversion and null price errors below. The errors about column types come
// without it, so those tests compare the bare text.
const std::string P = "[PLUGIN::MatchingEngineSimulator]: ";

}  // namespace

TEST(MessageConversion, TupleItemsBecomeOneRowColumns) {
    // One item for each kind of conversion: two scalars, a vector wrapped in a tuple, a null
    // without a type, a vector of one value and a tuple with a non-numeric value.
    ConstantSP msg = tuple({str("600000"), ConstantSP(new Long(5)), tuple({ConstantSP(doubles({10.1, 10.2, 10.3}))}),
                            ConstantSP(new Void(true)), ConstantSP(doubles({7.5})), tuple({str("x")})});
    TableSP t = createTableWithDataExtra(msg, {"s", "n", "bid", "v", "d", "any"});
    ASSERT_EQ(t->rows(), 1);
    EXPECT_EQ(t->getColumnType(0), DT_STRING);
    EXPECT_EQ(t->getColumnType(1), DT_LONG);
    // The wrapping tuple stands for one row, so its vector of three becomes a single array cell
    // and not three rows. Array types are numbered as the element type plus ARRAY_TYPE_BASE.
    EXPECT_EQ(t->getColumnType(2), DT_DOUBLE + ARRAY_TYPE_BASE);
    ConstantSP cell = t->getColumn(2)->get(0);
    ASSERT_EQ(cell->size(), 3);
    EXPECT_DOUBLE_EQ(cell->getDouble(2), 10.3);
    // An untyped null has no type to pass on; its column becomes BOOL with a null cell.
    EXPECT_EQ(t->getColumnType(3), DT_BOOL);
    EXPECT_TRUE(t->getColumn(3)->isNull(0));
    // A bare vector of one value counts as a scalar for the row, in contrast to the wrapped vector
    // above.
    EXPECT_DOUBLE_EQ(t->getColumn(4)->getDouble(0), 7.5);
    EXPECT_EQ(t->getColumnType(5), DT_ANY);

    // a tuple of scalar levels makes one row of all of them
    TableSP levels = createTableWithDataExtra(
        tuple({tuple({ConstantSP(new Double(1.5)), ConstantSP(new Double(2.5)), ConstantSP(new Double(3.5))})}), {"p"});
    ASSERT_EQ(levels->rows(), 1);
    EXPECT_EQ(levels->getColumn(0)->get(0)->size(), 3);
    EXPECT_DOUBLE_EQ(levels->getColumn(0)->get(0)->getDouble(2), 3.5);

    // a table passes unchanged
    EXPECT_EQ(createTableWithDataExtra(t, {"whatever"}).get(), t.get());
}

TEST(MessageConversion, Refusals) {
    struct Case {
        ConstantSP msg;
        std::vector<std::string> names;
        std::string message;
    };
    // Each message is built to reach one check. The empty tuple, for instance, comes with an empty
    // list of names, so that the two sizes agree and the check for size 0 gives the error.
    const Case cases[] = {
        {doubleDict({}), {"a"}, "The inserted data must be a tuple or a table. "},
        {doubles({1}), {"a"}, "The inserted data must be a tuple or a table. "},
        {tuple({str("a")}), {"a", "b"}, "The size of tuple data is not equal to the size of dummy table. "},
        {tuple({}), {}, "The size of tuple data cannot be 0. "},
        {tuple({tuple({})}), {"a"}, "The size of an item in a tuple data cannot be 0. "},
        {tuple({doubles({1, 2})}), {"a"}, "The size of an item in a vector data must be 1. "},
        {tuple({doubleDict({})}), {"a"},
         "The item of data must be array vector, vector or tuple when the item of inserted data is not scalar."},
        // several non-numeric values give a column longer than the others
        {tuple({str("a"), tuple({str("x"), str("y")})}), {"a", "b"},
         "The items of tuple data must give columns of the same length: column b has 2 rows, column a has 1. "},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(errorOf([&] { createTableWithDataExtra(c.msg, c.names); }), P + c.message);
    }
}

TEST(MessageConversion, EngineChecksSnapshotBarAndOrderColumns) {
    EngineArgument arg;
    arg.config.dataType = 1;
    arg.quoteColumnNames = {"s", "t", "bp", "bq", "op", "oq", "tb", "to", "last"};
    SnapshotQuoteTableIndex& x = arg.snapshotQuoteIndex;
    // The numbers are positions in quoteColumnNames; the message items below have to follow the
    // same order.
    x.symbol = 0, x.timestamp = 1, x.bidPrice = 2, x.bidQty = 3, x.offerPrice = 4, x.offerQty = 5;
    x.totalBidQty = 6, x.totalOfferQty = 7, x.lastPrice = 8;
    std::vector<ConstantSP> none;
    EngineBuildContext ctx{nullptr, none, "u", Util::createTable({"a"}, {DT_INT}, 0, 1), arg,
                           ExtraType::MESExtraConfig()};
    ObjectPtr<TestEngine> engine(new TestEngine(ctx));

    // The parameter gives the type of item 5, which the map reads as offerQty. The bidQty levels
    // of item 3 are built from doubles whatever is passed.
    auto snapshot = [](DATA_TYPE bidQtyType) {
        return tuple({str("A"), Util::createConstant(DT_TIMESTAMP), tuple({ConstantSP(doubles({10.5, 10.4}))}),
                      tuple({ConstantSP(doubles({1, 2}))}), tuple({ConstantSP(doubles({10.6}))}),
                      Util::createConstant(bidQtyType), ConstantSP(new Long(1)), ConstantSP(new Long(2)),
                      ConstantSP(new Double(10.5))});
    };
    // bidQty arrives as DOUBLE[]: refused naming the column
    EXPECT_EQ(errorOf([&] { engine->getStockTableForSnapshot(snapshot(DT_LONG), engine->getArgument()); }),
              "The column bq of the table must be INTEGRAL or an array vector of INTEGRAL, not DOUBLE[].");
    // mode 2 also checks the trade columns, which this map lacks
    engine->getArgument().config.matchingMode = 2;
    EXPECT_NE(errorOf([&] { engine->getStockTableForSnapshot(snapshot(DT_LONG), engine->getArgument()); }), "<no error>");
}

TEST(MessageConversion, BarRowsWithNullPricesAreRefusedWhole) {
    EngineArgument arg;
    arg.config.dataType = 4;
    getQuoteTableIndex(4, barQuoteTable(), barQuoteMap(), arg);
    std::vector<ConstantSP> none;
    EngineBuildContext ctx{nullptr, none, "u", Util::createTable({"a"}, {DT_INT}, 0, 1), arg,
                           ExtraType::MESExtraConfig()};
    ObjectPtr<TestEngine> engine(new TestEngine(ctx));

    TableSP bars = barQuoteTable();
    // Appends one bar row. NULL_DOUBLE as close stands for a null cell, and the last two columns
    // are null in each row.
    auto addRow = [&](const std::string& sym, double close) {
        std::vector<ConstantSP> cols;
        for (ConstantSP v : {str(sym), ConstantSP(Util::createConstant(DT_TIMESTAMP)), ConstantSP(new Double(1)),
                             ConstantSP(new Double(1)), ConstantSP(new Double(1)),
                             close == NULL_DOUBLE ? Util::createNullConstant(DT_DOUBLE) : ConstantSP(new Double(close)),
                             ConstantSP(new Long(5)), Util::createNullConstant(DT_DOUBLE),
                             Util::createNullConstant(DT_DOUBLE)}) {
            // The append takes columns, not scalars, so each value is wrapped in a vector of its
            // own type that starts empty with room for one.
            VectorSP c = Util::createVector(v->getType(), 0, 1);
            c->append(v);
            cols.push_back(c);
        }
        INDEX n;
        std::string err;
        ASSERT_TRUE(bars->append(cols, n, err)) << err;
    };
    // A valid row goes first: if rows were applied one by one, A would already be known to the
    // engine when B is refused.
    addRow("A", 1.0);
    addRow("B", NULL_DOUBLE);
    // Rows are counted from 0, so B is in row 1. Row 0 also has nulls in its last two columns and
    // is not the one named, so those columns may be null.
    EXPECT_EQ(errorOf([&] { engine->handleQuote(bars); }),
              P + "The quote of B in row 1 has a null close; the quote table is refused.");
    EXPECT_TRUE(engine->symbols.empty());  // row 0 was not applied either
}

namespace {

// One array-vector column with the given rows.
ConstantSP arrayColumn(DATA_TYPE type, const std::vector<std::vector<double>>& rows) {
    // The index holds the running end of each row in the flat values. Rows {10.5, null} and {10.4}
    // give the index 2, 3 and three values, so the second row spans position 2 alone.
    VectorSP index = Util::createVector(DT_INT, 0);
    VectorSP values = Util::createVector(type, 0);
    int end = 0;
    for (const auto& row : rows) {
        for (double v : row) {
            // NULL_DOUBLE serves as the null mark for all types; it must be caught before the cast
            // to long long, which would turn it into an ordinary number.
            if (v == NULL_DOUBLE) {
                values->append(Util::createNullConstant(type));
            } else if (type == DT_DOUBLE) {
                values->appendDouble(&v, 1);
            } else {
                long long l = static_cast<long long>(v);
                values->appendLong(&l, 1);
            }
        }
        // The end moves by the row's size, nulls included, as a null cell takes a place in the
        // values too.
        end += static_cast<int>(row.size());
        index->appendInt(&end, 1);
    }
    return new FastArrayVector(index, values);
}

// The plain counterpart of arrayColumn, with one cell per row. Types other than DOUBLE, such as
// the timestamps, go in as long long.
ConstantSP column(DATA_TYPE type, const std::vector<double>& cells) {
    VectorSP v = Util::createVector(type, 0);
    for (double c : cells) {
        if (c == NULL_DOUBLE)
            v->append(Util::createNullConstant(type));
        else if (type == DT_DOUBLE)
            v->appendDouble(&c, 1);
        else {
            long long l = static_cast<long long>(c);
            v->appendLong(&l, 1);
        }
    }
    return v;
}

}  // namespace

TEST(MessageConversion, SnapshotRowsWithNullRequiredPricesAreRefused) {
    EngineArgument arg;
    arg.config.dataType = 1;
    arg.quoteColumnNames = {"s", "t", "bp", "bq", "op", "oq", "tb", "to", "last", "tp", "tq"};
    SnapshotQuoteTableIndex& x = arg.snapshotQuoteIndex;
    x.symbol = 0, x.timestamp = 1, x.bidPrice = 2, x.bidQty = 3, x.offerPrice = 4, x.offerQty = 5;
    x.totalBidQty = 6, x.totalOfferQty = 7, x.lastPrice = 8, x.tradePrice = 9, x.tradeQty = 10;
    std::vector<ConstantSP> none;
    EngineBuildContext ctx{nullptr, none, "u", Util::createTable({"a"}, {DT_INT}, 0, 1), arg,
                           ExtraType::MESExtraConfig()};
    ObjectPtr<TestEngine> engine(new TestEngine(ctx));
    // A reference into the engine's own argument, so that the mode changes below take effect in
    // the calls that follow.
    Config& config = engine->getArgument().config;

    VectorSP symbols = Util::createVector(DT_STRING, 0);
    symbols->append(str("A"));
    symbols->append(str("B"));
    // Both parameters concern B, in row 1: lastB is its last price and tradeB its second trade
    // price. Row A stays valid, so an error has to name row 1.
    auto table = [&](double lastB, double tradeB) {
        std::vector<ConstantSP> cols{symbols,
                                     column(DT_TIMESTAMP, {1, 2}),
                                     // a null level price ends its side: not refused
                                     arrayColumn(DT_DOUBLE, {{10.5, NULL_DOUBLE}, {10.4}}),
                                     arrayColumn(DT_LONG, {{1, 2}, {1}}),
                                     arrayColumn(DT_DOUBLE, {{10.6}, {10.7}}),
                                     arrayColumn(DT_LONG, {{1}, {1}}),
                                     column(DT_LONG, {1, 1}),
                                     column(DT_LONG, {1, 1}),
                                     column(DT_DOUBLE, {10.5, lastB}),
                                     arrayColumn(DT_DOUBLE, {{10.5}, {10.4, tradeB}}),
                                     arrayColumn(DT_LONG, {{1}, {1, 2}})};
        return Util::createTable(arg.quoteColumnNames, cols);
    };
    const std::string refused = "; the quote table is refused.";
    // Outside mode 2 a null trade price does no harm, and neither does the null bid level of row
    // A.
    EXPECT_EQ(engine->getStockTableForSnapshot(table(10.4, NULL_DOUBLE), engine->getArgument())->rows(), 2);
    EXPECT_EQ(errorOf([&] { engine->getStockTableForSnapshot(table(NULL_DOUBLE, 10.0), engine->getArgument()); }),
              P + "The quote of B in row 1 has a null last" + refused);
    // the trade prices of matching mode 2 are required prices too
    config.matchingMode = 2;
    // The same table as in the first call, now refused: the change of mode is the sole difference.
    EXPECT_EQ(errorOf([&] { engine->getStockTableForSnapshot(table(10.4, NULL_DOUBLE), engine->getArgument()); }),
              P + "The quote of B in row 1 has a null tp" + refused);

    // matching mode 4 checks its two price and quantity pairs
    config.matchingMode = 4;
    SnapshotQuoteTableIndex& ex = engine->getArgument().snapshotQuoteIndex;
    // Pairs tp with tq and last with tb. The quantity columns tq and tb are both LONG, so the type
    // check passes.
    ex.mode4Price1 = 9, ex.mode4Qty1 = 10, ex.mode4Price2 = 8, ex.mode4Qty2 = 6;
    EXPECT_EQ(engine->getStockTableForSnapshot(table(10.4, 10.0), engine->getArgument())->rows(), 2);
    // Points the second quantity at last, a DOUBLE column. The table itself is unchanged, so the
    // error comes from the new mapping.
    ex.mode4Qty2 = 8;
    EXPECT_EQ(errorOf([&] { engine->getStockTableForSnapshot(table(10.4, 10.0), engine->getArgument()); }),
              "The column last of the table must be INTEGRAL, not DOUBLE.");
}
