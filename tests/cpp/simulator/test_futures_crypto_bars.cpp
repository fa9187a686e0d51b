// The futures (data types 7, 8) and crypto (14, 15) bar engines and their
// handlers, which share the bar core with the stock bar handler.
#include <cmath>

#include "Crypto/CryptoMidLowSnapshotEngine.h"
#include "Futures/FuturesMidLowSnapshotEngine.h"
#include "test_futures_helpers.h"

namespace futtest {
namespace {

class BarsTest : public FuturesCryptoTest {
protected:
    MatchEngineSP bars(int dataType, std::vector<std::pair<std::string, double>> c = {},
                       const std::string& exchange = "universal") {
        return make(dataType, crypto(dataType) ? "BINANCE" : exchange, c);
    }
    using FuturesCryptoTest::bars;
    static FBar bar(long long time, double low, double high, double close, double volume, double open = 0) {
        return {"S", time, open == 0 ? close : open, low, high, close, volume};
    }
};

const int MINUTE_TYPES[] = {FUTURES_MINUTE, CRYPTO_MINUTE};
const int DAY_TYPES[] = {FUTURES_DAY, CRYPTO_DAY};

TEST_F(BarsTest, MinuteLimitOrdersRestAndFillAgainstLaterBars) {
    for (int type : MINUTE_TYPES) {
        SCOPED_TRACE(type);
        bars(type, {{"matchingRatio", 0.2}});
        const long long t0 = at(10, 0), t1 = at(10, 1), t2 = at(10, 2);
        bars({bar(t0, 99, 103, 102, 100)});
        // Active at the last bar's time: mode 1 waits for a later bar.
        const long long a = order(limitBuy("S", t0, 101, 30));
        const long long b = order(limitBuy("S", t0, 101, 30));
        EXPECT_EQ(results(), std::vector<Row>{});
        // The next bar's low reaches 101: both orders fill the full available 10 at their own price.
        bars({bar(t1, 100, 103, 102, 50)});
        EXPECT_EQ(results(), (std::vector<Row>{{a, t1, 101, 10, PARTIALLY_FILLED}, {b, t1, 101, 10, PARTIALLY_FILLED}}));
        // A bar whose low stays above the price fills nothing.
        const INDEX from = details->rows();
        bars({bar(t2, 101.5, 103, 102, 50)});
        EXPECT_EQ(results(from), std::vector<Row>{});
        TableSP open = openOrders();
        ASSERT_EQ(open->size(), 2);
        EXPECT_EQ(number(open->getColumn(5), 0), 20);
    }
}

TEST_F(BarsTest, BarsAtTheirLimitsFillNothing) {
    for (int type : MINUTE_TYPES) {
        SCOPED_TRACE(type);
        bars(type);
        const long long t0 = at(10, 0), t1 = at(10, 1);
        bars({bar(t0, 99, 103, 102, 100)});
        order(limitBuy("S", t0, 100, 5));
        order(limitSell("S", t0, 100, 5));
        // Low at the upper limit: no buy; high at the lower limit: no sell.
        FBar touching = bar(t1, 100, 100, 100, 100);
        touching.up = 100;
        touching.down = 100;
        bars({touching});
        EXPECT_EQ(results(), std::vector<Row>{});
    }
}

TEST_F(BarsTest, MarketOrdersInMinuteMode) {
    for (int type : MINUTE_TYPES) {
        SCOPED_TRACE(type);
        bars(type, {{"outputRejectDetails", 1}, {"matchingRatio", 0.5}});
        const long long first = order(marketOf("S", at(9, 59), true, 5));
        EXPECT_EQ(results(), (std::vector<Row>{{first, 0, 0, 0, ORDER_REJECTED}}));
        EXPECT_EQ(cell(11, 1), "There are no available quotes earlier than the market order time when dataType is 4.");
        const long long t0 = at(10, 0);
        bars({bar(t0, 99, 103, 102, 10)});
        // A market buy fills at the close up to the available 5; the rest is cancelled.
        const INDEX from = details->rows();
        const long long id = order(marketOf("S", t0, true, 8));
        EXPECT_EQ(results(from), (std::vector<Row>{{id, t0, 102, 5, PARTIALLY_FILLED}, {id, t0, 0, 3, CANCELLED}}));
    }
}

TEST_F(BarsTest, DayOrdersFillOnceAgainstOneBar) {
    for (int type : DAY_TYPES) {
        SCOPED_TRACE(type);
        bars(type, {{"matchingRatio", 0.5}, {"outputTradeRole", 1}});
        // Before the first bar the order waits; the first bar fills it at its close (mode 1) and cancels the rest.
        const long long id = order(limitBuy("S", at(9, 0), 102, 8));
        const long long t0 = at(15, 0);
        bars({bar(t0, 99, 103, 101, 10, 100)});
        EXPECT_EQ(results(), (std::vector<Row>{{id, t0, 102, 5, PARTIALLY_FILLED}, {id, t0, 0, 3, CANCELLED}}));
        // Every fill of a day order is flagged 2, the acknowledgement 0, the cancel 3.
        EXPECT_EQ(column(11), (std::vector<int>{0, 2, 3}));
        // A cancel request acts at once in day mode: it gets its row now, at its own time.
        const INDEX from = details->rows();
        order(cancelOf("S", at(15, 1), id));
        EXPECT_EQ(results(from), (std::vector<Row>{{id, at(15, 1), 0, 0, CANCEL_REJECTED}}));
        EXPECT_EQ(openOrders()->size(), 0);
    }
}

TEST_F(BarsTest, MinuteTradeFlags) {
    for (int type : MINUTE_TYPES) {
        SCOPED_TRACE(type);
        bars(type, {{"matchingRatio", 0.1}, {"outputTradeRole", 1}});
        const long long t0 = at(10, 0);
        bars({bar(t0, 99, 103, 102, 100)});
        order(limitBuy("S", t0, 101, 30));
        for (int i = 1; i <= 3; ++i) bars({bar(t0 + i * 60000, 100, 103, 102, 100)});
        // Acknowledgement 0, then the first fill 2 and later fills 1.
        EXPECT_EQ(column(11), (std::vector<int>{0, 2, 1, 1}));
    }
}

TEST_F(BarsTest, RatiosPerMarket) {
    struct Case {
        int type;
        double ratio;
        double volume, filled;
    };
    // Futures: trunc(volume x ratio); crypto: whole percent of the volume.
    const Case cases[] = {{FUTURES_MINUTE, 0.125, 100, 12}, {CRYPTO_MINUTE, 0.125, 100, 13},
                          {CRYPTO_MINUTE, 0.333, 1000, 330}, {CRYPTO_MINUTE, 0.004, 1000, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.ratio));
        bars(c.type, {{"matchingRatio", c.ratio}});
        const long long t0 = at(10, 0), t1 = at(10, 1);
        bars({bar(t0, 99, 103, 102, 100)});
        order(limitBuy("S", t0, 101, 5000));
        bars({bar(t1, 100, 103, 102, c.volume)});
        std::vector<Row> expected;
        if (c.filled != 0) expected.push_back({1, t1, 101, c.filled, PARTIALLY_FILLED});
        EXPECT_EQ(results(), expected);
    }
}

TEST_F(BarsTest, CancelWindowsAndDayOpenCancelAreFuturesRules) {
    const long long day = 86400000;
    const long long t = at(8, 59, 40);
    for (int type : MINUTE_TYPES) {
        SCOPED_TRACE(type);
        bars(type, {{"outputRejectDetails", 1}}, "commodity");
        // An order resting from the night session.
        bars({bar(at(21, 1) - day, 99, 103, 102, 100)});
        const long long id = order(limitBuy("S", at(21, 1) - day, 90, 5));
        bars({bar(at(21, 2) - day, 99, 103, 102, 100)});
        // A cancel request active at 08:59:30 waits for the next bar, the first of the day session.
        order(cancelOf("S", at(8, 59, 30), id));
        bars({bar(t, 99, 103, 102, 100)});
        if (type == FUTURES_MINUTE) {
            // The day-open cancel takes the night's order; the request falls in a no-cancel window.
            EXPECT_EQ(results(), (std::vector<Row>{{id, t, 0, 5, CANCELLED}, {id, t, 0, 0, CANCEL_REJECTED}}));
            EXPECT_EQ(cell(11, details->rows() - 1), "An order cannot be canceled in [20:59, 21:00] or [08:59, 09:00].");
        } else {
            // Crypto has neither: the request cancels the order.
            EXPECT_EQ(results(), (std::vector<Row>{{id, t, 0, 5, CANCELLED}}));
        }
    }
}

TEST_F(BarsTest, OutputsWithoutAQueue) {
    // Queue positions on: a bar has no queue, so the row's queue columns are
    // null and the open-order tables keep the 8 columns.
    for (int type : {FUTURES_MINUTE, CRYPTO_DAY}) {
        SCOPED_TRACE(type);
        bars(type, {{"outputQueuePosition", 1}, {"matchingRatio", 0.5}});
        EXPECT_EQ(openOrders()->columns(), 8);
        const long long t0 = at(10, 0);
        bars({bar(t0, 99, 103, 100, 10)});
        order(limitBuy("S", t0, 101, 8));
        bars({bar(t0 + 60000, 99, 103, 100, 10)});
        ASSERT_GE(details->rows(), 2);
        for (INDEX r = 0; r < details->rows(); ++r)
            for (int c = 11; c <= 15; ++c) EXPECT_TRUE(details->getColumn(c)->isNull(r)) << r << " " << c;
        if (type == FUTURES_MINUTE) {
            TableSP open = openOrders("S");
            EXPECT_EQ(open->columns(), 8);
            EXPECT_EQ(open->size(), 1);
        }
    }
}

TEST_F(BarsTest, DirectionsAndPrices) {
    const long long t0 = at(10, 0), t1 = at(10, 1);
    bars(FUTURES_MINUTE, {}, "commodity");
    // A buy entered with direction 4 reports 1 in its rows and 4 in the open orders.
    bars({bar(t0, 99, 103, 102, 100)});
    order({"S", t0, 5, 12.346, 5, 4});
    bars({bar(t1, 99, 103, 102, 100)});
    EXPECT_EQ(details->getColumn(2)->getInt(0), 1);
    TableSP open = openOrders();
    EXPECT_EQ(open->getColumn(6)->getInt(0), 4);
    // 12.346 is a whole number of the commodity unit, 1/1000.
    EXPECT_EQ(open->getColumn(3)->getDouble(0), 12.346);
    // Crypto rows report the direction as given.
    bars(CRYPTO_MINUTE);
    bars({bar(t0, 99, 103, 102, 100)});
    order({"S", t0, 5, 12.3456, 5, 3});
    bars({bar(t1, 99, 103, 102, 100)});
    EXPECT_EQ(details->getColumn(2)->getInt(0), 3);
}

TEST_F(BarsTest, MinuteLimitOrdersWithoutAPositiveQuantityAreRejected) {
    for (int type : MINUTE_TYPES) {
        SCOPED_TRACE(type);
        bars(type, {{"outputRejectDetails", 1}});
        const long long t0 = at(10, 0), t1 = at(10, 1);
        bars({bar(t0, 99, 103, 102, 100)});
        const std::vector<long long> ids = orders({limitBuy("S", t0, 101, 0), limitSell("S", t0, 101, -5)});
        bars({bar(t1, 99, 103, 102, 100)});
        EXPECT_EQ(results(),
                  (std::vector<Row>{{ids[0], t1, 0, 0, ORDER_REJECTED}, {ids[1], t1, 0, 0, ORDER_REJECTED}}));
        EXPECT_EQ(cell(11, details->rows() - 1), "The order qty does not match the requirements.");
        EXPECT_EQ(openOrders()->size(), 0);
    }
}

// Snapshot and bar engines alike: directions 1 to 4 are taken, and a limit
// order needs a price above 0.
TEST_F(BarsTest, OrdersWithoutADirectionOrAUsablePriceAreRefusedAtEntry) {
    const char* price = "The user order price cannot be greater than upLimitPrice or less than downLimitPrice.";
    const char* direction = "The direction of the user order must be 1, 2, 3 or 4.";
    for (int type : {FUTURES_SNAPSHOT, FUTURES_MINUTE, CRYPTO_SNAPSHOT, CRYPTO_DAY}) {
        SCOPED_TRACE(type);
        bars(type, {{"outputRejectDetails", 1}});
        const long long t0 = at(10, 0);
        std::vector<FOrder> list = {{"S", t0, 5, 100, 5, 5}, {"S", t0, 5, 100, 5, 0}, limitBuy("S", t0, 0, 5),
                                    limitSell("S", t0, -1, 5), {"S", t0, 5, 100, 5, 3}, {"S", t0, 5, 100, 5, 4}};
        std::vector<const char*> refusals = {direction, direction, price, price};
        if (!crypto(type)) {
            list.push_back(limitBuy("S", t0, std::nan(""), 5));
            refusals.push_back(price);
        }
        orders(list);
        std::vector<Row> refused = rows(0, ORDER_REJECTED);
        ASSERT_EQ(refused.size(), refusals.size());
        INDEX k = 0;
        for (INDEX r = 0; r < details->rows(); ++r)
            if (details->getColumn(9)->getInt(r) == ORDER_REJECTED) {
                EXPECT_EQ(cell(11, r), refusals[k++]);
            }
        EXPECT_EQ(rows(0, ACKNOWLEDGED).size(), refusals.size()) << "acknowledged before the refusal";
        // Only the orders of directions 3 and 4 wait.
        TableSP open = openOrders();
        ASSERT_EQ(open->size(), 2);
        EXPECT_EQ(open->getColumn(6)->getInt(0) + open->getColumn(6)->getInt(1), 7);
    }
}

TEST_F(BarsTest, BarTableChecks) {
    for (int type : {FUTURES_MINUTE, CRYPTO_MINUTE}) {
        SCOPED_TRACE(type);
        bars(type);
        FBar bad = bar(at(10, 1), NUL, 103, 102, 100);
        EXPECT_EQ(errorOf([&] { bars({bar(at(10, 0), 99, 103, 102, 100), bad}); }),
                  "[PLUGIN::MatchingEngineSimulator]: The quote of S in row 1 has a null low; the quote table is refused.");
        std::vector<ConstantSP> a{ConstantSP(engine)};
        EXPECT_EQ(getSymbolList(nullptr, a)->size(), 0);
    }
}

TEST_F(BarsTest, EngineTypesAndEntries) {
    EXPECT_EQ(bars(FUTURES_DAY)->getEngineType(), "MATCHING_ENGINE_SNAP");
    EXPECT_EQ(bars(CRYPTO_DAY)->getEngineType(), "MATCHING_ENGINE_CRYPTO_DAY");
    EXPECT_EQ(bars(CRYPTO_MINUTE)->getEngineType(), "MATCHING_ENGINE_CRYPTO_MINUTE");
    CryptoMidLowSnapshotEngine& e = dynamic_cast<CryptoMidLowSnapshotEngine&>(*engine);
    CryptoMidFreqHqInfo b;
    b.timestamp = at(10, 0);
    b.open = b.close = X(102);
    b.low = X(99);
    b.high = X(103);
    b.volume = X(100);
    e.updatePrice("ETH", b);
    CryptoUserOrderInfo o;
    o.orderId = 9;
    o.orderType = LIMIT_ORDER;
    o.price = X(101);
    o.orderQty = X(3);
    o.direction = 1;
    o.timestamp = at(10, 0);
    e.submitOrder("ETH", o);
    b.timestamp = at(10, 1);
    b.low = X(100);
    e.updatePrice("ETH", b);
    EXPECT_EQ(results(), (std::vector<Row>{{9, at(10, 1), 101, 3, FILLED}}));
    // The futures bar engine's direct bar entry makes the symbol's handler.
    bars(FUTURES_MINUTE);
    FuturesMidLowSnapshotEngine& f = dynamic_cast<FuturesMidLowSnapshotEngine&>(*engine);
    MidLowFreqHqInfo fb;
    fb.tradeTime = at(10, 0);
    f.insertMsg("IF", fb);
    EXPECT_EQ(f.handlerCount(), 1u);
    EXPECT_EQ(f.priceScale(), 100000);
}

}  // namespace
}  // namespace futtest
