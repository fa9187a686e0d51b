// The stock minute and day bar engine and its handler, through the entry
// points and through the direct bar feed the backtests use.
#include <cmath>

#include "Stock/MidLowSnapshotEngine.h"
#include "test_snapshot_helpers.h"

namespace snaptest {
namespace {

// Fixture for the bar engine tests. A test makes an engine, sends orders and bars through the
// inherited helpers, then reads back the rows written to the details table. Making another engine
// in the same test starts the details afresh, so results() without an argument covers the latest
// engine only.
class BarEngineTest : public SimEngineTest {
protected:
    // Rejection details are switched on for the tests that read a refusal's text. The list is
    // taken by value, so the caller's options stay as they were.
    MatchEngineSP minute(const std::string& exchange = "XSHE", std::vector<std::pair<std::string, double>> c = {}) {
        c.push_back({"outputRejectDetails", 1});
        return make(STOCK_MINUTE, exchange, c);
    }
    MatchEngineSP day(const std::string& exchange = "XSHE", std::vector<std::pair<std::string, double>> c = {}) {
        c.push_back({"outputRejectDetails", 1});
        return make(STOCK_DAY, exchange, c);
    }
    // An open of 0 stands for "same as the close", so only tests that tell the two prices apart
    // pass one. The parameters run low, high, close, volume, open, while the record holds the open
    // before the low.
    Bar bar(const std::string& sym, long long time, double low, double high, double close, long long volume,
            double open = 0) {
        return {sym, time, open == 0 ? close : open, low, high, close, volume};
    }
    // Rows from `from` on whose status is not the acknowledgement's.
    std::vector<Row> results(INDEX from = 0) const {
        std::vector<Row> out;
        // Acknowledgements are dropped here so that expectations list only fills, withdrawals and
        // refusals. The index counts rows of the details table, acknowledgements included, which
        // is why tests take it from details->rows().
        for (const Row& r : rows(from))
            if (r.status != ACKNOWLEDGED) out.push_back(r);
        return out;
    }
};

// A partial fill has status 0 and the one that completes the order has status 1. Of 1000 bought, a
// bar of 450 gives 400, and the 600 left are covered by the next bar's 2000. That bar's low equals
// the order price, which is enough for a buy to fill.
TEST_F(BarEngineTest, MinuteLimitOrdersRestAndFillAgainstLaterBarsByBoard) {
    minute();
    const long long id = order(buy("000001", at(9, 31), 10.00, 1000));
    bars({bar("000001", at(9, 32), 9.98, 10.05, 10.0, 450)});
    // Board 0 buys trade in lots of 100, at the order's own price.
    EXPECT_EQ(results(), (std::vector<Row>{{id, at(9, 32), 10.00, 400, 0}}));
    bars({bar("000001", at(9, 33), 10.00, 10.05, 10.0, 2000)});
    EXPECT_EQ(results(), (std::vector<Row>{{id, at(9, 32), 10.00, 400, 0}, {id, at(9, 33), 10.00, 600, 1}}));
    EXPECT_EQ(openOrders()->size(), 0);

    // Sells are not rounded on board 0.
    const INDEX from = details->rows();
    // The same volume of 450 that gave the buy 400 gives the sell all 450.
    const long long s = order(sell("000001", at(9, 34), 10.00, 1000));
    bars({bar("000001", at(9, 35), 9.99, 10.05, 10.0, 450)});
    EXPECT_EQ(results(from), (std::vector<Row>{{s, at(9, 35), 10.00, 450, 0}}));
}

TEST_F(BarEngineTest, BoardQuantityRules) {
    struct Case {
        const char* name;
        std::string exchange, sym;
        bool dayBars;
        // The filled quantity is compared only for accepted orders; refused cases leave it at 0.
        long long qty, volume, filled;
        const char* refused;  // null when accepted
    };
    const char* qty = "The order qty does not match the requirements.";
    // A bar volume of 457 separates the rounding rules: board 2 cuts it to 450, board 1 fills 457.
    // An accepted 100,001 still fills only the bar's 1000.
    const Case cases[] = {
        {"board 2 rounds fills to 10", "XSHE", "123456", false, 1000, 457, 450, nullptr},
        {"board 2 refuses 105", "XSHE", "123456", false, 105, 1000, 0, qty},
        {"board 1 refuses 100,001 on minute bars", "XSHG", "688001", false, 100001, 1000, 0, qty},
        {"board 1 takes 100,001 on day bars", "XSHG", "688001", true, 100001, 1000, 1000, nullptr},
        {"board 1 refuses 199", "XSHG", "688001", true, 199, 1000, 0, qty},
        {"board 1 does not round", "XSHG", "688001", false, 1000, 457, 457, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // In day mode the bar goes in first and the order is matched as it enters, although its
        // time is earlier than the bar's. In minute mode the order has to be waiting before the
        // bar that fills it arrives.
        if (c.dayBars) {
            day(c.exchange);
            bars({bar(c.sym, at(15, 0), 9.9, 10.1, 10.0, c.volume)});
            order(buy(c.sym, at(9, 31), 10.00, c.qty));
        } else {
            minute(c.exchange);
            order(buy(c.sym, at(9, 31), 10.00, c.qty));
            bars({bar(c.sym, at(9, 32), 9.9, 10.1, 10.0, c.volume)});
        }
        std::vector<Row> r = results();
        ASSERT_FALSE(r.empty());
        if (c.refused) {
            EXPECT_EQ(r[0].status, ORDER_REJECTED);
            EXPECT_EQ(text(details->rows() - 1), c.refused);
        } else {
            // Only the first row is compared, because a day order filled in part is followed by a
            // second row that withdraws the rest.
            EXPECT_EQ(r[0].qty, c.filled);
        }
    }
}

// The buy's price equals the bar's low, which would normally fill it. What stops it is the bar
// standing at its upper limit, and for the sell at its lower limit. Both orders stay open rather
// than being refused.
TEST_F(BarEngineTest, BarsAtTheirLimitsFillNothing) {
    minute();
    order(buy("000001", at(9, 31), 9.50, 100));
    order(sell("000002", at(9, 31), 9.50, 100));
    Bar upBar = bar("000001", at(9, 32), 9.50, 9.50, 9.50, 1000);
    upBar.up = 9.50;
    Bar downBar = bar("000002", at(9, 32), 9.50, 9.50, 9.50, 1000);
    downBar.down = 9.50;
    bars({upBar, downBar});
    EXPECT_TRUE(results().empty());
    EXPECT_EQ(openOrders()->size(), 2);
}

TEST_F(BarEngineTest, MinuteMarketOrdersFillAtTheCloseAndNeverRest) {
    minute();
    // No bar has arrived yet, so there is no close to trade at. The order is refused at once, and
    // its row carries time 0 instead of a bar's time.
    long long early = order(marketOrder("000001", at(9, 31), 0, true, 1000));
    std::vector<Row> r = results();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0], (Row{early, 0, 0.0, 0, ORDER_REJECTED}));
    EXPECT_EQ(text(details->rows() - 1),
              "There are no available quotes earlier than the market order time when dataType is 4.");

