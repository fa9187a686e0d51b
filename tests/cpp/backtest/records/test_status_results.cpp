/*
 * Checks the objects that turn engine state into query results: the status table, single and
 * multi-row position results and the intraday statistics. A position row is either written into
 * one reused object or appended to column vectors that getMultiRes turns into a table, and rows
 * without holdings are dropped on the way. Rows can also be staged and flushed in bulk, in the
 * order beginRows, stageRow, flushRows, and must then equal rows appended singly. The account
 * column, the date column and the bond layout change the shape, so each is covered.
 */
#include <gtest/gtest.h>

#include "krv/kalvero_lib.h"
#include "krv/session.h"
#include "krv/util.h"
#include "records_helpers.h"
#include "results/StatusResults.h"
#include "support/test_helpers.h"
#include "util/Schema.h"

using namespace krv;
using namespace krv::BacktestPlugin;
using rectest::config;
using rectest::keysOf;
using rectest::member;

TEST(BacktestStatusData, OkEndAndFatal) {
    SmartPointer<Session> session = KalveroLib::createSession();
    BacktestStatusData status(session->getHeap(), "engine1");
    TableSP table = status.getStatusTable();
    EXPECT_EQ(table->rows(), 1);
    EXPECT_EQ(table->getColumnName(0), "name");
    EXPECT_EQ(table->getColumn(0)->getString(0), "engine1");
    EXPECT_EQ(table->getColumn(2)->getString(0), "OK");
    EXPECT_EQ(table->getColumn(3)->getString(0), "");
    EXPECT_EQ(table->getColumn(4)->getLong(0), 0);
    EXPECT_EQ(table->getColumnType(5), DT_TIMESTAMP);
    EXPECT_FALSE(table->getColumn(5)->isNull(0)) << "a new engine shows the epoch, not null";
    EXPECT_FALSE(status.isEnded);

    // The order matters here: the message is set while the status is fatal and the end comes last.
    // The end replaces the status text but must not clear the message.
    status.updateStatus(STATUS_FATAL);
    status.updateLastErrMsg("boom");
    status.updateStatus(STATUS_END);
    // Written straight into the public fields; the next getStatusTable call has to pick the values
    // up.
    status.numIndicators = 3;
    status.snapshotTimestamp = 1234;
    table = status.getStatusTable();
    EXPECT_EQ(table->getColumn(2)->getString(0), "END");
    EXPECT_EQ(table->getColumn(3)->getString(0), "boom") << "a later end keeps the message";
    EXPECT_EQ(table->getColumn(4)->getLong(0), 3);
    EXPECT_EQ(table->getColumn(5)->getLong(0), 1234);
    EXPECT_TRUE(status.isEnded);
    EXPECT_STREQ(statusText(7), "END");
}

TEST(PositionResult, SingleResultsReuseOneObject) {
    for (bool isDict : {true, false}) {
        PositionResult result(config(STOCK, isDict));
        std::string a = "A", b = "B";
        // Both calls return the same object, so after the second one the first handle shows B as
        // well. A caller that wants to keep a result has to read or copy it before asking again.
        ConstantSP first = result.getSingleRes(PosResData(isDict, a, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), false);
        ConstantSP second = result.getSingleRes(PosResData(isDict, b, 1, 2, 3, 4.5, 5, 6.5, 7, 8.5, 9, 10.5), false);
        EXPECT_EQ(first.get(), second.get());
        if (isDict) {
            EXPECT_EQ(member(first, "symbol")->getString(), "B");
            EXPECT_DOUBLE_EQ(member(first, "todaySellValue")->getDouble(), 10.5);
            // The symbol and ten figures make eleven entries, the same width as the plain table
            // form.
            EXPECT_EQ(keysOf(first).size(), 11u);
        } else {
            TableSP t(static_cast<Table*>(first.get()));
            EXPECT_EQ(t->rows(), 1);
            EXPECT_EQ(t->getColumn(0)->getString(0), "B");
            EXPECT_EQ(t->getColumn(5)->getLong(0), 5);
        }
        ConstantSP empty = result.getEmptyRes(isDict);
        // The empty result follows the requested form, so its emptiness is measured by entries for
        // a dictionary and by rows for a table.
        EXPECT_EQ(empty->isDictionary() ? empty->size() : empty->rows(), 0);
    }
}

