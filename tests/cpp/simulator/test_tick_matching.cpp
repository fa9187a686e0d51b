// Matching rules of the tick handlers: taker walks by order type and
// exchange, trading units and the matching ratio, maker sweeps behind the
// replayed queues, call auctions, the close, market-order tracing and the
// price cage.
#include "test_tick_helpers.h"

using namespace ticktest;

namespace {

class TickMatching : public TickEngineTest {
protected:
    // An engine with no delay and one ask (or bid) level per entry.
    void book(const std::string& exchange, const std::string& sym, bool asks, std::vector<std::pair<double, long long>> levels,
              std::vector<std::pair<std::string, double>> config = {}) {
        config.push_back({"latency", -1});
        create(exchange, config);
        std::vector<Tick> ticks;
        long long no = 1;
        for (auto& l : levels) ticks.push_back(limitOrder(sym, at(9, 31), !asks, l.first, l.second, no++));
        quotes(ticks);
    }
    std::vector<std::pair<double, long long>> fillList(INDEX from = 0) const {
        std::vector<std::pair<double, long long>> out;
        for (const Row& r : fills(from)) out.push_back({r.price, r.qty});
        return out;
    }
    using Fills = std::vector<std::pair<double, long long>>;
};

}  // namespace

TEST_F(TickMatching, MatchingRatioAndTradingUnits) {
    struct Case {
        const char* exchange;
        const char* sym;
        Fills expected;
    };
    // Ratio 0.5: a level of 300 offers 150; ordinary buys trade in hundreds,
    // the star board in shares, board "12" in tens.
    const Case cases[] = {
        {"XSHE", "000001", {{10.00, 100}, {10.01, 500}}},
        {"XSHG", "688001", {{10.00, 150}, {10.01, 500}}},
        {"XSHE", "120001", {{10.00, 150}, {10.01, 500}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sym);
        book(c.exchange, c.sym, true, {{10.00, 300}, {10.01, 1000}}, {{"orderBookMatchingRatio", 0.5}});
        orders({{c.sym, at(9, 32), 5, 10.01, 1000, 1}});
        EXPECT_EQ(fillList(), c.expected);
    }
    // An ordinary sell is not rounded.
    book("XSHE", "000001", false, {{10.01, 1000}, {10.00, 300}}, {{"orderBookMatchingRatio", 0.5}});
    orders({{"000001", at(9, 32), 5, 10.00, 1000, 2}});
    EXPECT_EQ(fillList(), (Fills{{10.01, 500}, {10.00, 150}}));
    // Board "12": 155 of a level becomes 150.
    book("XSHE", "120001", true, {{10.00, 310}}, {{"orderBookMatchingRatio", 0.5}});
    orders({{"120001", at(9, 32), 5, 10.00, 1000, 1}});
    EXPECT_EQ(fillList(), (Fills{{10.00, 150}}));
}

TEST_F(TickMatching, MarketOrderWalksByExchange) {
    // Shenzhen type 1 walks past the current book's depth by extending it.
    book("XSHE", "000001", true, {{10.00, 100}, {10.01, 100}, {10.02, 100}}, {{"depth", 1}});
    orders({{"000001", at(9, 32), 1, 0.0, 300, 1}});
    EXPECT_EQ(fillList(), (Fills{{10.00, 100}, {10.01, 100}, {10.02, 100}}));

    // Shenzhen type 0 takes five levels and withdraws the rest.
    std::vector<std::pair<double, long long>> six = {{10.00, 100}, {10.01, 100}, {10.02, 100},
                                                     {10.03, 100}, {10.04, 100}, {10.05, 100}};
    for (const char* exchange : {"XSHE", "XSHG"}) {
        SCOPED_TRACE(exchange);
        book(exchange, "600000", true, six);
        orders({{"600000", at(9, 32), 0, 0.0, 700, 1}});
        EXPECT_EQ(fills().size(), 5u);
        EXPECT_EQ(rows(0, 2), (std::vector<Row>{{1, at(9, 32), 0.0, 200, 2}}));
        EXPECT_EQ(openOrders()->rows(), 0);
    }

    // Shanghai type 1: five levels, the rest rests as a limit order at the last fill price.
    book("XSHG", "600000", true, six);
    orders({{"600000", at(9, 32), 1, 0.0, 700, 1}});
    EXPECT_EQ(fills().size(), 5u);
    TableSP open = openOrders();
    ASSERT_EQ(open->rows(), 1);
    EXPECT_DOUBLE_EQ(open->getColumn(3)->getDouble(0), 10.04);
    EXPECT_EQ(open->getColumn(5)->getLong(0), 200);

    // Shenzhen fill-or-kill considers only the current book's levels.
    book("XSHE", "000001", true, {{10.00, 100}, {10.01, 100}, {10.02, 100}}, {{"depth", 2}});
    orders({{"000001", at(9, 32), 4, 0.0, 300, 1}});
    EXPECT_TRUE(fills().empty());
    EXPECT_EQ(rows(0, 2), (std::vector<Row>{{1, at(9, 32), 0.0, 300, 2}}));
    orders({{"000001", at(9, 32), 4, 0.0, 200, 1}});
    EXPECT_EQ(fillList(), (Fills{{10.00, 100}, {10.01, 100}}));
}

TEST_F(TickMatching, ProtectedAndBestPriceOrders) {
    // Shanghai type 8 with a protection price below the best ask fills
    // nothing and rests beside the best bid, or is withdrawn without bids.
    create("XSHG", {{"latency", -1}});
    quotes({limitOrder("600000", at(9, 31), false, 10.00, 100, 1), limitOrder("600000", at(9, 31), true, 9.90, 100, 2)});
    orders({{"600000", at(9, 32), 8, 9.95, 100, 1}});
    EXPECT_TRUE(fills().empty());
    TableSP open = openOrders();
    ASSERT_EQ(open->rows(), 1);
    EXPECT_DOUBLE_EQ(open->getColumn(3)->getDouble(0), 9.90);

    book("XSHG", "600000", true, {{10.00, 100}});
    orders({{"600000", at(9, 32), 8, 9.95, 100, 1}});
    EXPECT_EQ(rows(0, 2), (std::vector<Row>{{1, at(9, 32), 0.0, 100, 2}}));

    // Own-side best: withdrawn without bids, else a limit order at the best bid.
    for (bool withBids : {false, true}) {
        SCOPED_TRACE(withBids ? "with bids" : "without bids");
        create("XSHE", {{"latency", -1}});
        quotes({limitOrder("000001", at(9, 31), false, 10.00, 100, 1)});
        if (withBids) quotes({limitOrder("000001", at(9, 31), true, 9.90, 100, 2)});
        orders({{"000001", at(9, 32), 2, 0.0, 100, 1}});
        EXPECT_TRUE(fills().empty());
        EXPECT_EQ(rows(0, 2).size(), withBids ? 0u : 1u);
        EXPECT_EQ(openOrders()->rows(), withBids ? 1 : 0);
    }
    // Counterparty best (Shanghai capped by its own price).
    book("XSHG", "600000", true, {{10.00, 100}, {10.01, 100}});
    orders({{"600000", at(9, 32), 3, 0.0, 200, 1}});
    EXPECT_EQ(fillList(), (Fills{{10.00, 100}}));
    EXPECT_DOUBLE_EQ(openOrders()->getColumn(3)->getDouble(0), 10.00);
}

TEST_F(TickMatching, NoMakerFillsInCallAuctionsAndTradesAfterTheClose) {
    create("XSHE", {{"latency", -1}});
    quotes({limitOrder("000001", at(9, 31), true, 9.00, 1000, 1), limitOrder("000001", at(9, 31), false, 11.00, 1000, 2)});
    orders({{"000001", at(9, 32), 5, 10.01, 300, 1}, {"000001", at(9, 32), 5, 10.00, 300, 1},
            {"000001", at(9, 32), 5, 9.99, 300, 2}, {"000001", at(9, 32), 5, 10.00, 300, 2}});
    quotes({limitOrder("000001", at(14, 58), false, 9.50, 100, 3)});
    EXPECT_TRUE(fills().empty());
    // A trade at 10.00 after 14:57 fills strictly better user orders at 10.00, each side up to its quantity.
    quotes({trade("000001", at(14, 59), 10.00, 200, 1, 2, 4)});
    EXPECT_EQ(fills(), (std::vector<Row>{{1, at(14, 59), 10.00, 200, 0}, {3, at(14, 59), 10.00, 200, 0}}));
}

TEST_F(TickMatching, PriceCageStopsTheSweep) {
    for (const char* sym : {"000001", "300001"}) {
        SCOPED_TRACE(sym);
        create("XSHE", {{"latency", -1}});
        std::vector<ConstantSP> p{ConstantSP(engine), doubleDict({{"300001", 10.0}})};
        setPrevClose(nullptr, p);
        quotes({limitOrder(sym, at(9, 31), true, 10.00, 100, 1)});
        orders({{sym, at(9, 32), 5, 9.50, 100, 1}});
        // A sell at 9.50 lies below the best bid - 2%: outside the cage of "3" symbols.
        quotes({limitOrder(sym, at(9, 33), false, 9.50, 300, 2)});
        EXPECT_EQ(fills().size(), sym[0] == '3' ? 0u : 1u);
    }
}

TEST_F(TickMatching, ShenzhenMarketOrderTrace) {
    for (bool cancelled : {false, true}) {
        SCOPED_TRACE(cancelled ? "trade cancel ends the trace" : "next order ends the trace");
        create("XSHE", {{"latency", -1}});
        quotes({limitOrder("000001", at(9, 31), false, 10.00, 200, 1)});
        orders({{"000001", at(9, 31, 30), 5, 10.00, 300, 2}});
        quotes({marketOrder("000001", at(9, 32), true, 500, 2), trade("000001", at(9, 32), 10.00, 200, 2, 1, 3)});
        EXPECT_TRUE(fills().empty()) << "the exchange sell ahead took the trade";
        // While the market order is followed, a new user order waits.
        orders({{"000001", at(9, 32, 500), 5, 9.00, 100, 1}});
        EXPECT_EQ(openOrders()->rows(), 2);
        if (cancelled) quotes({tradeCancel("000001", at(9, 32, 1), 300, 2, 0, 4)});
        quotes({limitOrder("000001", at(9, 33), true, 8.00, 100, 5)});
        if (cancelled)
            EXPECT_TRUE(fills().empty());
        else
            // What the trades left of it trades at the last price when the next order arrives.
            EXPECT_EQ(fills(), (std::vector<Row>{{1, at(9, 32), 10.00, 300, 1}}));
    }
}

TEST_F(TickMatching, TradingHoursWithoutDelay) {
    create("XSHE", {{"latency", -1}, {"outputRejectDetails", 1}});
    quotes({limitOrder("000001", at(9, 10), false, 10.00, 1000, 1)});
    orders({{"000001", at(9, 15), 5, 9.00, 100, 1}, {"000001", at(15, 0), 5, 9.00, 100, 1},
            {"000001", at(9, 15, 0, 1), 5, 9.00, 100, 1}, {"000001", at(15, 0), 6, 0.0, 0, 1, 3}});
    std::vector<Row> refused = rows(0, -1);
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_EQ(refused[0].id, 1);
    EXPECT_EQ(refused[1].id, 2);
    EXPECT_EQ(rows(0, -2).size(), 1u);
    EXPECT_EQ(cell(11, details->rows() - 1), "User orders must be placed during trading hours.");
}

TEST_F(TickMatching, ResetClosesAWaitingOrderWithAcknowledgementFirst) {
    create("XSHE", {{"latency", 100}});
    quotes({limitOrder("000001", at(9, 31), false, 10.00, 100, 1)});
    orders({{"000001", at(9, 32), 5, 9.00, 100, 1}});
    EXPECT_TRUE(rows().empty());
    std::vector<ConstantSP> a{ConstantSP(engine), ConstantSP(new Bool(true))};
    resetMatchEngine(nullptr, a);
    std::vector<Row> r = rows();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].status, 4);
    EXPECT_EQ(r[1].status, 2);
    EXPECT_EQ(r[1].qty, 100);
}

