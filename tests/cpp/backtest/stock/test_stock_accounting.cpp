// Stock accounting: cash, frozen amounts, lots, fees, realized profit and
// loss and rejection texts, for immediate fills (matchingMode 3) and for
// fills the simulator reports.
#include "backtest/stock/stock_fixture.h"
#include "backtest/support/fill_events.h"
#include "krv/matching_engine.h"
#include "util/Schema.h"

namespace sttest {
namespace {

// One row of the table test. Orders in the same inner vector go into a single submit call, while
// separate inner vectors become separate calls. The expected quantities are those of symbol A
// alone, and an empty expectReject means that no order was refused.
struct AccountingCase {
    const char* name;
    double cash;
    std::function<void(const DictionarySP&)> configure;
    std::vector<std::vector<Order>> messages;  // submitted one after another
    double expectCash;
    long long expectLong;
    long long expectShort;
    double expectFees;
    double expectRealized;
    std::string expectReject;
};

class StockAccounting : public StockTest {};

// Runs each case on its own engine and reads cash, position, fees, realized result and last
// rejection once the case's messages are in. The expected amounts follow from a fee of 0.1% on
// opening trades and 0.3% on closing trades, except where a case configures its own commission.
TEST_F(StockAccounting, ImmediateFillsInMatchingModeThree) {
    auto none = [](const DictionarySP&) {};
    // Buying 1000 at 10 takes 10,000 plus a fee of 10, so 100,000 falls to 89,990 and the fee
    // counts as realized loss at once. Selling them at 10.5 brings in 10,500 less 31.5, which
    // gives 100,458.5 in cash, 41.5 in fees and 500 - 41.5 = 458.5 realized. A short open also
    // takes its amount out of the available cash: 100 shares at 10 leave 100,000 - 1,000 - 1 =
    // 98,999.
    const std::vector<AccountingCase> cases = {
        {"buy at the last price", 100000, none, {{{"A", 1, 1000}}}, 89990, 1000, 0, 10, -10, ""},
        {"cost equal to the cash", 10010, none, {{{"A", 1, 1000, 10}}}, 0, 1000, 0, 10, -10, ""},
        {"one cent more", 10009.99, none, {{{"A", 1, 1000, 10}}}, 10009.99, 0, 0, 0, 0,
         "Insufficient available cash. (Available cash: 10009.990000)"},
        {"minimum fee", 100000,
         [](const DictionarySP& d) {
             // At a commission of 0.0003 the fee on 100 shares at 10 would be 0.3, so the minimum
             // applies and 5 is charged: 100,000 - 1,000 - 5 = 98,995.
             d->set(new String("enableMinimumPerTransactionFee"), new Bool(true));
             d->set(new String("commission"), new Double(0.0003));
         },
         {{{"A", 1, 100}}}, 98995, 100, 0, 5, -5, ""},
        {"two buys each affordable alone", 15000, none, {{{"A", 1, 1000}, {"A", 1, 1000}}}, 4990, 1000, 0, 10, -10,
         "Insufficient available cash. (Available cash: 4990.000000)"},
        {"sell-close restricted to earlier days", 100000,
         [](const DictionarySP& d) { d->set(new String("enableSellCloseRestrict"), new Bool(true)); },
         {{{"A", 1, 1000}}, {{"A", 3, 1000}}}, 89990, 1000, 0, 10, -10,
         "Insufficient position to close. (Order quantity: 1000, closable position: 0)"},
        {"sell-close of today's shares", 100000, none, {{{"A", 1, 1000}}, {{"A", 3, 1000, 10.5}}}, 100458.5, 0, 0,
         41.5, 458.5, ""},
        {"close without a position", 100000, none, {{{"B", 3, 100, 10}}}, 100000, 0, 0, 0, 0,
         "Symbol B does not have any position information."},
        {"short open then buy-close", 100000, none, {{{"A", 2, 1000}}, {{"A", 4, 1000, 9.5}}}, 100461.5, 0, 0, 38.5,
         461.5, ""},
        {"buy-close beyond the short side", 100000, none, {{{"A", 2, 100}}, {{"A", 4, 200, 9.5}}}, 98999, 0, 100, 1,
         -1, "Insufficient position to close. (Order quantity: 200, closable position: 100)"},
    };
    int n = 0;
    for (const AccountingCase& c : cases) {
        SCOPED_TRACE(c.name);
        DictionarySP cfg = config(4, c.cash);
        set(cfg, "matchingMode", new Int(3));
        // The case adjusts the dictionary before create receives it, so its settings are there
        // when the engine is built.
        c.configure(cfg);
        // The running number gives each case an engine name of its own.
        ConstantSP handle = create("acct" + std::to_string(n++), cfg);
        // The bar has to come before the orders: it sets the last price of 10 at which orders
        // without a price of their own are filled.
        append(handle, bars({{"A", at(JAN02, 15, 0), 10, 11, 9}}));
        for (const std::vector<Order>& message : c.messages) submit(handle, message, at(JAN02, 15, 0));
        StockBacktestEngine& e = engineOf(handle);
        EXPECT_NEAR(availableCashOf(*e.accountInfo()), c.expectCash, 1e-6);
        // A case without a fill in A may leave no position for it, so a null pointer counts as
        // zero on both sides.
        const StockPosition* a = e.account().find("A");
        EXPECT_EQ(a == nullptr ? 0 : a->getPositionQty(true), c.expectLong);
        EXPECT_EQ(a == nullptr ? 0 : a->getPositionQty(false), c.expectShort);
        EXPECT_NEAR(e.ledger().summary().totalFee, c.expectFees, 1e-6);
        EXPECT_NEAR(e.settledPnl(), c.expectRealized, 1e-6);
        EXPECT_EQ(lastReject(e), c.expectReject);
    }
}

// A refused row still uses up an id. Callers can therefore match the returned ids to the submitted
// rows by position.
TEST_F(StockAccounting, ResultIdsAreConsecutiveWhenARowIsRejected) {
    DictionarySP cfg = config(4, 15000);
    set(cfg, "matchingMode", new Int(3));
    ConstantSP handle = create("ids", cfg);
    append(handle, bars({{"A", at(JAN02, 15, 0), 10, 11, 9}}));
    // The first buy costs 10,010 and leaves 4,990, so the second one is refused. The third needs
    // only 1,001 and passes, which puts the refused row between two accepted ones.
    ConstantSP ids = submit(handle, {{"A", 1, 1000}, {"A", 1, 1000}, {"A", 1, 100}}, at(JAN02, 15, 0));
    ASSERT_EQ(ids->size(), 3);
    EXPECT_EQ(ids->getLong(1), ids->getLong(0) + 1);
    EXPECT_EQ(ids->getLong(2), ids->getLong(0) + 2);
}

// A fill as the simulator reports it: order id, symbol, direction, order
// price and quantity, trade price and quantity, status.
Fill tradeRow(long long simulatorId, const std::string& symbol, int side, double orderPrice, long long orderQty,
              double tradePrice, long long tradeQty, int status) {
    Fill fill;
    // This is the simulator's number, not the id that submit returns. The engine looks its own
    // order up by it, and a fill with an unknown number raises an error.
    fill.orderId = simulatorId;
    fill.symbol = symbol;
    // The simulator knows only the side of a trade: the tests pass 2 for the fills of a sell-close
    // that was submitted with direction 3.
    fill.direction = static_cast<Direction>(side);
    fill.sendTime = at(JAN02, 15, 0);
    fill.orderPrice = orderPrice;
    fill.orderQty = orderQty;
    fill.tradeTime = at(JAN02, 15, 0);
    fill.tradePrice = tradePrice;
    fill.tradeQty = tradeQty;
    // Codes used by the tests: 0 is a fill that leaves the order open, 1 the fill that completes
    // it, 2 a cancel of the rest, -1 a rejected order and -2 a refused cancel.
    fill.orderStatus = static_cast<OrderStatus>(status);
    fill.sysReceiveTime = NULL_LONG;
    return fill;
}

// Fills reported while the simulator matches market data: each delivered on its own once it returns.
void report(StockBacktestEngine& e, const std::vector<Fill>& fills) {
    bttest::post(e, fills);
    // An error raised by one of the fills comes out of this call, so tests that expect one wrap
    // the whole report call.
    e.orders().deliverEach();
}

// Orders resting in the simulator (limit prices away from the bar), with
// fills reported as trade rows.
class StockFills : public StockTest {
protected:
    // Creates an engine whose only quotation is a bar of A at 10. A buy at 9 or a sale at 12 then
    // stays open until the test reports a fill for it.
    ConstantSP start(double cash = 100000) {
        DictionarySP cfg = config(3, cash);
        set(cfg, "matchingMode", new Int(1));
        ConstantSP handle = create("fills", cfg);
        append(handle, bars({{"A", at(JAN02, 10, 0), 10}}));
        return handle;
    }
    // Works only while the order is open, because at() throws for an id that is no longer in
    // openOrders. Tests that report several fills read the number before the first one.
    long long simulatorId(StockBacktestEngine& e, long long orderId) { return e.orders().openOrders().at(orderId).matchingOrderId; }
    void feed(StockBacktestEngine& e, const std::vector<Fill>& fills) { report(e, fills); }
};

// Follows the frozen estimate of a buy through two fills, both cheaper than the order price. What
// was frozen too much comes back only when the order is finished.
TEST_F(StockFills, PartialFillsReleaseTheEstimateStepByStep) {
    ConstantSP handle = start();
    const long long id = submit(handle, {{"A", 1, 1000, 9}}, at(JAN02, 10, 0))->getLong(0);
    StockBacktestEngine& e = engineOf(handle);
    ASSERT_EQ(e.orders().openOrders().count(id), 1u) << "the order rests below the bar";
    // The estimate is the order amount at its limit price plus the 0.1% fee: 9 x 1000 x 1.001 =
    // 9,009.
    EXPECT_NEAR(e.orders().openOrders().at(id).frozenCash, 9009, 1e-9);
    EXPECT_NEAR(availableCashOf(*e.accountInfo()), 90991, 1e-9);
    const long long sim = simulatorId(e, id);
    feed(e, {tradeRow(sim, "A", 1, 9, 1000, 8.9, 400, 0)});
    // The fill costs 8.9 x 400 x 1.001 = 3,563.56. Cash and frozen amount both fall by that sum,
    // so the available cash stays at 90,991.
    EXPECT_NEAR(e.orders().openOrders().at(id).frozenCash, 9009 - 3563.56, 1e-6);
    EXPECT_NEAR(availableCashOf(*e.accountInfo()), 90991, 1e-6);
    feed(e, {tradeRow(sim, "A", 1, 9, 1000, 8.8, 600, 1)});
    EXPECT_EQ(e.orders().openOrders().count(id), 0u);
    // The last fill costs 8.8 x 600 x 1.001 = 5,285.28, while 5,445.44 was still frozen. The
    // difference of 160.16 is released, which lifts the available cash from 90,991 to 91,151.16.
    EXPECT_NEAR(availableCashOf(*e.accountInfo()), 100000 - 3563.56 - 5285.28, 1e-6);
    EXPECT_EQ(e.account().find("A")->getPositionQty(true), 1000);
    EXPECT_EQ(onTradeCalls, 2);
}

TEST_F(StockFills, CancelAfterAPartialFillReturnsTheRest) {
    ConstantSP handle = start();
    const long long id = submit(handle, {{"A", 1, 1000, 9}}, at(JAN02, 10, 0))->getLong(0);
    StockBacktestEngine& e = engineOf(handle);
    const long long sim = simulatorId(e, id);
    // In the cancel row the 600 is the quantity withdrawn, not traded. Only 400 shares are booked,
    // at 9 x 400 x 1.001 = 3,603.6, and the remaining estimate is released.
    feed(e, {tradeRow(sim, "A", 1, 9, 1000, 9, 400, 0), tradeRow(sim, "A", 1, 9, 1000, 0, 600, 2)});
    EXPECT_NEAR(availableCashOf(*e.accountInfo()), 100000 - 3603.6, 1e-6);
    EXPECT_EQ(e.account().find("A")->getPositionQty(true), 400);
    // A refused cancel of the finished order changes nothing.
    feed(e, {tradeRow(sim, "A", 1, 9, 1000, 0, 0, -2)});
    EXPECT_NEAR(availableCashOf(*e.accountInfo()), 100000 - 3603.6, 1e-6);
}

TEST_F(StockFills, ARejectedSellCloseFreesItsQuantity) {
    ConstantSP handle = start();
    StockBacktestEngine& e = engineOf(handle);
    e.capabilities().positionSetting->setPositionImpl("A", 1000, 10, 10, false, true);
    const long long id = submit(handle, {{"A", 3, 600, 12}}, at(JAN02, 10, 0))->getLong(0);
    const StockPosition* a = e.account().find("A");
    // The pending sale of 600 holds its shares, which leaves 400 of the 1000 free to close.
    EXPECT_EQ(a->getFreePositionQty(true), 400);
    // The row carries a quantity of 600 with status -1, so it must release the shares instead of
    // booking a sale.
    feed(e, {tradeRow(simulatorId(e, id), "A", 2, 12, 600, 0, 600, -1)});
    EXPECT_EQ(a->getFreePositionQty(true), 1000);
}

// An order the simulator refuses (its engine dropped behind the backtest's
// back) holds nothing: neither the cash of a buy nor the shares of a sale.
TEST_F(StockFills, AnOrderTheSimulatorRefusesHoldsNothing) {
    ConstantSP handle = start();
    StockBacktestEngine& e = engineOf(handle);
    e.capabilities().positionSetting->setPositionImpl("A", 1000, 10, 10, false, true);
    // This smart pointer keeps the engine alive after its removal from the registry, so that it
    // can be registered again at the end.
    MatchingEnginePlugin::MatchEngineSP simulator =
        MatchingEnginePlugin::SimulatorManager::findEngine(e.stockEngines().singleEngine);
    ASSERT_FALSE(simulator.isNull());
    ASSERT_TRUE(MatchingEnginePlugin::SimulatorManager::removeEngine(
        MatchingEnginePlugin::SimulatorManager::identity(simulator.get())));
    const double cash = availableCashOf(*e.accountInfo());
    // Direction 1 would hold cash and direction 3 would hold shares, so the two runs cover both
    // kinds of reservation.
    for (int direction : {1, 3}) {
        EXPECT_EQ(krvtest::errorOf([&] { submit(handle, {{"A", direction, 100, 10}}, at(JAN02, 10, 0)); }),
                  "must pass a engine to insertMsg")
            << direction;
        EXPECT_DOUBLE_EQ(availableCashOf(*e.accountInfo()), cash) << direction;
        EXPECT_EQ(e.account().find("A")->getFreePositionQty(true), 1000) << direction;
        // An order left here would have no counterpart in the simulator that could ever fill or
        // cancel it.
        EXPECT_TRUE(e.orders().openOrders().empty()) << direction;
    }
    // The registry is reached through static calls and outlives this test's scope, so the engine
    // is put back as it was found.
    MatchingEnginePlugin::SimulatorManager::registerEngine(simulator);
}

// Covers deliverFills, which books a whole batch and makes one onTrade call for it, unlike
// deliverEach in report.
TEST_F(StockFills, AFailingRowStillLetsTheBatchBook) {
    ConstantSP handle = start();
    const long long id = submit(handle, {{"A", 1, 1000, 9}}, at(JAN02, 10, 0))->getLong(0);
    StockBacktestEngine& e = engineOf(handle);
    const long long sim = simulatorId(e, id);
    // Two fills of one batch: the first names an order the engine never sent.
    bttest::post(e, {tradeRow(sim + 100, "A", 1, 9, 1000, 9, 1000, 1), tradeRow(sim, "A", 1, 9, 1000, 9, 1000, 1)});
    const int tradesBefore = onTradeCalls;
    // The error of the first row is raised only after the second row has been booked, as the
    // checks below show.
    EXPECT_EQ(krvtest::errorOf([&] { e.orders().deliverFills(heap); }),
              "[PLUGIN::BACKTEST] cannot find simulator order id " + std::to_string(sim + 100) + ".");
    EXPECT_EQ(e.account().find("A")->getPositionQty(true), 1000) << "the later fill is booked";
    EXPECT_EQ(onTradeCalls, tradesBefore + 1) << "the batch's onTrade call is made";
    EXPECT_EQ(e.orders().openOrders().count(id), 0u);
}

// Fills of market data are delivered one at a time: a failing one leaves the
// later ones delivered, each with its own onTrade call, and its error is raised after them.
TEST_F(StockFills, AFailingFillOfMarketDataLetsTheLaterOnesThrough) {
    ConstantSP handle = start();
    const long long id = submit(handle, {{"A", 1, 1000, 9}}, at(JAN02, 10, 0))->getLong(0);
    StockBacktestEngine& e = engineOf(handle);
    const long long sim = simulatorId(e, id);
    const int tradesBefore = onTradeCalls;
    EXPECT_EQ(krvtest::errorOf([&] {
                  // The good fills of 400 and 600 surround the one with the unknown number, so the
                  // order can only be completed if delivery goes on after the failure.
                  report(e, {tradeRow(sim, "A", 1, 9, 1000, 9, 400, 0), tradeRow(sim + 100, "A", 1, 9, 1000, 9, 1000, 1),
                             tradeRow(sim, "A", 1, 9, 1000, 9, 600, 1)});
              }),
              "[PLUGIN::BACKTEST] cannot find simulator order id " + std::to_string(sim + 100) + ".");
    EXPECT_EQ(e.account().find("A")->getPositionQty(true), 1000);
    // Two calls for the two good fills; the failing one makes none.
    EXPECT_EQ(onTradeCalls, tradesBefore + 2);
    EXPECT_EQ(e.orders().openOrders().count(id), 0u);
    // The error must not leave fills queued, or a later delivery would book them.
    EXPECT_FALSE(e.orders().hasUndelivered());
}

TEST_F(StockFills, AClosingFillBeyondTheLotsChangesNothing) {
    ConstantSP handle = start();
    StockBacktestEngine& e = engineOf(handle);
    e.capabilities().positionSetting->setPositionImpl("A", 500, 10, 10, false, true);
    const long long id = submit(handle, {{"A", 3, 500, 12}}, at(JAN02, 10, 0))->getLong(0);
    const double cash = availableCashOf(*e.accountInfo());
    // The fill claims 700 shares although both the order and the position have 500.
    const Fill fill = tradeRow(simulatorId(e, id), "A", 2, 12, 500, 12, 700, 1);
    // The check has to come before any booking, since a sale that fails halfway would leave its
    // proceeds in the cash.
    EXPECT_EQ(krvtest::errorOf([&] { report(e, {fill}); }), "[PLUGIN::BACKTEST] Close position failed.");
    EXPECT_NEAR(availableCashOf(*e.accountInfo()), cash, 1e-9);
    EXPECT_EQ(e.account().find("A")->getPositionQty(true), 500);
    EXPECT_EQ(e.orders().openOrders().at(id).tradeQty, 0) << "the order is not updated either";
}

}  // namespace
}  // namespace sttest