    bars({bar("000001", at(9, 32), 12.0, 12.5, 12.34, 300)});
    const INDEX from = details->rows();
    // The order is matched on entry against the last bar seen, so its rows are stamped 9:32
    // although it was placed at 9:33. The bar's 300 fill at the close of 12.34 and the other 700
    // are withdrawn with status 2.
    long long id = order(marketOrder("000001", at(9, 33), 0, true, 1000));
    EXPECT_EQ(results(from), (std::vector<Row>{{id, at(9, 32), 12.34, 300, 0}, {id, at(9, 32), 0.0, 700, 2}}));
    EXPECT_EQ(openOrders()->size(), 0);
}

// Matching mode 1 prices market orders at the close and mode 2 at the open. The limit order fills
// at its own 10.50 in both modes.
TEST_F(BarEngineTest, DayBarsFillOnceAtCloseOrOpenAndWithdrawTheRest) {
    for (int mode : {1, 2}) {
        SCOPED_TRACE(mode);
        day("XSHE", {{"matchingMode", static_cast<double>(mode)}});
        long long limit = order(buy("000001", at(9, 31), 10.50, 1000));
        long long market = order(marketOrder("000001", at(9, 31), 0, false, 300));
        // The open of 10.1 differs from the close of 10.2 so that the two modes give different
        // prices. The volume of 600 fills the limit order in part, and the market order still gets
        // its full 300 from the same bar.
        Bar b = bar("000001", at(15, 0), 9.8, 10.6, 10.2, 600, 10.1);
        bars({b});
        const double m = mode == 1 ? 10.2 : 10.1;
        EXPECT_EQ(results(), (std::vector<Row>{{limit, at(15, 0), 10.50, 600, 0},
                                               {limit, at(15, 0), 0.0, 400, 2},
                                               {market, at(15, 0), m, 300, 1}}));
        EXPECT_EQ(openOrders()->size(), 0);
    }
}

TEST_F(BarEngineTest, TradingHoursOnMinuteBarsOnly) {
    const char* hours = "User orders must be placed during trading hours.";
    minute();
    order(buy("000001", at(9, 10), 10.00, 100));
    bars({bar("000001", at(9, 31), 9.9, 10.1, 10.0, 1000)});
    ASSERT_EQ(results().size(), 1u);
    EXPECT_EQ(text(details->rows() - 1), hours);

    minute("XSHE", {{"mutualTrigger", 0}});
    // Resting from 14:58, the order meets a bar stamped 15:00: outside the hours.
    long long late = order(buy("000002", at(14, 58), 10.00, 100));
    // The 14:59 bar has a low of 10.5, above the order's 10.00, so the order is still resting when
    // the 15:00 bar comes. That bar's low of 9.9 would have filled it, but the order is rejected
    // with the bar's time.
    bars({bar("000002", at(14, 59), 10.5, 10.6, 10.5, 1000), bar("000002", at(15, 0), 9.9, 10.1, 10.0, 1000)});
    std::vector<Row> r = results();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0], (Row{late, at(15, 0), 0.0, 0, ORDER_REJECTED}));
    EXPECT_EQ(text(details->rows() - 1), hours);

    day();
    bars({bar("000001", at(15, 0), 9.9, 10.1, 10.0, 1000)});
    // The 9:10 order time that minute bars refuse is accepted here, and the order fills against
    // the bar already held.
    long long dayOrder = order(buy("000001", at(9, 10), 10.00, 100));
    EXPECT_EQ(results(), (std::vector<Row>{{dayOrder, at(15, 0), 10.00, 100, 1}}));
}

