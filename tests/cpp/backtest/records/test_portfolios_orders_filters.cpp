/*
 * Checks the portfolio tables, the open order tables and the helpers that pick rows out of
 * quotation tables. Column positions matter as much as values here, because the records are
 * written by column number and optional groups of columns shift what follows them. Portfolio
 * values go into one reusable day row, which is read live through getRealTimeResult or appended to
 * dailyTable at the end of a day. Open orders are written one row at a time with fill, optionally
 * the algorithm fields, and then nextRow on the stream. The filter tests build small tables whose
 * row column holds the original position, so the chosen rows can be identified.
 */
#include <gtest/gtest.h>

#include "../support/backtest_helpers.h"
#include "krv/util.h"
#include "orders/OpenOrderRows.h"
#include "records_helpers.h"
#include "results/TotalPortfolios.h"
#include "support/test_helpers.h"
#include "util/SymbolFilters.h"
#include "util/TableHelpers.h"

using namespace krv;
using namespace krv::BacktestPlugin;
using krvtest::errorOf;
using krvtest::ints;
using krvtest::strings;
using rectest::config;
using rectest::keysOf;
using rectest::member;

// ---- portfolios ---------------------------------------------------------------------------

TEST(PortfoliosData, ColumnsPerKindAndBenchmark) {
    // A stock portfolio has 13 columns of its own, and a benchmark adds two at the end of the
    // daily table alone. That gives 13 + 2 = 15, with the net value of the benchmark in column 14,
    // while colNames stays at 13.
    BacktestConfig stock = config(STOCK);
    stock.benchmark = "000300.XSHG";
    PortfoliosData withBenchmark(STOCK, stock);
    EXPECT_EQ(withBenchmark.colNames.size(), 13u);
    EXPECT_EQ(withBenchmark.dailyTable->columns(), 15);
    EXPECT_EQ(withBenchmark.dailyTable->getColumnName(14), "benchmarkNetValue");
    EXPECT_EQ(withBenchmark.totalEquityCol, 6);

    // The benchmark is still set in this copy, so the drop from 15 to 13 columns comes from the
    // account flag.
    BacktestConfig account = stock;
    account.isMultiAssetAccount = true;
    EXPECT_EQ(PortfoliosData(STOCK, account).dailyTable->columns(), 13) << "no benchmark in an account engine";

    BacktestConfig credit = config(SECURITIES_CREDIT);
    credit.benchmark = "x";
    EXPECT_EQ(PortfoliosData(SECURITIES_CREDIT, credit).colNames.size(), 21u);
    // The initial position appends one name after the 21 credit columns, so it takes index 21. The
    // benchmark pair follows it, and the daily table has 22 + 2 = 24 columns.
    credit.hasInitialPosition = true;
    PortfoliosData withBottom(SECURITIES_CREDIT, credit);
    EXPECT_EQ(withBottom.colNames[21], "bottomNetValue");
    EXPECT_EQ(withBottom.bottomNetValueCol, 21);
    EXPECT_EQ(withBottom.dailyTable->columns(), 24);

    // This kind builds no table at all, so dailyTable is a null handle that must be checked before
    // use.
    PortfoliosData crypto(CRYPTOCURRENCY, config(CRYPTOCURRENCY));
    EXPECT_TRUE(crypto.colNames.empty());
    EXPECT_TRUE(crypto.dailyTable.isNull());
    PortfoliosData multi(MULTI_ASSET, config(MULTI_ASSET));
    EXPECT_EQ(multi.accountTables.size(), 4u);
    EXPECT_EQ(multi.totalEquityCol, 8);
}

