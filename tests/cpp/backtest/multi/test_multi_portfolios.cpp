// Day-end rows of the multi-asset engine with worked numbers: shared cash
// (a "strategy" row plus one row per account) and separate cash (the sum of
// the accounts' own totals), and the daily-table queries.
#include "backtest/multi/multi_fixture.h"

namespace multitest {
namespace {

double cell(const TableSP& table, const char* column, int row) { return table->getColumn(column)->getDouble(row); }

// The figures are planted by hand, so the day change from equity (-50,000) and the total profit
// from the accounts (13,000) are independent and need not agree.
TEST_F(MultiFixture, SharedCashRowsFromTheAccountsFigures) {
    auto engine = make(config({{"stock,futures", amount(1e6)}}), combinedReference({"F1"}, {1}));
    // No run loop drives the clock here, so the trade date is set directly.
    engine->clock().tradeDate() = 19724;
    // A reference into the world's figures, so a later change to it is seen at the next day end
    // without being stored again.
    AccountPortfoliosInfo& stock = world().figures[STOCK];
    stock.marketValue = stock.heldValue = 300000;
    stock.floatingPnl = 10000;
    stock.totalFee = 100;
    AccountPortfoliosInfo& futures = world().figures[FUTURES_ACCOUNT];
    futures.margin = futures.heldValue = 50000;
    futures.floatingPnl = 2000;
    futures.settledAmount = 1000;
    engine->accountInfo()->cash = 650000;
    // 650,000 - 50,000 of margin leaves 600,000 available; adding the held values 300,000 and
    // 50,000 back gives the equity of 950,000.
    engine->accountInfo()->futuresMargin = 50000;  // available cash 600,000; equity 950,000

    engine->handleAfterTrade(heap, false);
    TableSP daily = engine->ledger().portfolios().dailyTable;
    ASSERT_EQ(daily->size(), 1);
    EXPECT_EQ(daily->getColumn("assetType")->getString(0), "strategy");
    EXPECT_DOUBLE_EQ(cell(daily, "totalEquity", 0), 950000);
    EXPECT_DOUBLE_EQ(cell(daily, "cash", 0), 600000);
    EXPECT_DOUBLE_EQ(cell(daily, "pnl", 0), -50000);  // first day: E - I
    EXPECT_NEAR(cell(daily, "ratio", 0), -0.05, 1e-12);
    EXPECT_DOUBLE_EQ(cell(daily, "netValue", 0), 0.95);
    // 10,000 of stock floating, 2,000 of futures floating and 1,000 already settled.
    EXPECT_DOUBLE_EQ(cell(daily, "totalPnl", 0), 13000);
    EXPECT_DOUBLE_EQ(cell(daily, "totalFee", 0), 100);

    TableSP stocks = engine->ledger().portfolios().accountTables[STOCK];
    TableSP futuresRows = engine->ledger().portfolios().accountTables[FUTURES_ACCOUNT];
    ASSERT_EQ(stocks->size(), 1);
    ASSERT_EQ(futuresRows->size(), 1);
    // The option table exists even without an option account, and simply stays empty.
    EXPECT_EQ(engine->ledger().portfolios().accountTables[OPTION_ACCOUNT]->size(), 0);
    EXPECT_EQ(futuresRows->getColumn("assetType")->getString(0), "futures");
    EXPECT_EQ(stocks->getColumn("assetType")->getString(0), "stocks");
    // Account margin ratios use the whole equity and add up to the strategy's.
    EXPECT_DOUBLE_EQ(cell(stocks, "marginRatio", 0) + cell(futuresRows, "marginRatio", 0),
                     cell(daily, "marginRatio", 0));
    // With one money record for both, an account row has no equity of its own, so the column is
    // null and not zero.
    EXPECT_TRUE(futuresRows->getColumn("totalEquity")->isNull(0));
    EXPECT_DOUBLE_EQ(cell(stocks, "pnl", 0), 10000);        // realized + floating
    // 1,000 settled plus 2,000 floating.
    EXPECT_DOUBLE_EQ(cell(futuresRows, "pnl", 0), 3000);

    // Next day: pnl is the change since the last settlement.
    futures.floatingPnl = 5000;
    // This raises the equity from 950,000 to 953,000, so the strategy row gains 3,000 as well.
    engine->accountInfo()->futuresPnl = 3000;
    engine->handleAfterTrade(heap, false);
    // The table fetched after the first day is read again: it is live and now has a second row.
    EXPECT_DOUBLE_EQ(cell(futuresRows, "pnl", 1), 3000);
    EXPECT_DOUBLE_EQ(cell(daily, "pnl", 1), 3000);
    EXPECT_EQ(engine->ledger().summary().settledDays, 2);
    // The first day lost 50,000 and the second gained 3,000, so one of the two counts as winning.
    EXPECT_EQ(engine->ledger().summary().winningDays, 1);

    // All rows: "strategy" rows first, then stock and futures rows.
    TableSP all = engine->getDailyTotalPortfolios(heap, "").staticCast<Table>();
    EXPECT_EQ(krvtest::texts(all->getColumn("assetType")),
              (std::vector<std::string>{"strategy", "strategy", "stocks", "stocks", "futures", "futures"}));
    // With shared cash an absent account gives an empty table; with separate cash the same query
    // is refused.
    EXPECT_EQ(engine->getDailyTotalPortfolios(heap, "option")->size(), 0);
    EXPECT_EQ(krvtest::errorOf([&] { engine->getAccountReturnSummary(heap, "stock"); }),
              "[PLUGIN::BACKTEST] Can't specify asset type when share the same account.");
    TableSP summary = engine->getAccountReturnSummary(heap, "").staticCast<Table>();
    EXPECT_EQ(summary->getColumn("assetType")->getString(0), "strategy");
    EXPECT_EQ(krvtest::errorOf([&] { engine->setMultiRealTimeOutputTable(heap, {}, {}, {}); }),
              "[PLUGIN::BACKTEST] Not support setRealTimeOutputTable interface  when share the same account.");
}

TEST_F(MultiFixture, SeparateCashSumsTheAccountsTotals) {
    auto engine = make(config({{"stock", amount(1e6)}, {"futures", amount(1e6)}}), combinedReference({"F1"}, {1}));
    engine->clock().tradeDate() = 19724;
    // The values fill the fields by position, so changing the field order of the struct changes
    // what these rows mean. The two totals, 1,000,150 and 1,000,300, add up to the 2,000,450
    // expected below.
    world().separate[STOCK] = {{}, 1e6, 0, 100, 50, 600000, 400000, 1000150, 150, 10, 5};
    world().separate[FUTURES_ACCOUNT] = {{}, 1e6, 20000, 300, 0, 980000, 0, 1000300, 300, 20, 7};
    engine->handleAfterTrade(heap, false);
    TableSP strategy = engine->getDailyTotalPortfolios(heap, "strategy").staticCast<Table>();
    ASSERT_EQ(strategy->size(), 1);
    EXPECT_DOUBLE_EQ(cell(strategy, "totalEquity", 0), 2000450);
    EXPECT_DOUBLE_EQ(cell(strategy, "margin", 0), 20000);
    // 600,000 + 980,000; the accounts' other figures are added in the same way, such as frozen
    // funds 10 + 20 and fees 5 + 7.
    EXPECT_DOUBLE_EQ(cell(strategy, "cash", 0), 1580000);
    EXPECT_DOUBLE_EQ(cell(strategy, "pnl", 0), 450);
    EXPECT_DOUBLE_EQ(cell(strategy, "frozenFunds", 0), 30);
    EXPECT_DOUBLE_EQ(cell(strategy, "totalFee", 0), 12);
    // Divided by the initial cash of both accounts together.
    EXPECT_DOUBLE_EQ(cell(strategy, "netValue", 0), 2000450 / 2e6);
    // The live table: later rows show, the caller cannot append.
    engine->handleAfterTrade(heap, false);
    EXPECT_EQ(strategy->size(), 2);
    std::vector<ConstantSP> row{strategy};
    INDEX inserted = 0;
    std::string error;
    bool appended = false;
    // The table may refuse by throwing, by returning false or by setting the error text; each of
    // these leaves the flag false.
    try {
        appended = strategy->append(row, inserted, error) && error.empty();
    } catch (const std::exception&) {
    }
    EXPECT_FALSE(appended);
    EXPECT_EQ(strategy->size(), 2);
    EXPECT_EQ(krvtest::errorOf([&] { engine->getDailyTotalPortfolios(heap, "option"); }),
              "[PLUGIN::BACKTEST] getDatilTotalPortfolios: the engine of strategy option doesn't exist.");
}

}  // namespace
}  // namespace multitest