TEST_F(BarEngineTest, CancelWindowsAndCancelTexts) {
    minute();
    long long id = order(buy("000001", at(9, 15, 30), 10.00, 100));
    // The lows in this test stay at 10.5, above the order's 10.00, so no fill can interfere with
    // the cancels.
    bars({bar("000001", at(9, 16), 10.5, 10.6, 10.5, 1000)});
    // The request's own time, 9:22, falls in the first closed window. The refused cancel leaves
    // the order open, as the later one at 9:31 shows by withdrawing it.
    order(cancelOf("000001", at(9, 22), id));
    bars({bar("000001", at(9, 23), 10.5, 10.6, 10.5, 1000)});
    std::vector<Row> r = results();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, CANCEL_REJECTED);
    EXPECT_EQ(text(details->rows() - 1), "An order cannot be canceled in [9:20, 9:25] or [14:57, 15:00].");

    const INDEX from = details->rows();
    order(cancelOf("000001", at(9, 31), id));
    // A minute-bar cancel waits for the next bar, so the withdrawal is stamped 9:32 and not 9:31.
    bars({bar("000001", at(9, 32), 10.5, 10.6, 10.5, 1000)});
    EXPECT_EQ(results(from), (std::vector<Row>{{id, at(9, 32), 0.0, 100, CANCELLED}}));
    // The order is already withdrawn, so this second request is refused without another bar being
    // sent.
    order(cancelOf("000001", at(9, 32), id));
    EXPECT_EQ(text(details->rows() - 1), "The order to be canceled does not exist or has been fully traded.");

    // Day bars take cancels at once and know no windows.
    day();
    long long d = order(buy("000009", at(9, 21), 10.00, 100));
    order(cancelOf("000009", at(9, 22), d));
    EXPECT_EQ(text(details->rows() - 1), "The order to be canceled does not exist or has been fully traded.");
}