TEST(PortfoliosData, RealTimeAndDailyRows) {
    BacktestConfig c = config(FUTURES_ACCOUNT);
    c.benchmark = "b";
    PortfoliosData table(FUTURES_ACCOUNT, c);
    // The third argument sends the value to the live result as well as the day row, and the fourth
    // selects the dictionary form. This object was built in table form, so the fourth stays false.
    table.setInt(0, 19723, true, false);
    table.setDouble(6, 1e6, true, false);
    ConstantSP live = table.getRealTimeResult();
    ASSERT_TRUE(live->isTable());
    EXPECT_EQ(live->rows(), 1);
    EXPECT_EQ(live->columns(), 13);
    EXPECT_DOUBLE_EQ(static_cast<Table*>(live.get())->getColumn(6)->getDouble(0), 1e6);
    // The live table shares the day's row: appending to it is refused.
    std::vector<ConstantSP> extra = table.rowCols;
    EXPECT_NE(errorOf([&] { appendTableCols(TableSP(static_cast<Table*>(live.get())), extra); }), "<no error>");
    // Columns 13 and 14 lie past the 13 live ones, so they are written with the third argument
    // false and reach just the day row.
    table.setDouble(13, 4000, false, false);
    table.setDouble(14, 1.01, false, false);
    appendTableCols(table.dailyTable, table.dailyRowCols);
    // Appending copies the row and leaves the buffers filled, so the same day can be appended
    // again and row 1 repeats the date 19723.
    appendTableCols(table.dailyTable, table.dailyRowCols);
    EXPECT_EQ(table.dailyTable->rows(), 2);
    EXPECT_EQ(table.dailyTable->getColumn(0)->getInt(1), 19723);
    EXPECT_DOUBLE_EQ(table.dailyTable->getColumn(14)->getDouble(0), 1.01);

    PortfoliosData dict(STOCK, config(STOCK, true));
    dict.setDouble(6, 5.5, true, true);
    // The dictionary form hands out the shared object itself, not a snapshot. A result fetched
    // here therefore shows the 7.5 written further down.
    ConstantSP result = dict.getRealTimeResult();
    EXPECT_EQ(result.get(), dict.resultDict.get());
    EXPECT_EQ(keysOf(result).size(), 13u);
    EXPECT_DOUBLE_EQ(member(result, dict.colNames[6])->getDouble(), 5.5);
    // A value marked not writable in place is replaced before the write.
    ConstantSP held = dict.dictValues[6];
    held->setReadOnly(true);
    dict.setDouble(6, 7.5, true, true);
    EXPECT_DOUBLE_EQ(held->getDouble(), 5.5);
    EXPECT_DOUBLE_EQ(member(result, dict.colNames[6])->getDouble(), 7.5);

    EXPECT_EQ(errorOf([&] { table.setDouble(1, 1, true, true); }),
              "[PLUGIN::BACKTEST] setDouble: the portfolio result has no dictionary form.");
    // Column 13 is refused for a live write, but the next call reaches column 14 because it
    // targets the day row alone.
    EXPECT_EQ(errorOf([&] { table.setInt(13, 1, true, false); }), "[PLUGIN::BACKTEST] setInt: no portfolio column 13.");
    EXPECT_EQ(errorOf([&] { table.setDouble(14, 1, false, false); }), "<no error>") << "benchmark columns: day row only";
}

// ---- open orders ---------------------------------------------------------------------------

TEST(OpenOrderRecordData, ColumnsFollowTheSwitches) {
    // The counter is advanced by fill when the sequence column is switched on. The plain record
    // leaves it at 5, so the full record below starts at 5, writes 5 and 6, and ends at 7.
    long long seq = 5;
    OpenOrderRecordData plain(config(STOCK), false, false);
    plain.fill(1, "A", 1, 10, 9.5, 100, 11, 0, 0, "lbl", seq);
    plain.stream.nextRow();
    TableSP t = plain.stream.getTable();
    EXPECT_EQ(t->columns(), 11);
    EXPECT_EQ(t->getColumn(9)->getInt(0), -3);
    EXPECT_EQ(t->getColumn(10)->getString(0), "lbl");

    BacktestConfig all = config(BOND, false, false, true, true, true);
    all.outputOrderInfo = true;
    all.outputQueuePosition = 1;
    OpenOrderRecordData full(all, true, true);
    for (int i = 0; i < 2; ++i) {
        full.fill(1, "A", 1, 10, 9.5, 100, 11, 0, 0, "lbl", seq);
        full.fillAlgorighm(5, 77, 2, 999);
        full.stream.nextRow();
    }
    t = full.stream.getTable();
    // The sum follows the column order: 11 basic columns, yield and quoteParty at 11 and 12, one
    // at 13, five queue columns from 14 to 18, the sequence pair at 19 and 20, and four algorithm
    // columns from 21 to 24. Turning a group off moves the later indexes.
    ASSERT_EQ(t->columns(), 11 + 2 + 1 + 5 + 2 + 4);
    EXPECT_TRUE(t->getColumn(11)->isNull(0)) << "yield";
    EXPECT_EQ(t->getColumn(12)->getString(0), "") << "quoteParty";
    EXPECT_TRUE(t->getColumn(14)->isNull(0)) << "queue columns are null";
    EXPECT_TRUE(t->getColumn(18)->isNull(0));
    EXPECT_EQ(t->getColumn(19)->getLong(0), 5);
    EXPECT_EQ(t->getColumn(19)->getLong(1), 6);
    EXPECT_EQ(seq, 7);
    EXPECT_TRUE(t->getColumn(20)->isNull(0)) << "tradeSeqNum";
    EXPECT_EQ(t->getColumn(22)->getLong(1), 77);
    EXPECT_EQ(t->getColumn(24)->getLong(1), 999);

    OpenOrderRecordData bond(config(BOND), true, false);
    EXPECT_EQ(bond.schema.fields.size(), 12u) << "yield only";
}