namespace multitest {
namespace {

// Without an account name the summary has a row for each of the three kinds, whether or not the
// account exists. The stock row carries the account's own ratio of 0.5, the absent option a plain
// 0.
TEST_F(MultiFixture, SeparateReturnSummaryAddsZeroRowsForAbsentAccounts) {
    auto engine = make(config({{"stock", amount(1e6)}}), Util::createConstant(DT_VOID));
    TableSP all = engine->getAccountReturnSummary(heap, "").staticCast<Table>();
    EXPECT_EQ(krvtest::texts(all->getColumn("assetType")), (std::vector<std::string>{"stock", "futures", "option"}));
    EXPECT_EQ(all->getColumn("sharpeRatio")->getDouble(0), 0.5);
    EXPECT_EQ(all->getColumn("sharpeRatio")->getDouble(2), 0.0);
    TableSP named = engine->getAccountReturnSummary(heap, "stocks").staticCast<Table>();
    // The row is labelled with the name as the caller wrote it, so "stocks" comes back where the
    // full summary says "stock".
    EXPECT_EQ(krvtest::texts(named->getColumn("assetType")), std::vector<std::string>{"stocks"});
}

TEST_F(MultiFixture, TradeDetailsNameTheAccountOfEachRow) {
    auto engine = make(config({{"stock", amount(1e6)}, {"futures", amount(1e6)}}), combinedReference({"F1"}, {1}));
    // Before any trade the result still has its columns, with the asset type in second place, so
    // callers can rely on the layout.
    TableSP empty = engine->getAccountTradeDetails(heap, "").staticCast<Table>();
    EXPECT_EQ(empty->size(), 0);
    EXPECT_EQ(empty->getColumnName(1), "assetType");
    // Account tables lack the asset column; the merge fills it per account.
    auto details = [](const std::vector<long long>& ids) {
        return Util::createTable({"orderId", "symbol"}, {krvtest::longs(ids), krvtest::strings(std::vector<std::string>(ids.size(), "S"))});
    };
    // The tables are put straight into the ledgers, with different row counts, so that a label
    // given to the wrong account would show.
    account(*engine, STOCK).ledger().tradeDetails() = details({1, 2});
    account(*engine, FUTURES_ACCOUNT).ledger().tradeDetails() = details({3});
    TableSP all = engine->getAccountTradeDetails(heap, "").staticCast<Table>();
    EXPECT_EQ(krvtest::texts(all->getColumn("assetType")), (std::vector<std::string>{"stock", "stock", "futures"}));
    TableSP named = engine->getAccountTradeDetails(heap, "stocks").staticCast<Table>();
    // A named query labels its rows with the caller's spelling, here the plural, and leaves out
    // the other accounts.
    EXPECT_EQ(krvtest::texts(named->getColumn("assetType")), (std::vector<std::string>{"stocks", "stocks"}));
}

}  // namespace
}  // namespace multitest

