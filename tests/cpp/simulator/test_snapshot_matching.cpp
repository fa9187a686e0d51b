// Matching of the stock snapshot handlers, through the snapshot engines of
// both exchanges: the book walks, interval matching in modes 1 and 2, the
// exchanges' order kinds, entry checks, latency and cancels.
#include <cmath>

#include "Stock/StockSnapshotEngine.h"
#include "TradingClock.h"
#include "test_snapshot_helpers.h"

namespace snaptest {
namespace {

using Level = std::pair<double, long long>;

// One snapshot: offers and bids best first.
Snap book(const std::string& sym, long long time, const std::vector<Level>& offers, const std::vector<Level>& bids = {},
          double last = 10.0, long long totalBid = 0, long long totalOffer = 0) {
    Snap s{sym, time, last, totalBid, totalOffer, {}, {}, {}, {}};
    for (const Level& l : bids) {
        s.bidPrice.push_back(l.first);
        s.bidQty.push_back(l.second);
    }
    for (const Level& l : offers) {
        s.offerPrice.push_back(l.first);
        s.offerQty.push_back(l.second);
    }
    return s;
}

// The symbol of an ordinary main-board stock of each exchange.
struct Exchange {
    const char* name;
    const char* sym;
};
const Exchange EXCHANGES[] = {{"XSHE", "000001"}, {"XSHG", "600000"}};

class SnapshotMatchingTest : public SimEngineTest {
protected:
    MatchEngineSP snapshot(const std::string& exchange, std::vector<std::pair<std::string, double>> c = {}) {
        c.push_back({"outputRejectDetails", 1});
        return make(STOCK_SNAPSHOT, exchange, c);
    }
    std::vector<Row> results(INDEX from = 0) const {
        std::vector<Row> out;
        for (const Row& r : rows(from))
            if (r.status != ACKNOWLEDGED) out.push_back(r);
        return out;
    }
    std::string lastText() const { return text(details->rows() - 1); }
    long long openQty(INDEX row = 0) { return openOrders()->getColumn(5)->getLong(row); }
};

const std::vector<Level> OFFERS = {{10.00, 500}, {10.01, 300}, {10.03, 1000}};

TEST_F(SnapshotMatchingTest, DueOrdersWalkTheBookAtLevelPricesOnBothExchanges) {
    for (const Exchange& x : EXCHANGES) {
        for (double ratio : {1.0, 0.5}) {
            SCOPED_TRACE(std::string(x.name) + " ratio " + std::to_string(ratio));
            snapshot(x.name, {{"orderBookMatchingRatio", ratio}});
            snaps({book(x.sym, at(9, 31), OFFERS)});
            long long id = order(buy(x.sym, at(9, 31), 10.02, 1000));
            if (ratio == 1.0)
                EXPECT_EQ(results(), (std::vector<Row>{{id, at(9, 31), 10.00, 500, 0}, {id, at(9, 31), 10.01, 300, 0}}));
            else
                EXPECT_EQ(results(), (std::vector<Row>{{id, at(9, 31), 10.00, 200, 0}, {id, at(9, 31), 10.01, 100, 0}}));
            EXPECT_EQ(openQty(), ratio == 1.0 ? 200 : 700);
        }
    }
}

TEST_F(SnapshotMatchingTest, BookedOrdersFillAtTheirOwnPrice) {
    for (const Exchange& x : EXCHANGES) {
        SCOPED_TRACE(x.name);
        snapshot(x.name);
        snaps({book(x.sym, at(9, 31), {{10.05, 100}})});
        long long id = order(buy(x.sym, at(9, 31), 10.02, 1000));
        EXPECT_TRUE(results().empty());
        // The last price above the order leaves mode 1 nothing; the walk fills at 10.02.
        snaps({book(x.sym, at(9, 32), OFFERS, {}, 10.05, 0, 1800)});
        EXPECT_EQ(results(), (std::vector<Row>{{id, at(9, 32), 10.02, 500, 0}, {id, at(9, 32), 10.02, 300, 0}}));
    }
}

TEST_F(SnapshotMatchingTest, ModeOneFillsFromTheOppositeTotalByBoard) {
    struct Case {
        const char* exchange;
        const char* sym;
        long long filled;
    };
    for (const Case& c : {Case{"XSHE", "000001", 1500}, Case{"XSHG", "688001", 1550}}) {
        SCOPED_TRACE(c.sym);
        snapshot(c.exchange);
        snaps({book(c.sym, at(9, 31), {{10.01, 100}})});
        long long id = order(buy(c.sym, at(9, 31), 10.00, 2000));
        order(buy(c.sym, at(9, 31), 10.00, 200));
        snaps({book(c.sym, at(9, 32), {{10.01, 100}}, {}, 9.98, 0, 1550)});
        // The order behind sees what the first one took from the total: nothing left to fill.
        EXPECT_EQ(results(), (std::vector<Row>{{id, at(9, 32), 10.00, c.filled, 0}}));
        EXPECT_EQ(openOrders()->getColumn(5)->getLong(1), 200);
    }
}

TEST_F(SnapshotMatchingTest, ModeTwoTradesGoThroughTheQueueAheadFirst) {
    snapshot("XSHE", {{"matchingMode", 2}, {"outputQueuePosition", 1}});
    snaps({book("000001", at(9, 31), {{10.01, 100}}, {{10.00, 300}})});
    long long id = order(buy("000001", at(9, 31), 10.00, 1000));
    Snap s = book("000001", at(9, 32), {{10.01, 100}}, {{10.00, 300}});
    s.tradePrice = {10.00, 10.00};
    s.tradeQty = {200, 400};
    snaps({s});
    EXPECT_EQ(results(), (std::vector<Row>{{id, at(9, 32), 10.00, 300, 0}}));
    // 300 ahead less 600 traded: nothing is ahead any more, and the open-order
    // table shows a negative queue as 0.
    EXPECT_EQ(openOrders()->getColumn(11)->getLong(0), 0);
    Snap next = book("000001", at(9, 33), {{10.01, 100}}, {{10.00, 300}});
    next.tradePrice = {10.00, 9.99};
    next.tradeQty = {100, 50};
    snaps({next});
    EXPECT_EQ(results().back(), (Row{id, at(9, 33), 10.00, 100, 0}));
    // A trade priced worse than the best order ends that trade for the side.
    Snap worse = book("000001", at(9, 34), {{10.01, 100}}, {{10.00, 300}});
    worse.tradePrice = {10.01};
    worse.tradeQty = {1000};
    const INDEX from = details->rows();
    snaps({worse});
    EXPECT_TRUE(results(from).empty());
}

TEST_F(SnapshotMatchingTest, AfterTheCloseBookedOrdersFillOnlyThroughTheClosePrice) {
    snapshot("XSHE");
    snaps({book("000001", at(14, 50), {{10.05, 100}})});
    long long at10 = order(buy("000001", at(14, 50), 10.00, 100));
    long long at1001 = order(buy("000001", at(14, 50), 10.01, 100));
    snaps({book("000001", at(15, 0, 3), {{10.05, 100}}, {}, 10.00, 0, 1000)});
    EXPECT_EQ(results(), (std::vector<Row>{{at1001, at(15, 0, 3), 10.00, 100, 1}}));
    // Nothing more is taken until reset.
    snaps({book("000001", at(15, 0, 6), {{9.00, 1000}}, {}, 9.0, 0, 1000)});
    EXPECT_EQ(results().size(), 1u);
    TableSP open = openOrders();
    ASSERT_EQ(open->size(), 1);
    EXPECT_EQ(open->getColumn(0)->getLong(0), at10);
}

TEST_F(SnapshotMatchingTest, BookedOrdersMeetOnlySnapshotsOutsideTheAuctions) {
    struct Case {
        long long time;
        bool matches;
        double price;  // the fill's price: the close price after 15:00
    };
    const Case cases[] = {
        {at(9, 25), false, 0},         {at(9, 29, 59, 999), false, 0}, {at(9, 30), true, 10.00},
        {at(14, 56, 59, 999), true, 10.00}, {at(14, 57), false, 0},    {at(15, 0), false, 0},
        {at(15, 0, 0, 1), true, 9.99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.time);
        snapshot("XSHE");
        snaps({book("000001", at(9, 16), {{10.05, 100}})});
        long long id = order(buy("000001", at(9, 16), 10.00, 100));
        snaps({book("000001", c.time, {{10.00, 100}}, {}, 9.99)});
        if (c.matches)
            EXPECT_EQ(results(), (std::vector<Row>{{id, c.time, c.price, 100, 1}}));
        else
            EXPECT_TRUE(results().empty());
    }
}

TEST_F(SnapshotMatchingTest, ExchangeKindsTable) {
    struct Case {
        const char* name;
        const char* exchange;
        const char* sym;
        int type;
        double price;
        std::vector<Level> offers;
        std::vector<Row> fills;  // status 0/1/2 rows, ids of 1
        long long restingQty;    // -1: none resting
        double restingPrice;
    };
    const long long T = at(9, 31);
    const std::vector<Level> five = {{10.00, 100}, {10.01, 100}, {10.02, 100}, {10.03, 100}, {10.04, 100}};
    const Case cases[] = {
        {"SH kind 1 rests as a limit order", "XSHG", "600000", 1, 0, five,
         {{1, T, 10.00, 100, 0}, {1, T, 10.01, 100, 0}, {1, T, 10.02, 100, 0}, {1, T, 10.03, 100, 0},
          {1, T, 10.04, 100, 0}},
         500, 10.04},
        {"SZ kind 1 walks and cancels", "XSHE", "000001", 1, 0, five,
         {{1, T, 10.00, 100, 0}, {1, T, 10.01, 100, 0}, {1, T, 10.02, 100, 0}, {1, T, 10.03, 100, 0},
          {1, T, 10.04, 100, 0}, {1, T, 0.0, 500, 2}},
         -1, 0},
        {"SZ fill or kill short", "XSHE", "000001", 4, 0, {{10.00, 500}, {10.01, 300}}, {{1, T, 0.0, 1000, 2}}, -1, 0},
        {"SZ fill or kill full", "XSHE", "000001", 4, 0, {{10.00, 500}, {10.01, 600}},
         {{1, T, 10.00, 500, 0}, {1, T, 10.01, 500, 1}}, -1, 0},
        {"SH kind 7 stops at its price", "XSHG", "600000", 7, 10.01, {{10.00, 500}, {10.02, 600}},
         {{1, T, 10.00, 500, 0}, {1, T, 0.0, 500, 2}}, -1, 0},
        {"kind 3 without bids cancels", "XSHE", "000001", 3, 0, {}, {{1, T, 0.0, 1000, 2}}, -1, 0},
        {"SZ kind 2 rests at the best bid", "XSHE", "000001", 2, 0, {{10.01, 100}}, {}, 1000, 10.00},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        snapshot(c.exchange);
        const bool sells = std::string(c.name) == "kind 3 without bids cancels";
        snaps({book(c.sym, T, c.offers, sells ? std::vector<Level>{} : std::vector<Level>{{10.00, 100}})});
        order(marketOrder(c.sym, T, c.type, !sells, 1000, c.price));
        EXPECT_EQ(results(), c.fills);
        TableSP open = openOrders();
        if (c.restingQty < 0) {
            EXPECT_EQ(open->size(), 0);
        } else {
            ASSERT_EQ(open->size(), 1);
            EXPECT_EQ(open->getColumn(5)->getLong(0), c.restingQty);
            EXPECT_EQ(open->getColumn(3)->getDouble(0), c.restingPrice);
        }
    }
}

TEST_F(SnapshotMatchingTest, EntryChecks) {
    const char* qty = "The order qty does not match the requirements.";
    const char* hours = "User orders must be placed during trading hours.";
    const char* band = "The user order price cannot be greater than upLimitPrice or less than downLimitPrice.";
    struct Case {
        const char* name;
        const char* exchange;
        const char* sym;
        OrderRow order;
        double snapshotUp;
        const char* refused;
    };
    const Case cases[] = {
        {"board 0 buy of 150", "XSHE", "000001", buy("000001", at(9, 31), 10.0, 150), 0, qty},
        {"board 0 sell of 150", "XSHE", "000001", sell("000001", at(9, 31), 10.0, 150), 0, nullptr},
        {"board 1 limit of 199", "XSHG", "688001", buy("688001", at(9, 31), 10.0, 199), 0, qty},
        {"board 1 limit of 100,000", "XSHG", "688001", buy("688001", at(9, 31), 10.0, 100000), 0, nullptr},
        {"board 1 limit of 100,001", "XSHG", "688001", buy("688001", at(9, 31), 10.0, 100001), 0, qty},
        {"board 1 kind 0 of 50,001", "XSHG", "688001", marketOrder("688001", at(9, 31), 0, true, 50001), 0, qty},
        {"board 2 of 15", "XSHE", "123001", buy("123001", at(9, 31), 10.0, 15), 0, qty},
        {"due at 09:15:00.000", "XSHE", "000001", buy("000001", at(9, 15), 10.0, 100), 0, hours},
        {"due at 09:15:00.001", "XSHE", "000001", buy("000001", at(9, 15, 0, 1), 10.0, 100), 0, nullptr},
        {"above the snapshot's upper limit", "XSHE", "000001", buy("000001", at(9, 31), 10.5, 100), 10.2, band},
        {"market kinds are exempt", "XSHE", "000001", marketOrder("000001", at(9, 31), 0, true, 100), 9.0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        snapshot(c.exchange, {{"latency", -1}});
        Snap s = book(c.sym, at(9, 14), {{11.0, 100}}, {{9.0, 100}});
        s.up = c.snapshotUp;
        snaps({s});
        order(c.order);
        std::vector<Row> r = rows();
        ASSERT_FALSE(r.empty());
        if (c.refused) {
            EXPECT_EQ(r.back().status, ORDER_REJECTED);
            EXPECT_EQ(lastText(), c.refused);
        } else {
            for (const Row& row : r) EXPECT_NE(row.status, ORDER_REJECTED);
        }
    }
}

TEST_F(SnapshotMatchingTest, LatencyDecidesWhichSnapshotAnOrderMeets) {
    // Latency 0: due at the snapshot's time matches at once.
    snapshot("XSHE");
    snaps({book("000001", at(9, 31), OFFERS)});
    order(buy("000001", at(9, 31), 10.00, 100));
    EXPECT_EQ(results().size(), 1u);

    // Latency 10: parked, then matched at the next snapshot's time against the older book.
    snapshot("XSHE", {{"latency", 10}});
    snaps({book("000001", at(9, 31), OFFERS)});
    long long id = order(buy("000001", at(9, 30, 59, 990), 10.00, 100));
    EXPECT_TRUE(results().empty());
    snaps({book("000001", at(9, 32), {{10.05, 100}})});
    EXPECT_EQ(results(), (std::vector<Row>{{id, at(9, 32), 10.00, 100, 1}}));

    // Latency -1: parked before the first snapshot, matched as it arrives.
    snapshot("XSHE", {{"latency", -1}});
    id = order(buy("000001", at(9, 20), 10.00, 100));
    snaps({book("000001", at(9, 31), OFFERS)});
    EXPECT_EQ(results(), (std::vector<Row>{{id, at(9, 31), 10.00, 100, 1}}));

    // A market order before any snapshot: refused with latency 0, parked with 100.
    snapshot("XSHE");
    order(marketOrder("000001", at(9, 31), 0, true, 100));
    EXPECT_EQ(lastText(), "No quotes are available for this market order. ");
    snapshot("XSHE", {{"latency", 100}});
    order(marketOrder("000001", at(9, 31), 0, true, 100));
    EXPECT_EQ(openOrders()->size(), 1);
}

TEST_F(SnapshotMatchingTest, CancelsAndTheirTexts) {
    snapshot("XSHE");
    snaps({book("000001", at(9, 31), {{10.05, 100}})});
    long long id = order(buy("000001", at(9, 31), 10.00, 300));
    order(cancelOf("000001", at(9, 31), id));
    EXPECT_EQ(lastText(), "The cancelation of an order must be made later than the order time.");
    snaps({book("000001", at(9, 32), {{10.05, 100}})});
    order(cancelOf("000001", at(9, 32), id));
    EXPECT_EQ(results().back(), (Row{id, at(9, 32), 0.0, 300, CANCELLED}));
    order(cancelOf("000001", at(9, 32), id));
    EXPECT_EQ(lastText(), "The order to be canceled does not exist or has been fully traded.");

    // A cancel due in the no-cancel window is refused.
    snapshot("XSHE");
    snaps({book("000001", at(9, 22), {{10.05, 100}})});
    order(cancelOf("000001", at(9, 22), 1));
    EXPECT_EQ(lastText(), "An order cannot be canceled in [9:20, 9:25] or [14:57, 15:00].");

    // With latency -1 a cancel withdraws an order that still waits.
    snapshot("XSHE", {{"latency", -1}});
    id = order(buy("000001", at(9, 32), 10.00, 300));
    order(cancelOf("000001", at(9, 33), id));
    EXPECT_EQ(results().back(), (Row{id, at(9, 33), 0.0, 300, CANCELLED}));
    EXPECT_EQ(openOrders()->size(), 0);
}

TEST_F(SnapshotMatchingTest, UnsupportedKindsAreRefusedAtEntryAndNeverParked) {
    struct Case {
        const char* exchange;
        const char* sym;
        int type;
        bool acknowledged;
    };
    for (const Case& c : {Case{"XSHE", "000001", 7, true}, Case{"XSHG", "600000", 4, false},
                          Case{"XSHG", "600000", 11, false}}) {
        SCOPED_TRACE(std::string(c.exchange) + " kind " + std::to_string(c.type));
        snapshot(c.exchange, {{"latency", 10}});
        snaps({book(c.sym, at(9, 31), OFFERS)});
        long long id = order(marketOrder(c.sym, at(9, 31), c.type, true, 100, 10.0));
        long long next = order(buy(c.sym, at(9, 31), 10.00, 100));
        EXPECT_EQ(next, id + 1);  // the refused order used its id
        std::vector<Row> r = rows();
        ASSERT_EQ(r.size(), c.acknowledged ? 2u : 1u);
        EXPECT_EQ(r.back(), (Row{id, at(9, 31, 0, 10), 0.0, 0, ORDER_REJECTED}));
        EXPECT_EQ(lastText(), "The order type " + std::to_string(c.type) + " is not supported for " + c.exchange +
                                  " snapshot data.");
        // Later quotes are taken: the limit order parked beside it fills.
        snaps({book(c.sym, at(9, 32), OFFERS)});
        snaps({book(c.sym, at(9, 33), OFFERS)});
        EXPECT_EQ(results().back(), (Row{next, at(9, 32), 10.00, 100, 1}));
    }
}

TEST_F(SnapshotMatchingTest, OrdersWithoutADirectionOrAUsablePriceAreRefusedAtEntry) {
    const char* price = "The user order price cannot be greater than upLimitPrice or less than downLimitPrice.";
    const char* direction = "The direction of the user order must be 1 or 2.";
    struct Case {
        const char* what;
        OrderRow order;
        const char* refusal;  // null: taken
    };
    for (const Exchange& x : EXCHANGES) {
        const Case cases[] = {
            {"NaN limit price", buy(x.sym, at(9, 31), std::nan(""), 100), price},
            {"zero limit price", sell(x.sym, at(9, 31), 0.0, 100), price},
            {"direction 7", {x.sym, at(9, 31), 5, 10.0, 100, 7}, direction},
            {"market order of price 0", marketOrder(x.sym, at(9, 31), 0, true, 100), nullptr},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(x.name) + " " + c.what);
            snapshot(x.name, {{"latency", 10}});
            snaps({book(x.sym, at(9, 31), {{10.0, 100}}, {{9.9, 100}})});
            order(c.order);
            if (c.refusal == nullptr) {
                EXPECT_TRUE(rows(0, ORDER_REJECTED).empty());
                continue;
            }
            const std::vector<Row> r = rows();
            ASSERT_FALSE(r.empty());
            EXPECT_EQ(r.back().status, ORDER_REJECTED);
            EXPECT_EQ(lastText(), c.refusal);
            EXPECT_EQ(openOrders()->size(), 0) << "refused at entry, not parked";
        }
    }
}

TEST_F(SnapshotMatchingTest, AMarketOrderWaitingAtTheCloseEndsWithARow) {
    snapshot("XSHE", {{"latency", 10}});
    snaps({book("000001", at(14, 50), {{10.05, 100}})});
    // An order for the next day waits; today's close snapshot ends it.
    long long id = order(marketOrder("000001", at(9, 31) + krv::MILLIS_PER_DAY, 0, true, 300));
    snaps({book("000001", at(15, 0, 1), {{10.05, 100}})});
    std::vector<Row> r = rows();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].status, ACKNOWLEDGED);
    EXPECT_EQ(r[1].id, id);
    EXPECT_EQ(r[1].qty, 300);
    EXPECT_EQ(r[1].status, CANCELLED);
    EXPECT_EQ(openOrders()->size(), 0);
}