TEST_F(BarEngineTest, TradeRolesInMinuteAndDayMode) {
    // Statuses 0 and 1 are the fills. Other rows, such as acknowledgements and withdrawals, are
    // left out so that the roles line up with the trades.
    auto roles = [&](int column) {
        std::vector<int> out;
        for (INDEX i = 0; i < details->rows(); ++i)
            if (details->getColumn(ticktest::D_STATUS)->getInt(i) <= 1 && details->getColumn(ticktest::D_STATUS)->getInt(i) >= 0)
                out.push_back(details->getColumn(column)->getInt(i));
        return out;
    };
    make(STOCK_MINUTE, "XSHE", {{"outputTradeRole", 1}});
    // The optional role column lands at index 11 with this configuration. Switching on further
    // output options may move it.
    const int roleColumn = 11;
    order(buy("000001", at(9, 31), 10.00, 900));
    bars({bar("000001", at(9, 32), 9.9, 10.1, 10.0, 300), bar("000001", at(9, 33), 9.9, 10.1, 10.0, 300),
          bar("000001", at(9, 34), 9.9, 10.1, 10.0, 300)});
    // The 900 fill in three parts of 300. The order's first fill has role 2, and the fills of its
    // resting remainder have role 1.
    EXPECT_EQ(roles(roleColumn), (std::vector<int>{2, 1, 1}));

    make(STOCK_DAY, "XSHE", {{"outputTradeRole", 1}});
    bars({bar("000001", at(15, 0), 9.9, 10.1, 10.0, 300)});
    order(buy("000001", at(9, 31), 10.00, 900));
    // The day order gets 300 of its 900 in a single fill. The withdrawal of the other 600 has
    // status 2, so roles() skips it.
    EXPECT_EQ(roles(roleColumn), (std::vector<int>{2}));
}

TEST_F(BarEngineTest, RefusedKindsAndEmptySymbols) {
    minute();
    // The order is acknowledged first and refused straight after, without waiting for a bar. Its
    // refusal is therefore row 1 and has time 0.
    long long id = order(marketOrder("000001", at(9, 31), 3, true, 100));
    std::vector<Row> r = rows();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].status, ACKNOWLEDGED);
    EXPECT_EQ(r[1], (Row{id, 0, 0.0, 0, ORDER_REJECTED}));
    EXPECT_EQ(text(1), "order type must be 0, 5 or 6.");
    order(buy("", at(9, 31), 10.0, 100));
    EXPECT_EQ(text(details->rows() - 1), "The symbol for the user order must not be empty.");
    order(cancelOf("", at(9, 31), 1));
    EXPECT_EQ(rows().back().status, CANCEL_REJECTED);
    // Each order of a message is a fresh record: each is acknowledged.
    const INDEX from = details->rows();
    orders({marketOrder("000001", at(9, 31), 3, true, 100), marketOrder("000001", at(9, 31), 3, true, 100)});
    EXPECT_EQ(rows(from, ACKNOWLEDGED).size(), 2u);
}

TEST_F(BarEngineTest, MinuteLimitOrdersWithoutAPositiveQuantityAreRejected) {
    minute();
    // This bar comes before the orders and does not settle them; the refusals below carry the time
    // of the next bar, 9:32.
    bars({bar("000001", at(9, 31), 9.9, 10.1, 10.0, 1000)});
    // Waiting for the next bar, then refused by the quantity check once due.
    const std::vector<long long> ids = orders({buy("000001", at(9, 31), 10.0, 0), sell("000001", at(9, 31), 10.0, -100),
                                               buy("000001", at(9, 31), 10.0, NULL_LONG)});
    bars({bar("000001", at(9, 32), 9.9, 10.1, 10.0, 1000)});
    std::vector<Row> r = results();
    ASSERT_EQ(r.size(), 3u);
    for (size_t i = 0; i < r.size(); ++i) {
        EXPECT_EQ(r[i], (Row{ids[i], at(9, 32), 0.0, 0, ORDER_REJECTED}));
        // Acknowledgement and refusal alternate in the details, one pair per order, so order i has
        // its refusal at row 2i + 1: rows 1, 3 and 5.
        EXPECT_EQ(text(2 * i + 1), "The order qty does not match the requirements.");
    }
    EXPECT_EQ(rows(0, ACKNOWLEDGED).size(), 3u);
    EXPECT_EQ(openOrders()->size(), 0);
}

