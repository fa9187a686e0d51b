// The crypto snapshot engine and its handler: decimal matching at scale 8,
// whole-percent ratios, the matching modes, the block reader, the decimal
// limits and the crypto backtest's direct entries.
#include "Crypto/CryptoSnapshotEngine.h"
#include "test_composite_helpers.h"
#include "test_futures_helpers.h"

namespace futtest {
namespace {

class CryptoSnapshotTest : public FuturesCryptoTest {
protected:
    MatchEngineSP crypto(std::vector<std::pair<std::string, double>> c = {}) {
        c.push_back({"outputRejectDetails", 1});
        return make(CRYPTO_SNAPSHOT, "BINANCE", c);
    }
    CryptoSnapshotEngine& engineRef() { return dynamic_cast<CryptoSnapshotEngine&>(*engine); }
    std::string text(INDEX row) const { return cell(11, row); }
};

TEST_F(CryptoSnapshotTest, IncomingOrderWalksTheBookInDecimals) {
    crypto();
    const long long t = at(10, 0);
    csnaps({{"BTC", t, 99, {98}, {7}, {100, 101}, {0.5, 10}}});
    const long long id = order(limitBuy("BTC", t, 101, 1.25));
    EXPECT_EQ(results(), (std::vector<Row>{{id, t, 100, 0.5, PARTIALLY_FILLED}, {id, t, 101, 0.75, FILLED}}));
}

TEST_F(CryptoSnapshotTest, CompositeEntriesHoldTheRecordJustProduced) {
    struct Case {
        std::vector<std::pair<std::string, double>> config;
        bool timeInfo;
    } cases[] = {
        {{}, false},
        {{{"outputTimeInfo", 1}, {"outputOrderAcknowledgement", 1}}, true},
        {{{"outputTimeInfo", 1}, {"outputQueuePosition", 1}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timeInfo ? "with times" : "without times");
        std::vector<std::pair<std::string, double>> config = c.config;
        config.push_back({"outputOrderDetailsAndSnapshot", 1});
        composite = comptest::compositeTable();
        crypto(config);
        const long long t = at(10, 0);
        csnaps({{"BTC", t, 99, {98}, {7}, {100, 101}, {0.5, 10}}});
        order(limitBuy("BTC", t, 101, 1.25));   // two fills at 8 decimals
        order(limitBuy("BTC", t, 100, 0.125));  // rests
        ASSERT_GE(details->rows(), 3);
        comptest::expectEntriesHoldTheRows(composite, details, c.timeInfo);
    }
    composite = nullptr;
}

TEST_F(CryptoSnapshotTest, RatiosActInWholePercent) {
    struct Case {
        double ratio;
        double filled;  // of a total offer of 100 by the crossed last price
    };
    // 0.125 is 13 percent (the futures handler would take 12); 0.004 is 0 percent.
    const Case cases[] = {{0.125, 13}, {0.004, 0}, {0.333, 33}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ratio);
        crypto({{"orderBookMatchingRatio", c.ratio}});
        const long long t0 = at(10, 0), t1 = at(10, 1);
        csnaps({{"BTC", t0, 101, {99}, {5}, {102}, {5}}});
        order(limitBuy("BTC", t0, 100, 50));
        csnaps({{"BTC", t1, 99, {99}, {5}, {102}, {5}, 1000, 100}});
        std::vector<Row> expected;
        if (c.filled != 0) expected.push_back({1, t1, 99, c.filled, PARTIALLY_FILLED});
        EXPECT_EQ(results(), expected);
    }
}

TEST_F(CryptoSnapshotTest, MatchingModeChoosesTheRestingSteps) {
    struct Case {
        const char* what;
        int mode;
        bool buy;
        CSnap first, second;
        std::vector<Row> fills;
    };
    const long long t0 = at(10, 0), t1 = at(10, 1);
    const Case cases[] = {
        // A resting buy at 100: the crossed last price first, then the order's own price against the low.
        {"mode 3 buy", 3, true,
         {"BTC", t0, 101, {}, {}, {102}, {5}, 1000, 1000, 103, 100.5},
         {"BTC", t1, 99, {}, {}, {102}, {5}, 1000, 20, 103, 98},
         {{1, t1, 99, 10, PARTIALLY_FILLED}, {1, t1, 100, 5, PARTIALLY_FILLED}}},
        {"mode 1 buy", 1, true,
         {"BTC", t0, 101, {}, {}, {102}, {5}, 1000, 1000, 103, 100.5},
         {"BTC", t1, 99, {}, {}, {102}, {5}, 1000, 20, 103, 98},
         {{1, t1, 99, 10, PARTIALLY_FILLED}, {1, t1, 100, 5, PARTIALLY_FILLED}}},
        // A resting sell at 105: mode 1 needs a new high, mode 3 only a high at or above the price.
        {"mode 1 sell, new high", 1, false,
         {"BTC", t0, 101, {100}, {5}, {}, {}, 1000, 1000, 104, 99},
         {"BTC", t1, 101, {100}, {5}, {}, {}, 20, 1000, 106, 99},
         {{1, t1, 105, 10, PARTIALLY_FILLED}}},
        {"mode 1 sell, no new high", 1, false,
         {"BTC", t0, 101, {100}, {5}, {}, {}, 1000, 1000, 107, 99},
         {"BTC", t1, 101, {100}, {5}, {}, {}, 20, 1000, 106, 99},
         {}},
        {"mode 3 sell, no new high", 3, false,
         {"BTC", t0, 101, {100}, {5}, {}, {}, 1000, 1000, 107, 99},
         {"BTC", t1, 101, {100}, {5}, {}, {}, 20, 1000, 106, 99},
         {{1, t1, 105, 10, PARTIALLY_FILLED}}},
        {"mode 3, null high", 3, false,
         {"BTC", t0, 101, {100}, {5}, {}, {}, 1000, 1000, 107, 99},
         {"BTC", t1, 101, {100}, {5}, {}, {}, 20, 1000, NUL, 99},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        crypto({{"matchingMode", static_cast<double>(c.mode)}, {"orderBookMatchingRatio", 0.5}});
        csnaps({c.first});
        order(c.buy ? limitBuy("BTC", t0, 100, 50) : limitSell("BTC", t0, 105, 50));
        csnaps({c.second});
        EXPECT_EQ(results(), c.fills);
    }
}

TEST_F(CryptoSnapshotTest, EntryRulesAndMarketPrices) {
    crypto({{"latency", -1}});
    const long long t0 = at(10, 0);
    // Type 3 is refused at entry, at the last quote time.
    const long long bad = order({"BTC", t0, 3, 100, 1, 1});
    EXPECT_EQ(results(), (std::vector<Row>{{bad, t0, 0, 0, ORDER_REJECTED}}));
    EXPECT_EQ(text(details->rows() - 1), "order type must be 0, 5 or 6.");
    csnaps({{"BTC", t0, 99, {98}, {7}, {100}, {5}}});
    // No upper limit anywhere: a market buy is priced 0, trades nothing and rests at 0.
    INDEX from = details->rows();
    const long long buy = order(marketOf("BTC", t0, true, 2));
    EXPECT_EQ(results(from), std::vector<Row>{});
    TableSP open = openOrders();
    ASSERT_EQ(open->size(), 1);
    EXPECT_EQ(open->getColumn(0)->getLong(0), buy);
    EXPECT_EQ(number(open->getColumn(3), 0), 0);
    // A null price reads as 0; a null quantity stays null and is refused.
    from = details->rows();
    const long long noQty = order(limitBuy("BTC", t0, 100, NUL));
    EXPECT_EQ(results(from), (std::vector<Row>{{noQty, t0, 0, 0, ORDER_REJECTED}}));
    EXPECT_EQ(text(details->rows() - 1), "The order qty does not match the requirements.");
    // Cancels are taken at any time of day.
    from = details->rows();
    order(cancelOf("BTC", at(8, 59, 30) + 86400000, buy));
    EXPECT_EQ(results(from), (std::vector<Row>{{buy, at(8, 59, 30) + 86400000, 0, 2, CANCELLED}}));
}

TEST_F(CryptoSnapshotTest, OrdersRestingWhereEarlierOnesLeftKeepTheirPriority) {
    // Orders that leave a side (cancelled, filled) hand their places to later
    // orders: the book must still be in price-time priority with each order's
    // own figures.
    crypto();
    const long long t0 = at(10, 0), t1 = at(10, 1), t2 = at(10, 2), t3 = at(10, 3);
    csnaps({{"BTC", t0, 99, {98}, {5}, {100}, {5}}});
    const long long a = order(limitBuy("BTC", t0, 97, 1));
    const long long b = order(limitBuy("BTC", t0, 96, 2));
    const long long c = order(limitBuy("BTC", t0, 95, 3));
    // The cancel waits for its time; then the last price crosses b (c stays:
    // b takes the whole budget).
    INDEX from = details->rows();
    order(cancelOf("BTC", t1, a));
    csnaps({{"BTC", t1, 96, {95.5}, {5}, {100}, {5}, 1000, 2}});
    EXPECT_EQ(results(from), (std::vector<Row>{{a, t1, 0, 1, CANCELLED}, {b, t1, 96, 2, FILLED}}));
    const long long d = order(limitBuy("BTC", t1, 95.5, 4));
    const long long e = order(limitBuy("BTC", t1, 94, 5));
    const long long f = order(limitSell("BTC", t1, 101, 6));
    TableSP open = openOrders();
    ASSERT_EQ(open->size(), 4);
    const long long ids[] = {d, c, e, f};
    const double prices[] = {95.5, 95, 94, 101};
    for (INDEX i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(open->getColumn(0)->getLong(i), ids[i]);
        EXPECT_EQ(number(open->getColumn(3), i), prices[i]);
    }
    // Each fills by its own price and quantity.
    from = details->rows();
    csnaps({{"BTC", t2, 94, {93}, {5}, {100}, {5}, 1000, 100}});
    EXPECT_EQ(results(from), (std::vector<Row>{{d, t2, 94, 4, FILLED}, {c, t2, 94, 3, FILLED}, {e, t2, 94, 5, FILLED}}));
    from = details->rows();
    csnaps({{"BTC", t3, 101, {100}, {5}, {102}, {5}, 100, 1000}});
    EXPECT_EQ(results(from), (std::vector<Row>{{f, t3, 101, 6, FILLED}}));
    EXPECT_EQ(openOrders()->size(), 0);
}

TEST_F(CryptoSnapshotTest, LevelCountsPerRow) {
    crypto();
    const long long t0 = at(10, 0);
    CSnap wide{"BTC", t0, 99, std::vector<double>(1024, 98), std::vector<double>(1024, 1), {}, {}};
    csnaps({wide});
    EXPECT_EQ(engineRef().findOrCreateHandler("BTC")->currentSnapshot().bidPrice.size(), 1024u);
    wide.bidPrice.push_back(97);
    wide.bidQty.push_back(1);
    EXPECT_EQ(errorOf([&] { csnaps({wide}); }),
              "the number of bidPrice, offerPrice, bidQty, offerQty must be less than 1024");
    CSnap uneven{"BTC", t0, 99, {98}, {1}, {100, 101}, {1}};
    EXPECT_EQ(errorOf([&] { csnaps({uneven}); }), "the number of offerPrice and offerQty must be equal. ");
    // A null level value reads as 0 and keeps its place.
    csnaps({{"BTC", t0, 99, {NUL, 100.5}, {1, 2}, {}, {}}});
    const CryptoSnapshotInfoExtra& q = engineRef().findOrCreateHandler("BTC")->currentSnapshot();
    EXPECT_EQ(q.bidPrice, (std::vector<int128>{0, X(100.5)}));
    EXPECT_EQ(errorOf([&] { csnaps({{"BTC", t0, NUL, {}, {}, {}, {}}}); }),
              "[PLUGIN::MatchingEngineSimulator]: The quote of BTC in row 0 has a null last; the quote table is refused.");
}

TEST_F(CryptoSnapshotTest, ManyRowsAreReadInBlocks) {
    // 2,500 rows over three symbols with 0 to 3 levels a row: blocks of 1024,
    // 1024 and 452 rows give each symbol its own last row.
    crypto();
    std::vector<CSnap> rows;
    const char* symbols[] = {"A", "B", "C"};
    for (int i = 0; i < 2500; ++i) {
        CSnap s{symbols[i % 3], at(10, 0) + i, 100.0 + i, {}, {}, {}, {}};
        for (int k = 0; k < i % 4; ++k) {
            s.bidPrice.push_back(100.0 + i - k);
            s.bidQty.push_back(1 + k);
        }
        s.totalBid = i;
        rows.push_back(s);
    }
    csnaps(rows);
    for (int last : {2499, 2498, 2497}) {
        const CryptoSnapshotInfoExtra& q = engineRef().findOrCreateHandler(symbols[last % 3])->currentSnapshot();
        SCOPED_TRACE(last);
        EXPECT_EQ(q.timestamp, at(10, 0) + last);
        EXPECT_EQ(q.lastPrice, X(100.0 + last));
        EXPECT_EQ(q.totalBidQty, X(last));
        std::vector<int128> bids;
        for (int k = 0; k < last % 4; ++k) bids.push_back(X(100.0 + last - k));
        EXPECT_EQ(q.bidPrice, bids);
    }
}

TEST_F(CryptoSnapshotTest, CreationChecks) {
    // The decimal columns of the order details must have the engine's scale.
    std::vector<ConstantSP> args = factoryArgs(CRYPTO_SNAPSHOT, "BINANCE", {});
    std::vector<DATA_TYPE> types;
    std::vector<int> scales;
    TableSP d = args[7].staticCast<Table>();
    for (INDEX i = 0; i < d->columns(); ++i) {
        types.push_back(d->getColumnType(i));
        scales.push_back(types.back() == DT_DECIMAL128 ? 9 : 0);
    }
    std::vector<std::string> names;
    for (size_t i = 0; i < types.size(); ++i) names.push_back("c" + std::to_string(i));
    args[7] = Util::createTable(names, types, 0, 1, scales);
    EXPECT_EQ(errorOf([&] { createMatchEngine(nullptr, args); }),
              "the scale of orderDetailsOutput must be equal to the config scale 8");
    // Mode 2 stays refused.
    args = factoryArgs(CRYPTO_SNAPSHOT, "BINANCE", {{"matchingMode", 2}});
    EXPECT_EQ(errorOf([&] { createMatchEngine(nullptr, args); }), "matchMode 2 is not supported for crypto snapshot");
}

// setLimitPrice of a crypto engine, through the entry point.
void setLimits(const MatchEngineSP& engine, const TableSP& table) {
    std::vector<ConstantSP> a{ConstantSP(engine), table};
    setLimitPrice(nullptr, a);
}

TEST_F(CryptoSnapshotTest, DecimalLimitTables) {
    crypto();
    auto table = [](std::vector<std::string> syms, std::vector<double> up, std::vector<double> down) {
        VectorSP s = Util::createVector(DT_STRING, 0);
        for (auto& x : syms) s->appendString(&x, 1);
        return Util::createTable({"sym", "up", "down"}, {s, decimals(up), decimals(down)});
    };
    struct Refusal {
        TableSP table;
        const char* message;
    };
    VectorSP longs = Util::createVector(DT_LONG, 1);
    const Refusal refusals[] = {
        {Util::createTable({"sym", "up"}, {Util::createVector(DT_STRING, 1), decimals({1})}),
         "the columns of data must be equal to 3"},
        {Util::createTable({"sym", "up", "down"}, {longs, decimals({1}), decimals({1})}),
         "the symbol column must be a string vector or symbol vector"},
        {Util::createTable({"sym", "up", "down"}, {Util::createVector(DT_STRING, 1), longs, decimals({1})}),
         "the upLimitPrice column must be a decimal128 vector"},
        {Util::createTable({"sym", "up", "down"},
                           {Util::createVector(DT_STRING, 1), Util::createVector(DT_DECIMAL128, 1, 1, true, 4),
                            decimals({1})}),
         "the scale of upLimitPrice must be equal to the config scale"},
    };
    for (const Refusal& r : refusals) EXPECT_EQ(errorOf([&] { setLimits(engine, r.table); }), r.message);
    EXPECT_EQ(engineRef().handlerCount(), 0u);
    // (A, 0, 10) is applied; (B, 5, 6) is refused and stores nothing.
    EXPECT_EQ(errorOf([&] { setLimits(engine, table({"A", "B"}, {0, 5}, {10, 6})); }),
              "upLimitPrice must be not less than downLimitPrice");
    auto a = engineRef().findOrCreateHandler("A");
    EXPECT_EQ(a->upLimitPrice(), CryptoSnapshotNumbers::NO_UPPER_LIMIT);
    EXPECT_EQ(a->downLimitPrice(), X(10));
    auto b = engineRef().findOrCreateHandler("B");
    EXPECT_EQ(b->upLimitPrice(), CryptoSnapshotNumbers::NO_UPPER_LIMIT);
    EXPECT_EQ(b->downLimitPrice(), 0);
    // The double form converts at the engine's scale.
    engine->setLimitDataWithSymbol("C", 1.005, 0.5);
    EXPECT_EQ(engineRef().findOrCreateHandler("C")->upLimitPrice(), X(1.005));
}

TEST_F(CryptoSnapshotTest, BacktestEntries) {
    crypto({{"latency", -1}});
    CryptoSnapshotEngine& e = engineRef();
    CryptoSnapshotInfoExtra q;
    q.timestamp = at(10, 0);
    q.lastPrice = X(99);
    q.offerPrice = {X(100)};
    q.offerQty = {X(3)};
    e.updatePrice("ETH", q);
    CryptoUserOrderInfo o;
    o.orderId = 42;
    o.orderType = LIMIT_ORDER;
    o.price = X(100);
    o.orderQty = X(5);
    o.remainQty = X(1);  // stale: the engine sets it from orderQty
    o.direction = 1;
    o.timestamp = at(10, 0);
    e.submitOrder("ETH", o);
    EXPECT_EQ(results(), (std::vector<Row>{{42, at(10, 0), 100, 3, PARTIALLY_FILLED}}));
    EXPECT_EQ(engine->nextOrderId, 1);
    // A cancel request through submitOrder: a cleared record naming the order.
    CryptoUserOrderInfo cancel;
    cancel.orderId = 42;
    cancel.orderType = CANCEL_ORDER;
    cancel.timestamp = at(10, 0, 1);
    e.submitOrder("ETH", cancel);
    EXPECT_EQ(results(2), (std::vector<Row>{{42, at(10, 0, 1), 0, 2, CANCELLED}}));
    EXPECT_EQ(openOrders()->size(), 0);
}

}  // namespace
}  // namespace futtest