TEST(OpenOrderRecordData, MatchingOpenOrderColumns) {
    auto plain = prepraeMatchingOpenOrders(false);
    EXPECT_EQ(plain.first.size(), 10u);
    EXPECT_EQ(plain.first[8], "updateTime");
    EXPECT_EQ(plain.first[9], "label");
    // The queue switch inserts five columns ahead of updateTime, which moves from index 8 to 13.
    // Names and their parallel second list must grow together, from 10 entries to 15.
    auto queue = prepraeMatchingOpenOrders(true);
    EXPECT_EQ(queue.first.size(), 15u);
    EXPECT_EQ(queue.first[13], "updateTime");
    EXPECT_EQ(queue.second.size(), 15u);
}

// ---- filters ---------------------------------------------------------------------------------

TEST(QuotationFilters, RowsOfOneSymbolAcrossBlocks) {
    // The matches sit at the start, at row 1024 and in the last row. A scan working in blocks has
    // to add the offset of the block, or the row values 1024 and 2099 would come out wrong.
    std::vector<std::string> symbols(2100, "X");
    symbols[3] = "A";
    symbols[1024] = "A";
    symbols[2099] = "A";
    std::vector<int> rows(2100);
    for (int i = 0; i < 2100; ++i) rows[i] = i;
    TableSP table = bttest::table({"symbol", "row"}, {strings(symbols), ints(rows)});
    TableSP a = getSubTableFilterBySymbol(table, table->getColumn(0), "A");
    ASSERT_EQ(a->rows(), 3);
    EXPECT_EQ(a->getColumn(1)->getInt(1), 1024);
    EXPECT_EQ(a->getColumn(1)->getInt(2), 2099);
    // An unknown symbol gives a table with no rows but the same columns, not a null handle.
    TableSP none = getSubTableFilterBySymbol(table, table->getColumn(0), "Z");
    EXPECT_EQ(none->rows(), 0);
    EXPECT_EQ(none->columns(), 2);
}

TEST(QuotationFilters, LastAndPreviousRowsInSymbolOrder) {
    TableSP table = bttest::table({"symbol", "row"}, {strings({"B", "A", "B"}), ints({0, 1, 2})});
    ConstantSP kept = new Int(42);
    TableSP previous;
    // Output is ordered by symbol, so A precedes B although B comes first in the input. B has rows
    // 0 and 2, giving last 2 and previous 0. A has a single row, so row 1 serves as both its last
    // and its previous row.
    TableSP last = filterTableWithIndicator(table, kept, false, previous);
    EXPECT_EQ(kept->getInt(), 42) << "left alone without keepIndex";
    ASSERT_EQ(last->rows(), 2);
    EXPECT_EQ(last->getColumn(1)->getInt(0), 1);
    EXPECT_EQ(last->getColumn(1)->getInt(1), 2);
    EXPECT_EQ(previous->getColumn(1)->getInt(0), 1);
    EXPECT_EQ(previous->getColumn(1)->getInt(1), 0);
    ConstantSP index;
    // With keepIndex set, the null handle is filled with one row index per symbol, two here.
    TableSP lastOnly = filterTable(table, index, true);
    EXPECT_EQ(index->size(), 2);
    EXPECT_EQ(lastOnly->getColumn(0)->getString(0), "A");
    TableSP empty = getEmptyQuotationSchema(table);
    EXPECT_EQ(empty->rows(), 0);
    EXPECT_EQ(empty->getColumnName(1), "row");
    EXPECT_EQ(empty->getColumnType(1), DT_INT);
}
