// The credit account over the simulator (matchingMode 1) on minute bars:
// partial fills, the split of a sale between margin-bought and collateral
// shares, a cancelled partial margin buy, and one onTrade per pass.
#include <tuple>

#include "krv/matching_engine.h"
#include "margin_fixture.h"

namespace margintest {
namespace {

// Fee rate on price times quantity: it is part of the cash a collateral buy freezes and of the fee
// total after the fill.
constexpr double C = 0.0003;
constexpr double T = 0.001;

// Drives the engine one bar at a time. A bar's step runs when the next bar arrives, so orders
// stamped 14:40 are handed to once after bar 40 and go out during bar 41. Calling once after that
// bar would leave them to a later step.
class Simulator : public MarginTest {
protected:
    // Appends one minute bar of A at 14:mm on Wednesday.
    void bar(const ConstantSP& h, int minute, double close = 10, long long volume = 100000) {
        append(h, barTable({{"A", at(WED, 14, minute), close, volume}}));
    }
    // Runs `orders` at the next bar step only.
    void once(std::function<void(const ConstantSP&)> orders) { next = std::move(orders); }
    // Orders of A at 14:mm on Wednesday.
    std::vector<Order> order(int minute, double price, long long qty, int direction) {
        return {{"A", at(WED, 14, minute), 5, price, qty, direction}};
    }
};

// The order is larger than the simulator fills in one go, so the test can watch the frozen cash
// shrink between the partial fills and compare cash and fees after the last one.
TEST_F(Simulator, CollateralBuyFilledInThreeRows) {
    ConstantSP h = create(marginConfig(3, 1), fullReference({"A"}, WED, NEXT_TUE));
    bar(h, 40);
    once([&](const ConstantSP& eh) { submit(eh, order(40, 11, 50000, 1)); });
    bar(h, 41);  // the step of 14:40 submits; the order waits for the next bar
    MarginTradingEngine& e = engine(h);
    // The freeze uses the limit price and not the bar price of 10: 50000 * 11 * 1.0003 = 550165,
    // which leaves cash of 449835.
    const double frozen = 50000 * 11 * (1 + C);
    const double cash = 1000000 - frozen;
    EXPECT_NEAR(e.accountInfo()->cash, cash, 1e-6);
    std::vector<double> frozenLeft;
    std::vector<long long> held;
    for (int minute : {42, 43, 44}) {
        bar(h, minute, 10, 100000);
        long long qty = e.getCollateralPos("A").positionQty();
        held.push_back(qty);
        // Once the order is filled the open order map is empty, and calling begin()->second on it
        // would be undefined, so 0 stands for nothing frozen.
        frozenLeft.push_back(e.orders().openOrders().empty() ? 0 : e.orders().openOrders().begin()->second.frozenCash);
    }
    ASSERT_EQ(held.back(), 50000) << e.getTradeDetails()->getString();
    // With the next assertion this proves that the first reading falls in the middle of the order;
    // without a partial fill the frozen amount below would not test anything.
    ASSERT_GT(held.front(), 0);
    ASSERT_LT(held.front(), 50000);
    // Partial rows shrink the frozen amount and leave the cash alone.
    EXPECT_NEAR(frozenLeft.front(), frozen - held.front() * 11 * (1 + C), 1e-6);
    // The last row returns what is left of the frozen amount and charges its own fill.
    EXPECT_NEAR(e.accountInfo()->cash, 1000000 - 50000 * 11 * (1 + C), 1e-6);
    // Fills are booked at the limit of 11, so the fee is 550000 * 0.0003 = 165 and the final cash
    // equals the cash after the freeze.
    EXPECT_NEAR(e.ledger().summary().totalFee, 50000 * 11 * C, 1e-6);
    EXPECT_TRUE(e.orders().openOrders().empty());
}

// An order the simulator refuses (its engine dropped behind the backtest's
// back) holds nothing: the cash of a collateral buy, the balance of a margin
// buy and the shares of a sale all stay available.
TEST_F(Simulator, AnOrderTheSimulatorRefusesHoldsNothing) {
    ConstantSP h = create(marginConfig(3, 1), fullReference({"A"}, WED, NEXT_TUE), "refused");
    MarginTradingEngine& e = engine(h);
    bar(h, 40);
    // Builds holdings of 700 collateral and 300 margin-bought shares first, so that the later sale
    // has shares it could freeze.
    once([&](const ConstantSP& eh) {
        submit(eh, {{"A", at(WED, 14, 40), 5, 11, 700, 1}, {"A", at(WED, 14, 40), 5, 11, 300, 3}});
    });
    bar(h, 41);
    bar(h, 42);
    ASSERT_EQ(e.getCollateralPos("A").positionQty(), 700) << e.getTradeDetails()->getString();
    ASSERT_EQ(e.getMarginBuyPos("A").lots().totalQty(), 300);
    // The local pointer keeps the simulator alive after it is removed from the manager, which
    // allows the same object to be registered again at the end.
    MatchingEnginePlugin::MatchEngineSP simulator = MatchingEnginePlugin::SimulatorManager::findEngine(e.matchingEngine());
    ASSERT_FALSE(simulator.isNull());
    ASSERT_TRUE(MatchingEnginePlugin::SimulatorManager::removeEngine(
        MatchingEnginePlugin::SimulatorManager::identity(simulator.get())));
    // Both figures are taken after the fills and before the refused orders, so a difference found
    // in the loop comes from an order that failed.
    const double cash = e.accountInfo()->cash;
    const double balance = e.getMarginBuyPos("A").unfinishedBalance();
    // An order of 100 at 10 could hold something different in each direction: cash with the fee
    // for 1, margin balance of 1000 for 3, and shares for 2. The checks run after each refusal, so
    // a reservation left by one direction is reported under that direction.
    for (int direction : {1, 3, 2}) {
        // submit is called directly and not through the callback, so the simulator's error reaches
        // errorOf.
        EXPECT_EQ(krvtest::errorOf([&] { submit(h, order(42, 10, 100, direction)); }), "must pass a engine to insertMsg")
            << direction;
        EXPECT_DOUBLE_EQ(e.accountInfo()->cash, cash) << direction;
        EXPECT_DOUBLE_EQ(e.getMarginBuyPos("A").unfinishedBalance(), balance) << direction;
        EXPECT_EQ(e.getCollateralPos("A").unfinishedCloseQty(), 0) << direction;
        EXPECT_EQ(e.getMarginBuyPos("A").unfinishedCloseQty(), 0) << direction;
        EXPECT_TRUE(e.orders().openOrders().empty()) << direction;
    }
    MatchingEnginePlugin::SimulatorManager::registerEngine(simulator);
}

// The account holds 700 collateral and 300 margin-bought shares and sells 1000. The expected order
// is margin-bought shares first, whether the sale fills in one row or in two, and the frozen
// quantities must follow the same split.
TEST_F(Simulator, SaleSplitsMarginBoughtSharesFirst) {
    for (bool twoRows : {false, true}) {
        SCOPED_TRACE(twoRows ? "200 then 800" : "one row");
        ConstantSP h = create(marginConfig(3, 1), fullReference({"A"}, WED, NEXT_TUE),
                              twoRows ? "split2" : "split1");
        MarginTradingEngine& e = engine(h);
        bar(h, 40);
        once([&](const ConstantSP& eh) {
            submit(eh, {{"A", at(WED, 14, 40), 5, 11, 700, 1}, {"A", at(WED, 14, 40), 5, 11, 300, 3}});
        });
        bar(h, 41);
        // Starting at -1 makes the assertions below fail if the selling step did not run.
        long long collateralBefore = -1, marginBefore = -1;
        // Holdings are read before the sale is submitted, because the bar that triggers this step
        // also fills the order, and reading them afterwards would show the reduced figures.
        once([&](const ConstantSP& eh) {
            collateralBefore = engine(eh).getCollateralPos("A").positionQty();
            marginBefore = engine(eh).getMarginBuyPos("A").lots().totalQty();
            submit(eh, order(41, 9, 1000, 2));
        });
        // With a small volume only 200 shares go through at the first bar.
        bar(h, 42, 10, twoRows ? 1000 : 100000);
        ASSERT_EQ(collateralBefore, 700) << e.getTradeDetails()->getString();
        ASSERT_EQ(marginBefore, 300);
        if (twoRows) {
            // The first 200 shares come from the 300 bought on margin, which leaves 100 there and
            // the 700 collateral shares untouched. What remains frozen equals what remains to be
            // sold, 100 and 700.
            EXPECT_EQ(e.getMarginBuyPos("A").lots().totalQty(), 100) << e.getTradeDetails()->getString();
            EXPECT_EQ(e.getCollateralPos("A").positionQty(), 700);
            EXPECT_EQ(e.getMarginBuyPos("A").unfinishedCloseQty(), 100);
            EXPECT_EQ(e.getCollateralPos("A").unfinishedCloseQty(), 700);
        }
        // In the two-row case this bar has the default volume and fills the other 800: 100
        // margin-bought shares, then 700 collateral shares. In the one-row case the sale is
        // already complete.
        bar(h, 44);
        EXPECT_EQ(e.getMarginBuyPos("A").lots().totalQty(), 0) << e.getTradeDetails()->getString();
        EXPECT_EQ(e.getCollateralPos("A").positionQty(), 0);
        EXPECT_EQ(e.getMarginBuyPos("A").unfinishedCloseQty(), 0);
        EXPECT_EQ(e.getCollateralPos("A").unfinishedCloseQty(), 0);
        // The margin-bought shares are gone, so the debt of 300 * 11 must have been repaid from
        // the sale.
        EXPECT_NEAR(e.getMarginBuyPos("A").debt(), 0, 1e-9);
    }
}

// Splits the reservation of a margin buy into its two ends: the filled part turns into debt, the
// open part stays reserved at the limit price until the cancellation gives it back.
TEST_F(Simulator, CancelledPartialMarginBuyReleasesItsReservation) {
    ConstantSP h = create(marginConfig(3, 1), fullReference({"A"}, WED, NEXT_TUE));
    MarginTradingEngine& e = engine(h);
    bar(h, 40);
    once([&](const ConstantSP& eh) { submit(eh, order(40, 11, 50000, 3)); });
    bar(h, 41);
    const long long first = e.getMarginBuyPos("A").lots().totalQty();
    ASSERT_GT(first, 0);
    ASSERT_LT(first, 50000);
    // The reserved balance is the open quantity times the limit price with no fee added, unlike
    // the frozen cash of a collateral buy.
    EXPECT_NEAR(e.getMarginBuyPos("A").unfinishedBalance(), (50000 - first) * 11, 1e-6);
    // Cancels by symbol in the next step, which runs when bar 42 arrives; the further bar gives
    // the cancellation time to come through.
    once([&](const ConstantSP& eh) {
        std::vector<ConstantSP> args{eh, new String("A")};
        manager().cancelOrder(heap, args);
    });
    bar(h, 42);
    bar(h, 43);
    // Read again and not taken from first, as more shares may fill before the cancellation takes
    // effect. The debt must match this later quantity.
    const long long filled = e.getMarginBuyPos("A").lots().totalQty();
    ASSERT_LT(filled, 50000);
    EXPECT_NEAR(e.getMarginBuyPos("A").unfinishedBalance(), 0, 1e-6) << e.getTradeDetails()->getString();
    EXPECT_NEAR(e.getMarginBuyPos("A").debt(), filled * 11, 1e-6);
    EXPECT_TRUE(e.orders().openOrders().empty());
}

TEST_F(Simulator, FillsOfOneInsertReachOnTradeOnce) {
    // Day bars fill at the insert: three orders, their rows in one pass.
    ConstantSP h = create(marginConfig(4, 1), fullReference({"A"}, WED, NEXT_TUE));
    once([&](const ConstantSP& eh) {
        submit(eh, {{"A", at(WED, 15), 5, 11, 100, 1}, {"A", at(WED, 15), 5, 11, 100, 1},
                    {"A", at(WED, 15), 5, 11, 100, 3}});
    });
    append(h, barTable({{"A", at(WED, 15), 10}}));
    append(h, barTable({{"A", at(THU, 15), 10}}));
    // The three fills share one insert, so they must arrive as one onTrade call whose event holds
    // three entries. onOrder is not bundled in that way: three orders lead to six calls.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "onTrade"), 1);
    ASSERT_EQ(tradeEvents.size(), 1u);
    EXPECT_EQ(tradeEvents[0]->size(), 3);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "onOrder"), 6);
    (void)T;
}

}  // namespace
}  // namespace margintest