TEST_F(SnapshotMatchingTest, OverdrawnLevelsAndNullQuantitiesFillNothing) {
    snapshot("XSHE", {{"orderBookMatchingRatio", 2}});
    snaps({book("000001", at(9, 31), {{10.00, 500}})});
    long long first = order(buy("000001", at(9, 31), 10.00, 1000));
    EXPECT_EQ(results(), (std::vector<Row>{{first, at(9, 31), 10.00, 1000, 1}}));
    // The level now stands at -500: the next order takes nothing.
    long long second = order(buy("000001", at(9, 31), 10.00, 100));
    EXPECT_EQ(results().size(), 1u);
    TableSP open = openOrders();
    ASSERT_EQ(open->size(), 1);
    EXPECT_EQ(open->getColumn(0)->getLong(0), second);
    EXPECT_EQ(open->getColumn(5)->getLong(0), 100);

    // Null totals and level quantities read as 0.
    snapshot("XSHE");
    snaps({book("000001", at(9, 31), {{10.05, 100}})});
    order(buy("000001", at(9, 31), 10.00, 100));
    snaps({book("000001", at(9, 32), {{10.00, NULL_LONG}}, {}, 9.98, 0, NULL_LONG)});
    EXPECT_TRUE(results().empty());
    EXPECT_EQ(openQty(), 100);
}

