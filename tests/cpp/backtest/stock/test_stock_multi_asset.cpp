// The operations a multi-asset engine calls on its stock account, on an
// engine built with the sub-account flag set.
#include "backtest/stock/stock_fixture.h"

namespace sttest {
namespace {

class StockSubAccount : public StockTest {};

TEST_F(StockSubAccount, HooksOfTheMultiAssetEngine) {
    BacktestConfig c;
    c.strategy = STOCK;
    c.dataType = 4;
    c.startDate = JAN02;
    c.endDate = JAN31;
    c.cash = 100000;
    c.commission = 0.001;
    c.matchingMode = 1;
    c.isMultiAssetAccount = true;
    c.config = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    StockBacktestEngine e(heap, "sub_stock", c);
    ASSERT_TRUE(e.config().isMultiAssetAccount);

    // One bar row of a cached block: prices reach the last-price map and the bar engine.
    const long long times[] = {at(JAN02, 15, 0)};
    const double open[] = {10}, low[] = {9.5}, high[] = {10.5}, close[] = {10}, up[] = {11}, down[] = {9};
    const long long volume[] = {1000};
    GeneralQuotationCache cache;
    cache.timestamps = times;
    cache.open = open;
    cache.low = low;
    cache.high = high;
    cache.close = close;
    cache.volume = volume;
    cache.upLimitPrice = up;
    cache.downLimitPrice = down;
    e.insertMultiBarData(cache, "A", 0);
    EXPECT_EQ(e.lastPrices().at("A"), 10);

    e.capabilities().positionSetting->setPositionImpl("A", 100, 8, 10, false, true);
    AccountPortfoliosInfo sums;
    e.updateAccountPortfolios(sums);
    EXPECT_NEAR(sums.marketValue, 1000, 1e-9);
    EXPECT_NEAR(sums.initialPositionValue, 1000, 1e-9) << "the initial cash is the shared account's";
    EXPECT_NEAR(sums.floatingPnl, 200, 1e-9);
    EXPECT_NEAR(e.computeNetValue(), 1.0, 1e-12);

    // With one shared cash account the multi-asset engine writes the rows.
    e.clock().tradeDate() = JAN02;
    e.handleAccountSettment(true);
    EXPECT_EQ(e.ledger().summary().settledDays, 1);
    EXPECT_EQ(e.ledger().portfolios().dailyTable->rows(), 0);

    // With separate cash the account writes its own row and hands its totals over.
    auto totals = std::make_shared<StrategyPortfoliosData>();
    e.setAccountInfo(e.accountInfo(), true, totals, nullptr);
    e.handleAccountSettment(true);
    EXPECT_EQ(e.ledger().summary().settledDays, 2);
    EXPECT_EQ(e.ledger().portfolios().dailyTable->rows(), 1);
    EXPECT_NEAR(totals->totalMarketValue, 1000, 1e-9);
    EXPECT_NEAR(totals->floatingPnl, 200, 1e-9);
    EXPECT_NEAR(totals->totalEquity, totals->cash + 1000, 1e-9);
    EXPECT_NEAR(totals->initialEquity, 100000 + 1000, 1e-9);
    e.capabilities().stockDividends->handleStockDiviend(0);
    e.updateAllDates(JAN02 + 1);
    EXPECT_EQ(e.account().find("A")->getData().longSide.lastDayQty, 100);
    e.Uninitialize(heap);
}

}  // namespace
}  // namespace sttest