namespace margintest {
namespace {

// Level-2 snapshots of A: one bid and one offer level.
TableSP snapshots(const std::vector<std::tuple<long long, double, double, double>>& rows) {
    // A tuple holds time, last price, bid and offer. The rest is the same in each row: price
    // limits of 20 and 5 and 10000 shares on both sides, enough to fill the orders of these tests
    // in full.
    std::vector<std::string> symbols, sources;
    std::vector<long long> times, totals, bidQty, offerQty;
    std::vector<double> last, up, down, bids, offers;
    for (const auto& r : rows) {
        symbols.push_back("A");
        sources.push_back("XSHG");
        times.push_back(std::get<0>(r));
        last.push_back(std::get<1>(r));
        up.push_back(20);
        down.push_back(5);
        totals.push_back(10000);
        bids.push_back(std::get<2>(r));
        offers.push_back(std::get<3>(r));
        bidQty.push_back(10000);
        offerQty.push_back(10000);
    }
    // Number of levels per row: arrayColumn takes the values as one flat vector and cuts it by
    // these counts.
    const std::vector<int> one(rows.size(), 1);
    const NameTypeList& cols = stockSnapshotBufferCols();
    // Names come from the buffer layout and values are matched to them by position, so the vectors
    // must stay in the order of that layout.
    return Util::createTable(cols.names, {krvtest::strings(symbols), krvtest::strings(sources),
                                          krvtest::longs(times, DT_TIMESTAMP), krvtest::doubles(last),
                                          krvtest::doubles(up), krvtest::doubles(down), krvtest::longs(totals),
                                          krvtest::longs(totals), bttest::arrayColumn(krvtest::doubles(bids), one),
                                          bttest::arrayColumn(krvtest::longs(bidQty), one),
                                          bttest::arrayColumn(krvtest::doubles(offers), one),
                                          bttest::arrayColumn(krvtest::longs(offerQty), one)});
}

using Snapshots = MarginTest;

TEST_F(Snapshots, LendingSaleRestsUntilTheBidsReachIt) {
    DictionarySP config = marginConfig(1, 1);
    ConstantSP h = create(config, fullReference({"A"}, WED, NEXT_TUE));
    MarginTradingEngine& e = engine(h);
    // The price of 10.5 is above the latest price of 10, as a lending sale requires, and above the
    // bids of 9.9 and 10.2, so the order is accepted but finds no buyer.
    next = [&](const ConstantSP& eh) { submit(eh, {{"A", at(WED, 10), 5, 10.5, 1000, 4}}); };
    append(h, snapshots({{at(WED, 10), 10, 9.9, 10.1}, {at(WED, 10, 1), 10, 10.2, 10.3}}));
    // It enters the simulator as a sell: a buy at 10.5 would have taken the offers at 10.3.
    EXPECT_EQ(e.getSecuLendingPos("A").lots().totalQty(), 0) << e.getTradeDetails()->getString();
    EXPECT_EQ(e.orders().openOrders().size(), 1u);
    // The bid rises to 10.6, above the limit of 10.5, and its 10000 shares cover the 1000 offered,
    // so the order fills completely and leaves the open orders.
    append(h, snapshots({{at(WED, 10, 2), 10.6, 10.6, 10.7}, {at(WED, 10, 3), 10.6, 10.6, 10.7}}));
    EXPECT_EQ(e.getSecuLendingPos("A").lots().totalQty(), 1000) << e.getTradeDetails()->getString();
    EXPECT_TRUE(e.orders().openOrders().empty());
}

TEST_F(Snapshots, NullLastPriceRefusesTheTable) {
    ConstantSP h = create(marginConfig(1, 1), fullReference({"A"}, WED, NEXT_TUE));
    TableSP table = snapshots({{at(WED, 10), 10, 9.9, 10.1}, {at(WED, 10, 1), 10, 10.2, 10.3}});
    // Rows are counted from 0, here and in the message, so this is the second snapshot; the first
    // one is valid.
    table->getColumn("lastPrice")->setNull(1);
    EXPECT_EQ(krvtest::errorOf([&] { append(h, table); }),
              "[PLUGIN::BACKTEST] Null lastPrice in quotation row 1 of symbol A; the table is refused.");
    // A trade date of 0 shows that the valid first row was not processed either: the check covers
    // the table before the clock moves.
    EXPECT_EQ(engine(h).clock().tradeDate(), 0);
}

}  // namespace
}  // namespace margintest