TEST_F(SnapshotMatchingTest, MutualTriggerAcrossSymbols) {
    snapshot("XSHE", {{"mutualTrigger", 1}, {"latency", 10}});
    snaps({book("B", at(9, 30), OFFERS), book("C", at(9, 30), OFFERS)});
    long long a = order(buy("A", at(9, 31), 10.00, 100));
    long long b = order(buy("B", at(9, 31), 10.00, 100));
    // A quote of C makes the orders of A and B due: acknowledged, not matched.
    snaps({book("C", at(9, 31, 1), OFFERS)});
    std::vector<Row> r = rows();
    std::sort(r.begin(), r.end(), [](const Row& x, const Row& y) { return x.id < y.id; });
    EXPECT_EQ(r, (std::vector<Row>{{a, at(9, 31, 1), 0.0, 0, ACKNOWLEDGED}, {b, at(9, 31, 1), 0.0, 0, ACKNOWLEDGED}}));
    // Each fills at its own symbol's next quote.
    snaps({book("B", at(9, 31, 2), OFFERS)});
    EXPECT_EQ(results(), (std::vector<Row>{{b, at(9, 31, 2), 10.00, 100, 1}}));
    snaps({book("A", at(9, 31, 3), OFFERS)});
    EXPECT_EQ(results().back(), (Row{a, at(9, 31, 3), 10.00, 100, 1}));
}

}  // namespace
}  // namespace snaptest
