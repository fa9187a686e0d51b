// The futures bar feed on the base run loop: prices and callbacks per bar
// group, null-price refusals, fills through the simulator's bar handler with
// unset limit prices, and the day end the loop runs.
#include <cmath>

#include "backtest/core/results_fixture.h"
#include "deriv_fixture.h"

namespace derivtest {
namespace {

struct Bar {
    std::string symbol;
    long long time;
    int day;
    double open, low, high, close;
    double up = NULL_DOUBLE, down = NULL_DOUBLE;
};

TableSP barTable(const std::vector<Bar>& bars) {
    std::vector<std::string> s, src;
    std::vector<long long> t, v;
    std::vector<int> d;
    std::vector<double> o, l, h, c, u, dn;
    for (const Bar& b : bars) {
        s.push_back(b.symbol), src.push_back("X"), t.push_back(b.time), d.push_back(b.day);
        o.push_back(b.open), l.push_back(b.low), h.push_back(b.high), c.push_back(b.close), v.push_back(100);
        u.push_back(b.up), dn.push_back(b.down);
    }
    return Util::createTable({"symbol", "symbolSource", "tradeTime", "tradingDay", "open", "low", "high", "close",
                              "volume", "upLimitPrice", "downLimitPrice"},
                             {krvtest::strings(s), krvtest::strings(src), krvtest::longs(t, DT_TIMESTAMP),
                              krvtest::ints(d, DT_DATE), krvtest::doubles(o), krvtest::doubles(l),
                              krvtest::doubles(h), krvtest::doubles(c), krvtest::longs(v), krvtest::doubles(u),
                              krvtest::doubles(dn)});
}

// The option layout: the bar columns and the underlying price.
TableSP withUnderlying(const TableSP& bars, double underlying) {
    std::vector<std::string> names;
    std::vector<ConstantSP> cols;
    for (INDEX c = 0; c < bars->columns(); ++c) names.push_back(bars->getColumnName(c)), cols.push_back(bars->getColumn(c));
    names.push_back("underlyingPrice");
    cols.push_back(krvtest::doubles(std::vector<double>(bars->rows(), underlying)));
    return Util::createTable(names, cols);
}

long long minute(int day, int m) { return day * 86400000LL + (9 * 60 + 30 + m) * 60000LL; }

class Feed : public DerivTest {
protected:
    FutureBacktestEngine& make(int matchingMode) {
        BacktestConfig c = config(FUTURES_ACCOUNT, matchingMode, 3, 100000);
        FutureBacktestEngine& e = futures(c, futuresReference({{"A"}, {"B"}}));
        bind(e);
        return e;
    }
    long long count(const std::string& prefix) const {
        return std::count_if(log.calls.begin(), log.calls.end(),
                             [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
    }
};

TEST_F(Feed, BarGroupsReachOnBarAndTheDayEnds) {
    FutureBacktestEngine& e = make(3);
    e.appendQuotationMsg(heap, barTable({{"A", minute(D0, 0), D0, 10, 9, 11, 10.5},
                                         {"B", minute(D0, 0), D0, 20, 19, 21, 20.5},
                                         {"A", minute(D0, 1), D0, 10.5, 10, 12, 11},
                                         {"A", minute(D0 + 1, 0), D0 + 1, 11, 10, 12, 11.5},
                                         {"END", minute(D0 + 1, 1), D0 + 1, 0, 0, 0, 0}}));
    EXPECT_EQ(count("onBar"), 3);
    EXPECT_DOUBLE_EQ(e.lastPrices()["A"], 11.5);
    EXPECT_DOUBLE_EQ(e.lastPrices()["B"], 20.5);
    // One day-end row per trading day.
    EXPECT_EQ(e.ledger().portfolios().dailyTable->rows(), 2);
    EXPECT_EQ(e.ledger().summary().settledDays, 2);
}

TEST_F(Feed, KlineIndicatorsReachOnBar) {
    BacktestConfig c = config(FUTURES_ACCOUNT, 3, 3, 100000);
    FutureBacktestEngine& e = futures(c, futuresReference({{"A"}, {"B"}}));
    std::vector<FunctionDefSP> callbacks(9);
    callbacks[0] = new cbtest::RecordingFunction("initialize", 1, log, [&](std::vector<ConstantSP>&) {
        e.subscribeIndicator(heap, "kline", btres::metrics(heap, {{"ma", "mavg(close, 2)"}}), "");
    });
    callbacks[2] = new cbtest::RecordingFunction("onBar", 3, log);
    e.initializeEngine(heap, callbacks, e.callbacks().contextDict());
    e.appendQuotationMsg(heap, barTable({{"A", minute(D0, 0), D0, 10, 9, 11, 10},
                                         {"A", minute(D0, 1), D0, 10, 9, 11, 12},
                                         {"END", minute(D0, 2), D0, 0, 0, 0, 0}}));
    std::vector<std::string> bars;
    for (const std::string& call : log.calls)
        if (call.rfind("onBar", 0) == 0) bars.push_back(call);
    ASSERT_EQ(bars.size(), 2u);
    // The indicator rows come as a dictionary by symbol, not as the empty value.
    for (const std::string& call : bars) EXPECT_EQ(call.find(",void)"), std::string::npos) << call;
    EXPECT_EQ(e.indicatorInfo().klineEngine.name, e.name() + "_reactiveState_kline");
}

TEST_F(Feed, OptionKlineIndicatorsReachOnBar) {
    OptionBacktestEngine& e = options(config(OPTION_ACCOUNT, 3, 3, 100000), optionReference({{"O"}}));
    std::vector<FunctionDefSP> callbacks(9);
    callbacks[0] = new cbtest::RecordingFunction("initialize", 1, log, [&](std::vector<ConstantSP>&) {
        e.subscribeIndicator(heap, "kline", btres::metrics(heap, {{"ma", "mavg(close, 2)"}}), "");
    });
    callbacks[2] = new cbtest::RecordingFunction("onBar", 3, log);
    e.initializeEngine(heap, callbacks, e.callbacks().contextDict());
    e.appendQuotationMsg(heap, withUnderlying(barTable({{"O", minute(D0, 0), D0, 2, 2, 2, 2},
                                                        {"O", minute(D0, 1), D0, 3, 3, 3, 3},
                                                        {"END", minute(D0, 2), D0, 0, 0, 0, 0}}), 100));
    std::vector<std::string> bars;
    for (const std::string& call : log.calls)
        if (call.rfind("onBar", 0) == 0) bars.push_back(call);
    ASSERT_EQ(bars.size(), 2u);
    for (const std::string& call : bars) EXPECT_EQ(call.find(",void)"), std::string::npos) << call;
}

TEST_F(Feed, NullPricesRefuseTheTable) {
    FutureBacktestEngine& e = make(3);
    EXPECT_EQ(krvtest::errorOf([&] {
                  e.appendQuotationMsg(heap, barTable({{"A", minute(D0, 0), D0, 10, 9, 11, 10.5},
                                                       {"B", minute(D0, 0), D0, 20, NULL_DOUBLE, 21, 20.5}}));
              }),
              "[PLUGIN::BACKTEST] Null low in quotation row 1 of symbol B; the table is refused.");
    EXPECT_EQ(count("onBar"), 0);
    EXPECT_EQ(e.lastPrices().count("A"), 0u);
    // Outside the window the row is not refused.
    e.appendQuotationMsg(heap, barTable({{"A", minute(D0 - 1, 0), D0 - 1, NULL_DOUBLE, 9, 11, 10.5},
                                         {"A", minute(D0, 0), D0, 10, 9, 11, 10.5}}));
}

TEST_F(Feed, OrdersFillAgainstBarsWithoutLimitPrices) {
    FutureBacktestEngine& e = make(1);
    e.appendQuotationMsg(heap, barTable({{"A", minute(D0, 0), D0, 100, 99, 101, 100}}));
    submit(e, {order("A", 1, 2, 100)});
    ASSERT_EQ(e.orders().openOrders().size(), 1u);
    // The next bar trades through the order's price; its limit prices are unset.
    e.appendQuotationMsg(heap, barTable({{"A", minute(D0, 1), D0, 100, 98, 101, 99},
                                         {"A", minute(D0, 2), D0, 99, 98, 100, 99}}));
    EXPECT_EQ(e.getLongPosition("A")->positionQty(), 2);
    EXPECT_TRUE(e.orders().openOrders().empty());
    EXPECT_GE(count("onTrade"), 1);
    EXPECT_DOUBLE_EQ(e.computePreDeductedMargin(), 0);
}

TEST_F(Feed, MatchingRoadReservesAndCancelReleases) {
    FutureBacktestEngine& f = make(1);
    f.appendQuotationMsg(heap, barTable({{"A", minute(D0, 0), D0, 100, 99, 101, 100}}));
    f.accountInfo()->cash = 1005;
    // Orders timed before the quote, so that a cancel at the quote's time is later.
    OrderRow buy = order("A", 1, 2, 90);
    buy.time = minute(D0, 0) - 60000;
    ConstantSP id = submit(f, {buy});
    ASSERT_EQ(f.orders().openOrders().size(), 1u);
    // Margin 2 x 90 x 10 x 0.1 and fee 1 at the order's price.
    EXPECT_DOUBLE_EQ(f.orders().openOrders().begin()->second.frozenCash, 181);
    EXPECT_DOUBLE_EQ(f.getEnableCashHelper(), 824);
    f.orders().cancel(heap, id->getLong(0));
    EXPECT_TRUE(f.orders().openOrders().empty());
    EXPECT_DOUBLE_EQ(f.getEnableCashHelper(), 1005);

    // A closing order reserves its quantity; its cancel gives it back.
    f.account().setPositionImpl("A", 2, 100, 100, true, false);
    OrderRow sell = order("A", 3, 2, 120);
    sell.time = buy.time;
    ConstantSP close = submit(f, {sell});
    EXPECT_EQ(f.getLongPosition("A")->unfinishedCloseQty(), 2);
    f.orders().cancel(heap, close->getLong(0));
    EXPECT_EQ(f.getLongPosition("A")->unfinishedCloseQty(), 0);
}

// Each bar's prices reach its own symbol whatever the order of the symbols
// in a group, with and without limit prices, on both accounts.
TEST_F(Feed, GroupsInAnotherOrderKeepEachSymbolsPrices) {
    struct Step {
        std::vector<Bar> bars;
        double lastA, lastB, upB;
    };
    const Step steps[] = {
        {{{"A", minute(D0, 0), D0, 10, 10, 10, 10}, {"B", minute(D0, 0), D0, 20, 20, 20, 20}}, 10, 20, NULL_DOUBLE},
        {{{"B", minute(D0, 1), D0, 21, 21, 21, 21}, {"A", minute(D0, 1), D0, 11, 11, 11, 11}}, 11, 21, NULL_DOUBLE},
        {{{"A", minute(D0, 2), D0, 12, 12, 12, 12}}, 12, 21, NULL_DOUBLE},
        {{{"B", minute(D0, 3), D0, 23, 22, 24, 23, 30, 5}, {"A", minute(D0, 3), D0, 13, 13, 13, 13}}, 13, 23, 30},
        {{{"A", minute(D0, 4), D0, 14, 14, 14, 14}, {"B", minute(D0, 4), D0, 24, 24, 24, 24}}, 14, 24, NULL_DOUBLE},
    };
    FutureBacktestEngine& f = make(3);
    OptionBacktestEngine& o = options(config(OPTION_ACCOUNT, 3, 3, 100000), optionReference({{"A"}, {"B"}}));
    bind(o);
    for (size_t k = 0; k < sizeof(steps) / sizeof(steps[0]); ++k) {
        f.appendQuotationMsg(heap, barTable(steps[k].bars));
        o.appendQuotationMsg(heap, withUnderlying(barTable(steps[k].bars), 100 + static_cast<double>(k)));
        // The futures loop feeds the whole append; the options loop carries
        // its last timestamp, so it has fed the step before.
        EXPECT_DOUBLE_EQ(f.lastPrices()["A"], steps[k].lastA) << k;
        EXPECT_DOUBLE_EQ(f.lastPrices()["B"], steps[k].lastB) << k;
        EXPECT_DOUBLE_EQ(f.upLimitPrices()["B"], steps[k].upB) << k;
        if (k == 0) continue;
        const Step& fed = steps[k - 1];
        EXPECT_DOUBLE_EQ(o.lastPrices()["A"], fed.lastA) << k;
        EXPECT_DOUBLE_EQ(o.lastPrices()["B"], fed.lastB) << k;
        EXPECT_DOUBLE_EQ(o.upLimitPrices()["B"], fed.upB) << k;
        EXPECT_DOUBLE_EQ(o.underlyingPriceBook()["A"], 100 + static_cast<double>(k - 1)) << k;
    }
    // The bar with limits stored its range prices, as the general path does.
    EXPECT_DOUBLE_EQ(f.highPrices()["B"], 24);
    EXPECT_DOUBLE_EQ(f.lowPrices()["B"], 22);
}

TEST_F(Feed, OptionBuyOpenTakesCashAtHandOver) {
    OptionBacktestEngine& o = options(config(OPTION_ACCOUNT, 1, 3, 1005), optionReference({{"O"}}));
    bind(o);
    // The last timestamp of an append waits for the next one: two minutes.
    o.appendQuotationMsg(heap, withUnderlying(barTable({{"O", minute(D0, 0), D0, 2, 2, 2, 2},
                                                        {"O", minute(D0, 1), D0, 2, 2, 2, 2}}), 100));
    OrderRow early = order("O", 1, 10, 1);
    early.time = minute(D0, 0) - 60000;
    ConstantSP buy = submit(o, {early});
    ASSERT_EQ(o.orders().openOrders().size(), 1u);
    EXPECT_DOUBLE_EQ(o.accountInfo()->cash, 1005 - 105);
    // The cancel is timed after the last quote the simulator saw: it is
    // handled when the carried minute reaches the simulator.
    o.orders().cancel(heap, buy->getLong(0));
    o.appendQuotationMsg(heap, withUnderlying(barTable({{"O", minute(D0, 2), D0, 2, 2, 2, 2}}), 100));
    EXPECT_TRUE(o.orders().openOrders().empty());
    EXPECT_DOUBLE_EQ(o.accountInfo()->cash, 1005);
}

TEST_F(Feed, OptionBarsCarryTheLastTimestamp) {
    OptionBacktestEngine& e = options(config(OPTION_ACCOUNT, 3, 3, 100000), optionReference({{"O"}}));
    bind(e);
    e.appendQuotationMsg(heap, withUnderlying(barTable({{"O", minute(D0, 0), D0, 2, 2, 2, 2},
                                                        {"O", minute(D0, 1), D0, 3, 3, 3, 3}}), 100));
    // The last timestamp waits for the next append.
    EXPECT_EQ(count("onBar"), 1);
    EXPECT_DOUBLE_EQ(e.lastPrices()["O"], 2);
    ASSERT_FALSE(e.carried().isNull());
    EXPECT_EQ(e.carried()->rows(), 1);
    e.appendQuotationMsg(heap, withUnderlying(barTable({{"O", minute(D0, 2), D0, 4, 4, 4, 4},
                                                        {"END", minute(D0, 3), D0, 0, 0, 0, 0}}), 101));
    EXPECT_EQ(count("onBar"), 3);
    EXPECT_DOUBLE_EQ(e.lastPrices()["O"], 4);
    EXPECT_DOUBLE_EQ(e.underlyingPriceBook()["O"], 101);
    EXPECT_EQ(e.ledger().portfolios().dailyTable->rows(), 1);
}


TEST_F(Feed, OptionNullPricesRefuseTheAppendedTable) {
    OptionBacktestEngine& e = options(config(OPTION_ACCOUNT, 3, 3, 100000), optionReference({{"O"}, {"P"}}));
    bind(e);
    e.appendQuotationMsg(heap, withUnderlying(barTable({{"O", minute(D0, 0), D0, 2, 2, 2, 2},
                                                        {"O", minute(D0, 1), D0, 3, 3, 3, 3}}), 100));
    ASSERT_EQ(count("onBar"), 1);
    // The row is named by its place in the appended table, not behind the
    // carried minute; nothing of the table or the carried rows is handled.
    EXPECT_EQ(krvtest::errorOf([&] {
                  e.appendQuotationMsg(heap, withUnderlying(barTable({{"O", minute(D0, 2), D0, 4, 4, 4, 4},
                                                                      {"P", minute(D0, 2), D0, 4, 4, 4, NULL_DOUBLE}}),
                                                            100));
              }),
              "[PLUGIN::BACKTEST] Null close in quotation row 1 of symbol P; the table is refused.");
    EXPECT_EQ(count("onBar"), 1);
    EXPECT_DOUBLE_EQ(e.lastPrices()["O"], 2);
    ASSERT_FALSE(e.carried().isNull());
    EXPECT_EQ(e.carried()->rows(), 1);
    // Outside the universe the null row is not read.
    e.universe().insert("O");
    e.appendQuotationMsg(heap, withUnderlying(barTable({{"O", minute(D0, 2), D0, 4, 4, 4, 4},
                                                        {"P", minute(D0, 2), D0, 4, 4, 4, NULL_DOUBLE},
                                                        {"END", minute(D0, 3), D0, 0, 0, 0, 0}}),
                                              100));
    EXPECT_DOUBLE_EQ(e.lastPrices()["O"], 4);
    EXPECT_EQ(e.lastPrices().count("P"), 0u);
}

TEST_F(Feed, BarsWithoutATradingDayOrPastTheWindowRefuseTheTable) {
    // A null trading day places its row nowhere: the table is refused before any bar.
    FutureBacktestEngine& e = make(3);
    TableSP table = barTable({{"A", minute(D0, 0), D0, 10, 9, 11, 10.5}, {"B", minute(D0, 0), D0, 20, 19, 21, 20.5}});
    table->getColumn("tradingDay")->setNull(1);
    EXPECT_EQ(krvtest::errorOf([&] { e.appendQuotationMsg(heap, table); }),
              "[PLUGIN::BACKTEST] The quote of B in row 1 has a null tradingDay; the quote table is refused.");
    EXPECT_EQ(count("onBar"), 0);
    EXPECT_TRUE(e.lastPrices().empty());

    // A row after endDate would be skipped, leaving a run of no bar and no
    // day: the table is refused the same way.
    FutureBacktestEngine& late = make(3);
    const int after = D0 + 31;
    TableSP lateTable = barTable({{"A", minute(after, 0), after, 10, 9, 11, 10.5},
                                  {"END", minute(after, 1), after, 0, 0, 0, 0}});
    EXPECT_EQ(krvtest::errorOf([&] { late.appendQuotationMsg(heap, lateTable); }),
              "[PLUGIN::BACKTEST] The quote of A in row 0 has a tradingDay after the endDate " +
                  Date(late.config().endDate).getString() + "; the quote table is refused.");
    EXPECT_EQ(count("onBar"), 0);
    EXPECT_EQ(late.ledger().portfolios().dailyTable->rows(), 0);
    // An END row is no quote: after endDate it still ends the run.
    late.appendQuotationMsg(heap, barTable({{"A", minute(D0, 0), D0, 10, 9, 11, 10.5},
                                            {"END", minute(after, 1), after, 0, 0, 0, 0}}));
    EXPECT_EQ(count("onBar"), 1);
    EXPECT_EQ(late.ledger().summary().settledDays, 1);
}

TEST_F(Feed, AnInfiniteCloseIsRefusedAsSuchAndANullOneAsNull) {
    FutureBacktestEngine& e = make(3);
    TableSP table = barTable({{"A", minute(D0, 0), D0, 10, 9, 11, 10.5}, {"B", minute(D0, 0), D0, 20, 19, 21, 20.5}});
    // Written into the column's memory: the vector setters store an infinity as the null.
    static_cast<double*>(static_cast<Vector*>(table->getColumn("close").get())->getDataArray())[1] = HUGE_VAL;
    EXPECT_EQ(krvtest::errorOf([&] { e.appendQuotationMsg(heap, table); }),
              "[PLUGIN::BACKTEST] The quote of B in row 1 has an infinite close; the quote table is refused.");
    table->getColumn("close")->setNull(1);
    EXPECT_EQ(krvtest::errorOf([&] { e.appendQuotationMsg(heap, table); }),
              "[PLUGIN::BACKTEST] Null close in quotation row 1 of symbol B; the table is refused.");
    EXPECT_EQ(count("onBar"), 0);
}

// With enableIndicatorOptimize, kline subscriptions are computed over each
// appended table at once: no reactive engine, the same values in onBar.
TEST_F(Feed, BatchKlineIndicatorsMatchTheReactiveOnes) {
    std::vector<std::vector<double>> averages(2);
    for (int optimize = 0; optimize < 2; ++optimize) {
        SCOPED_TRACE(optimize);
        BacktestConfig c = config(FUTURES_ACCOUNT, 3, 3, 100000);
        c.config->set(new String("enableIndicatorOptimize"), new Bool(optimize == 1));
        // Rows kept per symbol for the next table's computation.
        c.config->set(new String("dataRetentionWindow"), new String("5"));
        FutureBacktestEngine& e = futures(c, futuresReference({{"A"}, {"B"}}));
        std::vector<FunctionDefSP> callbacks(9);
        callbacks[0] = new cbtest::RecordingFunction("initialize", 1, log, [&](std::vector<ConstantSP>&) {
            e.subscribeIndicator(heap, "kline", btres::metrics(heap, {{"ma", "mavg(close, 2)"}}), "");
        });
        callbacks[2] = new cbtest::RecordingFunction("onBar", 3, log, [&](std::vector<ConstantSP>& args) {
            ConstantSP row = args[2]->getMember(new String("A"));
            averages[optimize].push_back(row->getMember(new String("ma"))->getDouble());
        });
        e.initializeEngine(heap, callbacks, e.callbacks().contextDict());
        // The moving average spans two appended tables.
        e.appendQuotationMsg(heap, barTable({{"A", minute(D0, 0), D0, 10, 9, 11, 10},
                                             {"B", minute(D0, 0), D0, 20, 19, 21, 20},
                                             {"A", minute(D0, 1), D0, 10, 9, 11, 12}}));
        e.appendQuotationMsg(heap, barTable({{"A", minute(D0, 2), D0, 10, 9, 11, 16},
                                             {"END", minute(D0, 3), D0, 0, 0, 0, 0}}));
        EXPECT_EQ(e.indicatorInfo().klineEngine.engine.isNull(), optimize == 1);
        EXPECT_EQ(e.indicatorInfo().klineEngine.computation.subscribed, optimize == 1);
        EXPECT_TRUE(e.indicatorInfo().subArgs.empty());
    }
    ASSERT_EQ(averages[0].size(), 3u);
    EXPECT_EQ(averages[1].size(), 3u);
    EXPECT_DOUBLE_EQ(averages[0][1], 11);
    EXPECT_DOUBLE_EQ(averages[0][2], 14);
    for (size_t i = 1; i < averages[0].size() && i < averages[1].size(); ++i)
        EXPECT_DOUBLE_EQ(averages[1][i], averages[0][i]) << i;
}

}  // namespace
}  // namespace derivtest