TEST_F(BarEngineTest, OrdersWithoutADirectionOrAUsablePriceAreRefusedAtEntry) {
    const char* price = "The user order price cannot be greater than upLimitPrice or less than downLimitPrice.";
    struct Case {
        const char* what;
        OrderRow order;
        const char* refusal;  // null: taken
    };
    // NaN compares false with any limit, so a plain range comparison would not catch it. Direction
    // 3 is written out field by field because buy() and sell() set the direction themselves. The
    // market order shows that a price of 0 matters only for limit orders.
    const Case cases[] = {
        {"NaN limit price", buy("000001", at(9, 32), std::nan(""), 100), price},
        {"negative limit price", sell("000001", at(9, 32), -1.0, 100), price},
        {"direction 3", {"000001", at(9, 32), 5, 10.0, 100, 3}, "The direction of the user order must be 1 or 2."},
        {"market order of price 0", marketOrder("000001", at(9, 32), 0, true, 100), nullptr},
    };
    for (bool dayBars : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(dayBars ? "day " : "minute ") + c.what);
            dayBars ? day() : minute();
            // A minute market order needs a bar earlier than its own time, so this one at 9:31
            // must come before the 9:32 orders. The later bar at 9:33 is there for orders that
            // wait.
            bars({bar("000001", at(9, 31), 9.9, 10.1, 10.0, 1000)});
            order(c.order);
            bars({bar("000001", at(9, 33), 9.9, 10.1, 10.0, 1000)});
            if (c.refusal == nullptr) {
                EXPECT_TRUE(rows(0, ORDER_REJECTED).empty());
                EXPECT_FALSE(rows(0, FILLED).empty());
                continue;
            }
            std::vector<Row> r = results();
            ASSERT_EQ(r.size(), 1u);
            EXPECT_EQ(r[0].status, ORDER_REJECTED);
            EXPECT_EQ(text(details->rows() - 1), c.refusal);
            // The refusal reports the direction the order gave.
            EXPECT_EQ(details->getColumn(2)->getInt(details->rows() - 1), c.order.dir);
            EXPECT_EQ(openOrders()->size(), 0);
        }
    }
}

TEST_F(BarEngineTest, EngineIdsOpenOrdersResetAndStop) {
    minute();
    bars({});
    // An empty bar message creates no handler, and an empty order message returns no ids.
    EXPECT_TRUE(symbols().empty());
    EXPECT_TRUE(orders({}).empty());
    std::vector<long long> ids = orders({buy("A", at(9, 31), 10.0, 100), buy("B", at(9, 31), 10.0, 100),
                                         cancelOf("A", at(9, 32), 1)});
    // A cancel takes no new number: the third id is that of the order it names.
    EXPECT_EQ(ids, (std::vector<long long>{1, 2, 1}));
    EXPECT_EQ(symbols(), (std::vector<std::string>{"A", "B"}));

    TableSP none = openOrders("C");
    EXPECT_EQ(none->size(), 0);
    EXPECT_EQ(none->columns(), 8);
    // Asking for the open orders of an unknown symbol gives an empty table with its columns in
    // place, and must not create a handler for that symbol.
    EXPECT_EQ(symbols(), (std::vector<std::string>{"A", "B"}));
    // The cancel of order 1 is still waiting for a bar, so both orders count as open.
    EXPECT_EQ(openOrders()->size(), 2);

    // Stopping B drops its handler together with its open order, which is why the reset below
    // reports a row for A alone.
    engine->stopMatchEngine("B");
    EXPECT_EQ(symbols(), (std::vector<std::string>{"A"}));
    const INDEX before = details->rows();
    reset(true);
    // The waiting cancel request withdraws its order, stamped no earlier than the request.
    EXPECT_EQ(results(before), (std::vector<Row>{{1, at(9, 32), 0.0, 100, CANCELLED}}));
    EXPECT_EQ(openOrders()->size(), 0);
    // Order numbers start again at 1 after a reset.
    EXPECT_EQ(order(buy("A", at(9, 31), 10.0, 100)), 1);
    const INDEX quiet = details->rows();
    // Without the cancel flag, the reset drops the open order and writes no row for it.
    reset(false);
    EXPECT_EQ(details->rows(), quiet);
}

