// Order-detail rows written during a run: each reader sees every row written
// so far, a table held from before the run has the run's rows once it ends,
// rows keep their order past a batch, and a table the user changed takes the
// rows through the general append.
#include "backtest/stock/stock_fixture.h"
#include "results/TradeDetailRows.h"

namespace sttest {
namespace {

// Follows order-detail rows from the moment a callback submits an order to the table a user reads.
// Rows wait in a batch during a run and are moved into the table when a reader asks or when the
// run ends, also if it ends with an error. The engine tests submit from inside a bar callback and
// compare tables taken before, during and after the run. The last test drives the row buffer
// TradeDetailRows by itself, through begin, the put calls, commit and flushInto.
class StockTradeDetails : public StockTest {
protected:
    // In matching mode 3 an accepted order fills within the submit call, so its row exists as soon
    // as submit returns.
    DictionarySP immediate() {
        DictionarySP cfg = config(4, 1e9);
        set(cfg, "matchingMode", new Int(3));
        return cfg;
    }
    TableSP details(const ConstantSP& handle) { return callTable(getTradeDetails, {handle}); }
};

TEST_F(StockTradeDetails, ReadersSeeEveryRowWrittenSoFar) {
    ConstantSP handle;
    std::vector<INDEX> seenInside;
    handle = create("seen", immediate(), [&](std::vector<ConstantSP>&) {
        // The callback can run more than once, and only its first call may submit; otherwise the
        // row counts below would grow.
        if (!seenInside.empty()) return;
        submit(handle, {{"A", 1, 100, 10}}, at(JAN02, 15, 0));
        seenInside.push_back(details(handle)->rows());
        submit(handle, {{"B", 1, 100, 11}}, at(JAN02, 15, 0));  // at the limit up: a reject row
        seenInside.push_back(details(handle)->rows());
    });
    // Taken while still empty and kept, to show that later rows are added to this same table and
    // not to a new one.
    TableSP held = details(handle);
    ASSERT_EQ(held->rows(), 0);
    append(handle, bars({{"A", at(JAN02, 15, 0), 10, 11, 9}, {"B", at(JAN02, 15, 0), 10, 11, 9}}));
    // The bars of the next day end the first day, which is what runs the callback.
    append(handle, bars({{"A", at(JAN02 + 1, 15, 0), 10, 11, 9}, {"B", at(JAN02 + 1, 15, 0), 10, 11, 9}}));
    ASSERT_EQ(seenInside.size(), 2u);
    EXPECT_EQ(seenInside[0], 1) << "a reader inside the run sees the row just written";
    EXPECT_EQ(seenInside[1], 2);
    EXPECT_EQ(held->rows(), 2) << "the table taken before the run has its rows once the run returns";
    EXPECT_EQ(held->getColumn("orderStatus")->getInt(0), 1);
    EXPECT_EQ(held->getColumn("tradeQty")->getLong(0), 100);
    EXPECT_DOUBLE_EQ(held->getColumn("tradePrice")->getDouble(0), 10);
    EXPECT_EQ(held->getColumn("symbol")->getString(1), "B");
    EXPECT_EQ(held->getColumn("orderStatus")->getInt(1), -1);
    // A refused order still gets a row, with status -1, a traded quantity of 0 and the reason in
    // orderInfo.
    EXPECT_EQ(held->getColumn("tradeQty")->getLong(1), 0);
    EXPECT_EQ(held->getColumn("orderInfo")->getString(1),
              "[PLUGIN::BACKTEST] The order price is greater than or equal to the limit up price.");

    // Outside a run a submission's row is in the table when the call returns.
    submit(handle, {{"A", 3, 100, 10}}, at(JAN02 + 1, 15, 0));
    EXPECT_EQ(held->rows(), 3);
    EXPECT_EQ(held->getColumn("direction")->getInt(2), 3);
}

TEST_F(StockTradeDetails, ImmediateFillsOfAHeldSymbolCheckTheDaysOwnLimits) {
    // Day 1 limits 11/9, day 2 limits 12/8: each day-2 order is accepted or
    // refused by day 2's limits only.
    ConstantSP handle;
    int day = 0;
    handle = create("limits", immediate(), [&](std::vector<ConstantSP>&) {
        // The callback runs once for each finished day, so this counts days.
        ++day;
        if (day == 1) submit(handle, {{"A", 1, 300, 10}}, at(JAN02, 15, 0));
        if (day != 2) return;
        // The buy at 11.5 passes under 12 although it is above day 1's limit of 11, and the sell
        // at 8.5 passes over 8 although it is below day 1's 9. The orders at exactly 12 and 8 are
        // refused, since a price equal to the limit counts as reaching it. The 300 bought on day 1
        // cover the sells.
        submit(handle, {{"A", 1, 100, 11.5}, {"A", 1, 100, 12}, {"A", 3, 100, 8}, {"A", 3, 100, 8.5}},
               at(JAN02 + 1, 15, 0));
    });
    append(handle, bars({{"A", at(JAN02, 15, 0), 10, 11, 9}}));
    append(handle, bars({{"A", at(JAN02 + 1, 15, 0), 10, 12, 8}}));
    // This bar only ends day 2. Without it the second callback would not run and the table would
    // hold one row.
    append(handle, bars({{"A", at(JAN02 + 2, 15, 0), 10, 12, 8}}));
    TableSP table = details(handle);
    ASSERT_EQ(table->rows(), 5);
    // Row 0 is the buy of day 1; the other four follow the order of the day-2 submission.
    const struct {
        int status;
        const char* info;
    } expected[] = {
        {1, ""},
        {1, ""},
        {-1, "[PLUGIN::BACKTEST] The order price is greater than or equal to the limit up price."},
        {-1, "[PLUGIN::BACKTEST] The order price is less than or equal to the limit down price."},
        {1, ""},
    };
    for (INDEX r = 0; r < 5; ++r) {
        EXPECT_EQ(table->getColumn("orderStatus")->getInt(r), expected[r].status) << r;
        EXPECT_EQ(table->getColumn("orderInfo")->getString(r), expected[r].info) << r;
    }
}

TEST_F(StockTradeDetails, ManyRowsKeepTheirOrderAcrossBatches) {
    ConstantSP handle;
    const int orders = 5000;  // more than one batch of waiting rows
    bool submitted = false;
    handle = create("many", immediate(), [&](std::vector<ConstantSP>&) {
        if (submitted) return;
        submitted = true;
        std::vector<Order> rows;
        // The quantity 100 + k is different in every row and the symbols alternate, so a lost,
        // repeated or regrouped row shows up at its index.
        for (int k = 0; k < orders; ++k) rows.push_back({k % 2 ? "B" : "A", 1, 100 + k, 10});
        submit(handle, rows, at(JAN02, 15, 0));
    });
    append(handle, bars({{"A", at(JAN02, 15, 0), 10}, {"B", at(JAN02, 15, 0), 10}}));
    append(handle, bars({{"A", at(JAN02 + 1, 15, 0), 10}, {"B", at(JAN02 + 1, 15, 0), 10}}));
    TableSP table = details(handle);
    ASSERT_EQ(table->rows(), orders);
    ConstantSP ids = table->getColumn("orderId");
    ConstantSP qtys = table->getColumn("orderQty");
    ConstantSP symbols = table->getColumn("symbol");
    for (int k = 0; k < orders; ++k) {
        // Order ids start at 1 in a new engine, so row k must carry id k + 1.
        ASSERT_EQ(ids->getLong(k), k + 1) << k;
        ASSERT_EQ(qtys->getLong(k), 100 + k) << k;
        ASSERT_EQ(symbols->getString(k), k % 2 ? "B" : "A") << k;
    }
}

TEST_F(StockTradeDetails, ATableTheUserLockedTakesTheRowsThroughTheGeneralAppend) {
    ConstantSP handle;
    bool submitted = false;
    handle = create("locked", immediate(), [&](std::vector<ConstantSP>&) {
        if (!submitted) submit(handle, {{"A", 1, 100, 10}}, at(JAN02, 15, 0));
        submitted = true;
    });
    TableSP held = details(handle);
    // Locking changes the table the engine writes to, so the rows can no longer take the direct
    // path. The checks below expect the same contents as without the lock.
    static_cast<BasicTable&>(*held).enableLock();
    append(handle, bars({{"A", at(JAN02, 15, 0), 10}}));
    append(handle, bars({{"A", at(JAN02 + 1, 15, 0), 10}}));
    ASSERT_EQ(held->rows(), 1);
    EXPECT_EQ(held->getColumn("orderId")->getLong(0), 1);
    EXPECT_EQ(held->getColumn("label")->getString(0), "");
    EXPECT_EQ(held->getColumn("tradeTime")->getLong(0), at(JAN02, 15, 0));
}

TEST_F(StockTradeDetails, ARunThatFailsKeepsTheRowsWrittenBeforeItsError) {
    ConstantSP handle;
    handle = create("failing", immediate(), [&](std::vector<ConstantSP>&) {
        submit(handle, {{"A", 1, 100, 10}}, at(JAN02, 15, 0));
        // Thrown after the order has filled, so a row is already waiting when the run breaks off.
        throw RuntimeException("strategy failed");
    });
    TableSP held = details(handle);
    // The first bar leaves its day unfinished and does not run the callback. The exception comes
    // out of the second append, the one wrapped in errorOf.
    append(handle, bars({{"A", at(JAN02, 15, 0), 10}}));
    EXPECT_EQ(krvtest::errorOf([&] { append(handle, bars({{"A", at(JAN02 + 1, 15, 0), 10}})); }), "strategy failed");
    ASSERT_EQ(held->rows(), 1) << "the failed run's row reached the table held from before";
    EXPECT_EQ(held->getColumn("orderStatus")->getInt(0), 1);
}

TEST(TradeDetailRows, RefusedRowsLeaveNothingAndNullsStayNulls) {
    TradeDetailRows rows;
    // The layout fixes the number and the types of the cells, and commit accepts a row only if
    // both match.
    rows.setLayout({DT_LONG, DT_STRING, DT_DOUBLE, DT_INT, DT_TIMESTAMP});
    auto row = [&](long long id, const char* text, double price, int status, long long time) {
        rows.begin();
        rows.putLong(id);
        rows.putString(text);
        rows.putDouble(price);
        rows.putInt(status);
        // Given without a type, the number is accepted for the TIMESTAMP column; a later row shows
        // that naming DT_LONG makes it a mismatch.
        rows.putLong(time);
        return rows.commit();
    };
    EXPECT_TRUE(row(1, "a", 1.5, 1, 100));
    rows.begin();
    rows.putLong(2);
    rows.putLong(3);  // a number for the text column
    EXPECT_FALSE(rows.commit());
    rows.begin();
    rows.putLong(2);
    rows.putString("short row");
    EXPECT_FALSE(rows.commit()) << "a row narrower than the layout";
    rows.begin();
    rows.putLong(2, DT_LONG);
    rows.putString("b");
    rows.putDouble(2);
    rows.putInt(0);
    rows.putLong(5, DT_LONG);  // a LONG for the TIMESTAMP column
    EXPECT_FALSE(rows.commit());
    rows.begin();
    // A null fits a column of any type, while the Timestamp cell below has to match its column.
    rows.putNull();
    rows.putNull();
    rows.putNull();
    rows.putNull();
    rows.putCell(new Timestamp(200));
    EXPECT_TRUE(rows.commit());
    rows.begin();
    rows.putCell(new Long(4));
    rows.putCell(krvtest::strings({"d"}));
    // There is no widening between number types: an INT is refused for a DOUBLE column.
    rows.putCell(new Int(3));  // an INT for the DOUBLE column
    EXPECT_FALSE(rows.commit());
    // Six rows were begun and four refused, which leaves the first row and the row of nulls.
    EXPECT_EQ(rows.rows(), 2u);

    TableSP table = Util::createTable({"id", "text", "price", "status", "time"},
                                      {DT_LONG, DT_STRING, DT_DOUBLE, DT_INT, DT_TIMESTAMP}, 0, 0);
    // Moves the waiting rows to the end of the table and empties the buffer, which can then be
    // filled again under the same layout.
    rows.flushInto(table);
    EXPECT_TRUE(rows.empty());
    ASSERT_EQ(table->rows(), 2);
    EXPECT_EQ(table->getColumn(0)->getLong(0), 1);
    EXPECT_EQ(table->getColumn(1)->getString(0), "a");
    EXPECT_EQ(table->getColumn(4)->getLong(0), 100);
    // The null row comes directly after the first one. A cell left over from a refused row, such
    // as the id 2, would appear here.
    for (int c = 0; c < 4; ++c) EXPECT_TRUE(table->getColumn(c)->isNull(1)) << c;
    EXPECT_EQ(table->getColumn(4)->getLong(1), 200);

    // A column the user made another type takes the general append's conversion.
    ASSERT_TRUE(row(7, "g", 2.5, 1, 300));
    // The buffer still holds status as INT while the table column is now LONG. The flush converts
    // the value 1 and leaves the column in the type the user chose.
    static_cast<BasicTable&>(*table).setColumn(3, "status", krvtest::longs({1, NULL_LONG}));
    rows.flushInto(table);
    ASSERT_EQ(table->rows(), 3);
    EXPECT_EQ(table->getColumn(3)->getType(), DT_LONG);
    EXPECT_EQ(table->getColumn(3)->getLong(2), 1);
    EXPECT_EQ(table->getColumn(1)->getString(2), "g");
}

}  // namespace
}  // namespace sttest