namespace multitest {
namespace {

TEST_F(MultiFixture, BenchmarkRowsUseTheSharedBenchmarkRecord) {
    BacktestConfig cfg = config({{"stock,futures", amount(1e6)}});
    cfg.benchmark = "B";
    auto engine = make(cfg, combinedReference({"F1"}, {1}));
    // With a benchmark set, the day end needs a price for it. It is refused before a row is
    // written, so the same day can be ended again once a price is there.
    EXPECT_EQ(krvtest::errorOf([&] { engine->handleAfterTrade(heap, false); }),
              "[PLUGIN::BACKTEST] Can't get benchmark last price of B.");
    EXPECT_EQ(engine->ledger().portfolios().dailyTable->size(), 0);
    // An account reports prices into the shared record.
    engine->benchmark()->updateLastPrice("B", 10.0);
    // The first price becomes the base and the second the latest, so the net value is 12 / 10 =
    // 1.2.
    engine->benchmark()->updateLastPrice("B", 12.0);
    engine->handleAfterTrade(heap, false);
    TableSP daily = engine->ledger().portfolios().dailyTable;
    ASSERT_EQ(daily->size(), 1);
    EXPECT_DOUBLE_EQ(daily->getColumn("benchmarkClosePrice")->getDouble(0), 12.0);
    EXPECT_DOUBLE_EQ(daily->getColumn("benchmarkNetValue")->getDouble(0), 1.2);
    // The account tables have the full set of columns too when a benchmark is set, not just the
    // strategy table.
    EXPECT_EQ(engine->ledger().portfolios().accountTables[STOCK]->columns(), static_cast<INDEX>(multiPortfoliosCols().size()));
}

}  // namespace
}  // namespace multitest