TEST(PositionResult, MultiResultsSkipEmptyRowsAndMarkTheAccount) {
    BacktestConfig c = config(FUTURES_ACCOUNT);
    c.isMultiAssetAccount = true;
    PositionResult result(c);
    std::string a = "A", b = "B";
    std::vector<ConstantSP> cols = result.createMultiRes(2, false);
    // All figures are zero, so this row is skipped. The trade date of -1 means the rows carry no
    // date column.
    result.appendToMultiRes(cols, PosResData(false, a, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), false, -1);
    result.appendToMultiRes(cols, PosResData(false, b, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0), false, -1);
    TableSP t = result.getMultiRes(cols);
    EXPECT_EQ(t.get(), result.multiTable.get());
    ASSERT_EQ(t->rows(), 1);
    // The eleven plain columns take indexes 0 to 10, so the account column is appended after them.
    EXPECT_EQ(t->getColumnName(11), "assetType");
    EXPECT_EQ(t->getColumn(11)->getString(0), "futures");
    // daily rows: a date column, no account column
    std::vector<ConstantSP> daily;
    for (INDEX i = 0; i < result.dailyPositionTable->columns(); ++i)
        daily.push_back(Util::createVector(result.dailyPositionTable->getColumnType(i), 0));
    result.appendToMultiRes(daily, PosResData(false, b, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0), false, 19723);
    // The date sits at index 1 and pushes the figures one place to the right: the holding of 1,
    // the fifth figure, lands at index 6 instead of 5.
    EXPECT_EQ(daily[1]->getInt(0), 19723);
    EXPECT_EQ(daily[6]->getLong(0), 1);
    // Eleven plain columns plus the date; the multi-asset setting adds no account column to daily
    // rows.
    EXPECT_EQ(result.dailyPositionTable->columns(), 12);

    PositionResult bond(config(BOND));
    std::vector<ConstantSP> bondCols = bond.createMultiRes(1, true);
    // For bonds the first two figures decide whether the row is kept. Both are 0 here, so the row
    // is dropped even though the later figures are not zero.
    bond.appendToMultiRes(bondCols, PosResData(false, a, 0, 0, 1.0, 5, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13), true,
                          -1);
    EXPECT_EQ(bond.getMultiRes(bondCols)->rows(), 0) << "no holdings before or now";
    ConstantSP single = bond.getSingleRes(
        PosResData(false, a, 0, 4, 1.0, 5, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13), true);
    // A bond row has sixteen figures after the symbol, so index 16 is the last one.
    EXPECT_DOUBLE_EQ(static_cast<Table*>(single.get())->getColumn(16)->getDouble(0), 13);

    PositionResult credit(config(SECURITIES_CREDIT));
    EXPECT_EQ(credit.dailyPositionTable->columns(), static_cast<INDEX>(marginDailyPositionCols().size()));
    // A credit account does not support the single result in this form, and the error must name
    // the method that refused.
    EXPECT_NE(krvtest::errorOf([&] { credit.getSingleRes(PosResData(true, a, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), false); })
                  .find("getSingleRes"),
              std::string::npos);
}

