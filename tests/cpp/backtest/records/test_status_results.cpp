#include <gtest/gtest.h>

#include "BacktestUtilStatus.h"
#include "Schema.h"
#include "krv/kalvero_lib.h"
#include "krv/session.h"
#include "krv/util.h"
#include "records_helpers.h"
#include "support/test_helpers.h"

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

    status.updateStatus(STATUS_FATAL);
    status.updateLastErrMsg("boom");
    status.updateStatus(STATUS_END);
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
        ConstantSP first = result.getSingleRes(PosResData(isDict, a, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), false);
        ConstantSP second = result.getSingleRes(PosResData(isDict, b, 1, 2, 3, 4.5, 5, 6.5, 7, 8.5, 9, 10.5), false);
        EXPECT_EQ(first.get(), second.get());
        if (isDict) {
            EXPECT_EQ(member(first, "symbol")->getString(), "B");
            EXPECT_DOUBLE_EQ(member(first, "todaySellValue")->getDouble(), 10.5);
            EXPECT_EQ(keysOf(first).size(), 11u);
        } else {
            TableSP t(static_cast<Table*>(first.get()));
            EXPECT_EQ(t->rows(), 1);
            EXPECT_EQ(t->getColumn(0)->getString(0), "B");
            EXPECT_EQ(t->getColumn(5)->getLong(0), 5);
        }
        ConstantSP empty = result.getEmptyRes(isDict);
        EXPECT_EQ(empty->isDictionary() ? empty->size() : empty->rows(), 0);
    }
}

TEST(PositionResult, MultiResultsSkipEmptyRowsAndMarkTheAccount) {
    BacktestConfig c = config(FUTURES_ACCOUNT);
    c.isMultiAssetAccount = true;
    PositionResult result(c);
    std::string a = "A", b = "B";
    std::vector<ConstantSP> cols = result.createMultiRes(2, false);
    result.appendToMultiRes(cols, PosResData(false, a, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), false, -1);
    result.appendToMultiRes(cols, PosResData(false, b, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0), false, -1);
    TableSP t = result.getMultiRes(cols);
    EXPECT_EQ(t.get(), result.multiTable.get());
    ASSERT_EQ(t->rows(), 1);
    EXPECT_EQ(t->getColumnName(11), "assetType");
    EXPECT_EQ(t->getColumn(11)->getString(0), "futures");
    // daily rows: a date column, no account column
    std::vector<ConstantSP> daily;
    for (INDEX i = 0; i < result.dailyPositionTable->columns(); ++i)
        daily.push_back(Util::createVector(result.dailyPositionTable->getColumnType(i), 0));
    result.appendToMultiRes(daily, PosResData(false, b, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0), false, 19723);
    EXPECT_EQ(daily[1]->getInt(0), 19723);
    EXPECT_EQ(daily[6]->getLong(0), 1);
    EXPECT_EQ(result.dailyPositionTable->columns(), 12);

    PositionResult bond(config(BOND));
    std::vector<ConstantSP> bondCols = bond.createMultiRes(1, true);
    bond.appendToMultiRes(bondCols, PosResData(false, a, 0, 0, 1.0, 5, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13), true,
                          -1);
    EXPECT_EQ(bond.getMultiRes(bondCols)->rows(), 0) << "no holdings before or now";
    ConstantSP single = bond.getSingleRes(
        PosResData(false, a, 0, 4, 1.0, 5, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13), true);
    EXPECT_DOUBLE_EQ(static_cast<Table*>(single.get())->getColumn(16)->getDouble(0), 13);

    PositionResult credit(config(SECURITIES_CREDIT));
    EXPECT_EQ(credit.dailyPositionTable->columns(), static_cast<INDEX>(marginDailyPositionCols().size()));
    EXPECT_NE(krvtest::errorOf([&] { credit.getSingleRes(PosResData(true, a, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), false); })
                  .find("getSingleRes"),
              std::string::npos);
}

TEST(IntradayPosStat, AveragesAndAccountColumn) {
    BacktestConfig c = config(STOCK);
    c.isMultiAssetAccount = true;
    IntradayPosStat stat(c);
    EXPECT_EQ(stat.colNames[1], "assetType");
    IntradayPosStatData row{"A", 19723, 0, 0, 0, 0, 0, 0, 10, 105};
    ConstantSP single = stat.getSingleRes(row);
    EXPECT_DOUBLE_EQ(member(single, "todayBuyOpenAvgPrice")->getDouble(), 0) << "zero volume gives 0";
    EXPECT_DOUBLE_EQ(member(single, "todayBuyCloseAvgPrice")->getDouble(), 10.5);
    EXPECT_EQ(member(single, "assetType")->getString(), "stock");
    std::vector<ConstantSP> cols = stat.createMultiRes(2);
    stat.appendToMultiRes(cols, row);
    stat.appendToMultiRes(cols, IntradayPosStatData{"B", 19723});
    TableSP t = stat.getMultiRes(cols);
    ASSERT_EQ(t->rows(), 1) << "a buy-close only day still gives a row";
    EXPECT_EQ(t->getColumn(1)->getString(0), "stock");
}