TEST_F(BarEngineTest, RefusedLimitsKeepTheBand) {
    minute();
    limits("000001", 0, 9.5);
    order(buy("000001", at(9, 31), 9.0, 100));
    bars({bar("000001", at(9, 32), 8.9, 9.1, 9.0, 1000)});
    EXPECT_EQ(text(details->rows() - 1),
              "The user order price cannot be greater than upLimitPrice or less than downLimitPrice.");
    limits("000001", 11.0, 9.5);
    // Had the refused upper limit of 9.0 been stored before the check, the order at 10.0 below
    // would be rejected.
    EXPECT_EQ(errorOf([&] { limits("000001", 9.0, 9.5); }), "upLimitPrice must be not less than downLimitPrice");
    // The band is still [9.5, 11.0]: an order at 10.0 passes.
    const INDEX from = details->rows();
    order(buy("000001", at(9, 33), 10.0, 100));
    bars({bar("000001", at(9, 34), 9.9, 10.1, 10.0, 1000)});
    EXPECT_EQ(results(from).at(0).status, FILLED);
}

TEST_F(BarEngineTest, NullVolumesAndLimitsReadAsNothing) {
    minute();
    order(buy("000001", at(9, 31), 10.0, 100));
    // The bar's low of 9.9 reaches the order's 10.0, so only the null volume keeps it from
    // filling. The next bar has the same prices and a volume of 1000, and fills it.
    Bar b = bar("000001", at(9, 32), 9.9, 10.1, 10.0, NULL_LONG);
    b.up = NUL;
    b.down = NUL;
    bars({b});
    EXPECT_TRUE(results().empty());
    TableSP open = openOrders();
    ASSERT_EQ(open->size(), 1);
    EXPECT_EQ(open->getColumn(5)->getLong(0), 100);
    bars({bar("000001", at(9, 33), 9.9, 10.1, 10.0, 1000)});
    EXPECT_EQ(results().at(0).qty, 100);
}