TEST_F(TickMatching, MutualTriggerRefusesOrdersAfterTheClose) {
    create("XSHE", {{"latency", 10}, {"mutualTrigger", 1}, {"outputRejectDetails", 1}});
    quotes({limitOrder("000001", at(14, 58), false, 10.00, 100, 1)});
    orders({{"000001", at(15, 0), 5, 9.00, 100, 1}, {"000001", at(14, 58, 10), 5, 9.00, 100, 1}});
    // The first is refused after its acknowledgement; the second waits, unacknowledged.
    std::vector<Row> r = rows();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].status, 4);
    EXPECT_EQ(r[1].status, -1);
    EXPECT_EQ(cell(11, 1), "In mutualTrigger mode, user orders cannot be placed after 15:00. ");
    EXPECT_EQ(openOrders()->rows(), 1);
}

TEST(TickHandlerDirect, BacktestDrivesAHandlerWithoutAnEngine) {
    // The stock backtest builds handlers itself and feeds them directly.
    Config config;
    config.latency = 100;
    ExtraType::MESExtraConfig extra;
    extra.mutualTrigger = true;
    OutputTableList tables;
    std::vector<std::string> names;
    for (int i = 0; i < 11; ++i) names.push_back("c" + std::to_string(i));
    tables.orderDetailsOutput = Util::createTable(names,
                                                  {DT_LONG, DT_STRING, DT_INT, DT_TIMESTAMP, DT_DOUBLE, DT_LONG,
                                                   DT_TIMESTAMP, DT_DOUBLE, DT_LONG, DT_INT, DT_NANOTIMESTAMP},
                                                  0, 8);
    XSHEStockTickHandler h("000001", "XSHE", &config, tables, 0, extra);
    HqTickOrderInfo r;
    r.timestamp = at(14, 50);
    r.orderType = 2;
    r.price = 10000;
    r.qty = 100;
    r.sellNo = 1;
    r.seqNum = 1;
    h.insertQuote(r);
    ExtraType::UserOrderInfo o;
    o.orderId = 1;
    o.isBuy = true;
    o.orderType = 5;
    o.price = o.origPrice = 9000;
    o.orderQty = o.remainQty = 100;
    o.orderTime = at(14, 50);
    h.insertUserOrder(o);
    const TableSP& out = tables.orderDetailsOutput;
    EXPECT_EQ(out->rows(), 0);
    h.triggerUserOrder(at(14, 51), false);
    EXPECT_EQ(out->rows(), 1);  // due: acknowledged, still parked
    h.triggerUserOrder(at(14, 52), false);
    EXPECT_EQ(out->rows(), 1);
    h.triggerUserOrder(at(14, 58), false);  // nothing is released between 14:57 and 15:00
    EXPECT_EQ(h.pendingOrders.size(), 1u);
    h.triggerUserOrder(at(15, 0), false);  // the close: the limit order rests
    EXPECT_TRUE(h.pendingOrders.empty());
    EXPECT_EQ(h.buyOrders.size(), 1u);
    TableSP open = h.getOpenOrders().staticCast<Table>();
    ASSERT_EQ(open->rows(), 1);
    EXPECT_TRUE(open->getColumn(7)->getBool(0));
}