namespace margintest {
namespace {

TEST_F(Snapshots, MoreThanFiftyLevelsRefuseTheTable) {
    ConstantSP h = create(marginConfig(1, 1), fullReference({"A"}, WED, NEXT_TUE));
    TableSP table = snapshots({{at(WED, 10), 10, 9.9, 10.1}, {at(WED, 10, 1), 10, 10.2, 10.3}});
    // The flat vectors serve both rows: 1 level for row 0 and 51 for row 1 make 52 values, and 51
    // is the smallest count above the limit of 50.
    std::vector<double> bids(52, 9.5);
    std::vector<long long> qtys(52, 100);
    std::vector<std::string> names;
    std::vector<ConstantSP> columns;
    for (INDEX c = 0; c < table->columns(); ++c) {
        names.push_back(table->getColumnName(c));
        columns.push_back(table->getColumn(c));
    }
    // Columns 8 and 9 are bid prices and bid quantities. Both get the same counts, so the number
    // of levels is what the table is refused for.
    columns[8] = bttest::arrayColumn(krvtest::doubles(bids), {1, 51});
    columns[9] = bttest::arrayColumn(krvtest::longs(qtys), {1, 51});
    EXPECT_EQ(krvtest::errorOf([&] { append(h, Util::createTable(names, columns)); }),
              "[PLUGIN::BACKTEST] More than 50 levels in quotation row 1 of symbol A; the table is refused.");
}

}  // namespace
}  // namespace margintest