namespace sttest {
namespace {

TEST_F(StockFills, FillsFeedTheBoundRealTimeTables) {
    ConstantSP handle = start();
    StockBacktestEngine& e = engineOf(handle);
    RealTimeOutputTables tables;
    // A table with only the symbol column lacks the rest of the position layout and must be
    // refused.
    tables.position = Util::createTable({"symbol"}, {DT_STRING}, 0, 1);
    EXPECT_EQ(krvtest::errorOf([&] { e.setRealTimeOutputTable(heap, tables); }),
              "[PLUGIN::BACKTEST] wrong table structure for position");
    EXPECT_TRUE(e.ledger().realTimeTables().position.isNull()) << "a failed check binds nothing";
    const NameTypeList& positions = positionCols();
    // Names and types come from the engine's own column lists, so these tables pass the check.
    tables.position = Util::createTable(positions.names, positions.types, 0, 1);
    tables.totalPortfolios = Util::createTable(e.ledger().portfolios().colNames, e.ledger().portfolios().colTypes, 0, 1);
    e.setRealTimeOutputTable(heap, tables);
    const long long id = submit(handle, {{"A", 1, 1000, 9}}, at(JAN02, 10, 0))->getLong(0);
    report(e, {tradeRow(simulatorId(e, id), "A", 1, 9, 1000, 9, 400, 0)});
    auto rowsOf = [](const ConstantSP& t) { return static_cast<Table&>(*t).rows(); };
    // The test's handles refer to the same tables the engine writes to, so the single fill shows
    // up here as one row in each.
    EXPECT_EQ(rowsOf(tables.position), 1);
    EXPECT_EQ(rowsOf(tables.totalPortfolios), 1);
    EXPECT_EQ(static_cast<Table&>(*tables.position).getColumn("longPosition")->getLong(0), 400);
}

}  // namespace
}  // namespace sttest