TEST_F(BarEngineTest, DirectBarFeedSharesTheEnginesHandlers) {
    minute();
    // The direct feed belongs to the concrete engine type, so the base pointer has to be cast to
    // reach it.
    auto& eng = static_cast<MidLowSnapshotEngine&>(*engine);
    order(buy("A", at(9, 31), 10.0, 200));
    MidLowFreqHqInfo bar;
    bar.tradeTime = at(9, 32);
    // Prices are integers on this path: 9900 means 9.9, just as 10000 is reported as 10.0 in the
    // details.
    bar.open = bar.low = bar.high = bar.close = 9900;
    bar.volume = 100;
    eng.insertMsg("A", bar);
    // B has had no order, so its handler is created by the bar itself. A's bar fills 100 of the
    // 200 ordered and leaves 100 resting.
    eng.insertMsg("B", bar);
    EXPECT_EQ(symbols(), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(results(), (std::vector<Row>{{1, at(9, 32), 10.0, 100, 0}}));

    // A handler the caller builds with the engine's values is the engine's own.
    HandlerArguments a = eng.handlerArguments();
    MidLowSnapshotHandler own("C", a.exchange, a.config, a.outputTables, a.extraConfig);
    own.insertQuote(bar);
    // Both lookups must return the same object; otherwise orders and directly fed bars for one
    // symbol would go to different books.
    EXPECT_EQ(&eng.handlerOf("A"), eng.findOrCreateHandler("A").get());
    eng.findOrCreateHandler("C")->insertQuote(bar);
    order(buy("C", at(9, 33), 10.0, 100));
    bar.tradeTime = at(9, 34);
    eng.insertMsg("C", bar);
    EXPECT_EQ(openOrders()->size(), 1);  // A's rest; C filled
    reset(true);
    EXPECT_EQ(openOrders()->size(), 0);
}

TEST_F(BarEngineTest, ResetCancelsOfAllSymbolsTakeConsecutiveNumbers) {
    // Acknowledgements are switched off so that the details hold nothing but the three cancel
    // rows.
    make(STOCK_MINUTE, "XSHE", {{"outputSeqNum", 1}, {"outputOrderAcknowledgement", 0}});
    const int seqColumn = 11;
    orders({buy("A", at(9, 31), 10.0, 100), buy("B", at(9, 31), 10.0, 100), buy("C", at(9, 31), 10.0, 100)});
    reset(true);
    std::vector<long long> seq;
    for (INDEX i = 0; i < details->rows(); ++i) seq.push_back(details->getColumn(seqColumn)->getLong(i));
    // The three symbols have separate handlers but draw on one counter. A counter per handler
    // would give 1, 1, 1.
    EXPECT_EQ(seq, (std::vector<long long>{1, 2, 3}));
}

TEST_F(BarEngineTest, NoLatencyMeansTheOrdersOwnTime) {
    // The factory takes only latency 0 for bars; a handler built with another
    // configuration (a backtest's) reads -1 as no delay.
    minute();
    HandlerArguments a = static_cast<MidLowSnapshotEngine&>(*engine).handlerArguments();
    // The engine's configuration is copied so that the change of latency stays local. The handler
    // is given a pointer to the copy, which is declared first and so outlives it.
    Config config = *a.config;
    config.latency = LATENCY_NONE;
    MidLowSnapshotHandler h("000001", a.exchange, &config, a.outputTables, a.extraConfig);
    ExtraType::UserOrderInfo o;
    o.orderId = 1;
    o.isBuy = true;
    o.orderType = LIMIT_ORDER;
    // An order passed directly to the handler skips the engine's reading of the order table, so
    // the remaining quantity and the scaled prices are filled in here.
    o.orderQty = o.remainQty = 100;
    o.price = o.origPrice = 10000;
    o.orderTime = at(9, 31);
    h.insertUserOrder(o);
    // The handler writes the effective time into the caller's record. If -1 were added as a delay,
    // the time would come out before 9:31.
    EXPECT_EQ(o.effectiveTime, at(9, 31));
    MidLowFreqHqInfo bar;
    bar.tradeTime = at(9, 32);
    bar.open = bar.low = bar.high = bar.close = 9900;
    bar.volume = 1000;
    h.insertQuote(bar);
    EXPECT_EQ(results(), (std::vector<Row>{{1, at(9, 32), 10.0, 100, 1}}));
}

// The ids an order message returns are the caller's: a kept list keeps them
// through later messages.
TEST_F(BarEngineTest, KeptOrderIdsStayThroughLaterMessages) {
    minute();
    // The entry point is called directly to keep the returned object itself, which the orders()
    // helper would turn into a plain list.
    auto insert = [&](const std::vector<OrderRow>& list) {
        std::vector<ConstantSP> a{ConstantSP(engine), ticktest::userOrderTable(list), ConstantSP(new Int(2))};
        return insertMsg(nullptr, a);
    };
    const ConstantSP first = insert({buy("A", at(9, 31), 10.0, 100), buy("B", at(9, 31), 10.0, 100)});
    const ConstantSP second = insert({buy("A", at(9, 32), 10.0, 100)});
    // The first list is read only after the second message. If the engine reused one result
    // vector, it would now have size 1 and hold the id 3.
    ASSERT_EQ(first->size(), 2);
    EXPECT_EQ(first->getLong(0), 1);
    EXPECT_EQ(first->getLong(1), 2);
    ASSERT_EQ(second->size(), 1);
    EXPECT_EQ(second->getLong(0), 3);
}

}  // namespace
}  // namespace snaptest