namespace margintest {
namespace {

TEST_F(Simulator, OpenOrdersOfTheAccount) {
    ConstantSP h = create(marginConfig(3, 1), fullReference({"A"}, WED, NEXT_TUE));
    bar(h, 40);
    // A buy limit of 9 is below the bar price of 10, so the order stays open with its full
    // quantity of 100.
    once([&](const ConstantSP& eh) { submit(eh, order(40, 9, 100, 1)); });
    bar(h, 41);
    std::vector<ConstantSP> args{h};
    TableSP open = manager().getOpenOrders(heap, args).staticCast<Table>();
    ASSERT_EQ(open->rows(), 1);
    EXPECT_EQ(open->columns(), 8);
    EXPECT_EQ(open->getColumn("openQty")->getLong(0), 100);
    EXPECT_EQ(open->getColumn("direction")->getInt(0), 1);
    // Void constants fill the second to fourth arguments so that true lands in the fifth, the
    // option that this mode refuses.
    std::vector<ConstantSP> queue{h, Util::createConstant(DT_VOID), Util::createConstant(DT_VOID),
                                  Util::createConstant(DT_VOID), new Bool(true)};
    EXPECT_EQ(krvtest::errorOf([&] { manager().getOpenOrders(heap, queue); }),
              "[PLUGIN::BACKTEST] Not support isIncludeUpdateOrderLastPosition in this mode.");
}

}  // namespace
}  // namespace margintest