// Rows staged and flushed in bulk come out as the same rows appended one at a
// time, in every form (plain, multi-asset, daily with a date, bond); a pass
// that stopped half-way leaves nothing behind once the next one begins.
TEST(PositionResult, StagedRowsMatchRowAtATimeRows) {
    struct Case {
        const char* name;
        Strategy strategy;
        bool multiAsset;
        bool isBond;
        int tradeDate;
    };
    const Case cases[] = {{"plain", FUTURES_ACCOUNT, false, false, -1},
                          {"multi-asset", OPTION_ACCOUNT, true, false, -1},
                          {"daily", FUTURES_ACCOUNT, false, false, 19723},
                          {"bond", BOND, false, true, -1}};
    std::string a = "A", b = "BBBBBBBBBBBBBBBBBBBBBBBB", c = "C";
    // Builds three rows of which the middle one must be skipped, so both ways of writing have to
    // close the gap and end with A and C. The kept row for C has a zero in its first figure and a
    // holding in the second, which shows one holding is enough.
    auto rowsOf = [&](bool isBond) {
        std::vector<PosResData> rows;
        if (isBond) {
            rows.emplace_back(false, a, 1, 2, 1.5, 3, 4.5, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
            rows.emplace_back(false, b, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);  // skipped
            rows.emplace_back(false, c, 0, 7, 2.25, 1, 0.5, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12);
        } else {
            rows.emplace_back(false, a, 1, 2, 3, 4.5, 5, 6.5, 7, 8.5, 9, 10.5);
            rows.emplace_back(false, b, 0, 0, 0, 0, 0, 0, 3, 1.5, 0, 0);  // skipped: traded, holds nothing
            rows.emplace_back(false, c, 0, 9, 0, 0, 0, 0, 0, 0, 2, 0.25);
        }
        return rows;
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        BacktestConfig conf = config(k.strategy);
        conf.isMultiAssetAccount = k.multiAsset;
        PositionResult result(conf);
        // Dated rows take their column types from the daily table, since createMultiRes is given
        // no date and builds the undated layout.
        auto emptyCols = [&] {
            if (k.tradeDate < 0) return result.createMultiRes(4, k.isBond);
            std::vector<ConstantSP> daily;
            for (INDEX i = 0; i < result.dailyPositionTable->columns(); ++i)
                daily.push_back(Util::createVector(result.dailyPositionTable->getColumnType(i), 0));
            return daily;
        };
        std::vector<ConstantSP> one = emptyCols(), bulk = emptyCols();
        const std::vector<PosResData> rows = rowsOf(k.isBond);
        for (const PosResData& row : rows) result.appendToMultiRes(one, row, k.isBond, k.tradeDate);
        // A pass that failed after staging a row, then the real pass.
        result.beginRows();
        // Leaves one row staged without a flush. If beginRows did not discard it, the bulk result
        // would have three rows, with A twice.
        result.stageRow(rows[0], k.isBond);
        result.beginRows();
        for (const PosResData& row : rows) result.stageRow(row, k.isBond);
        result.flushRows(bulk, k.isBond, k.tradeDate);
        // These have to be hard assertions, because the loops below index both sets of columns and
        // two rows in each.
        ASSERT_EQ(one.size(), bulk.size());
        ASSERT_EQ(bulk[0]->size(), 2);
        for (size_t col = 0; col < one.size(); ++col)
            for (INDEX r = 0; r < 2; ++r)
                EXPECT_EQ(bulk[col]->getString(r), one[col]->getString(r)) << "column " << col << " row " << r;
        // The staging storage is empty after a flush: a second flush adds nothing.
        result.flushRows(bulk, k.isBond, k.tradeDate);
        EXPECT_EQ(bulk[0]->size(), 2);
    }
}

TEST(IntradayPosStat, AveragesAndAccountColumn) {
    BacktestConfig c = config(STOCK);
    c.isMultiAssetAccount = true;
    IntradayPosStat stat(c);
    EXPECT_EQ(stat.colNames[1], "assetType");
    IntradayPosStatData row{"A", 19723, 0, 0, 0, 0, 0, 0, 10, 105};
    ConstantSP single = stat.getSingleRes(row);
    // The average is value divided by volume, and a volume of 0 must give 0 rather than a division
    // by zero. The last two fields give 105 / 10 = 10.5.
    EXPECT_DOUBLE_EQ(member(single, "todayBuyOpenAvgPrice")->getDouble(), 0) << "zero volume gives 0";
    EXPECT_DOUBLE_EQ(member(single, "todayBuyCloseAvgPrice")->getDouble(), 10.5);
    EXPECT_EQ(member(single, "assetType")->getString(), "stock");
    std::vector<ConstantSP> cols = stat.createMultiRes(2);
    stat.appendToMultiRes(cols, row);
    // B has a date but no volumes, so its row is dropped and only A reaches the table.
    stat.appendToMultiRes(cols, IntradayPosStatData{"B", 19723});
    TableSP t = stat.getMultiRes(cols);
    ASSERT_EQ(t->rows(), 1) << "a buy-close only day still gives a row";
    EXPECT_EQ(t->getColumn(1)->getString(0), "stock");
}
