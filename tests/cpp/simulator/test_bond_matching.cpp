// The bond handler's matching through the engine: the walks over the current
// book by order type, the quantity rule, the price band, and the trades
// reported with a quote over the resting orders.
#include "test_bond_helpers.h"

namespace bondtest {
namespace {

constexpr long long M = 1000000;
const long long Q1 = T0 + 1000;

class BondMatching : public BondEngineTest {};

BondQuote mixedAsks(long long time) {
    BondQuote q{"B1", time};
    q.bidPrice = {99.0};
    q.bidQty = {10 * M};
    q.bidSettl = {1};
    q.askPrice = {100.0, 100.2, 100.4, 100.8};
    q.askQty = {30 * M, 30 * M, 10 * M, 30 * M};
    q.askSettl = {1, 2, 1, 1};
    return q;
}

TEST_F(BondMatching, LimitBuyWalksItsSettlementTypeAndRests) {
    make({{"tradeInLots", 0}});
    quotes({mixedAsks(Q1)});
    const long long id = order(bondBuy("B1", Q1, 1, 100.5, 50 * M));
    EXPECT_EQ(detailRows(), (std::vector<Detail>{{id, 1, 100.5, 50 * M, Q1, 0.0, 0, 4},
                                                 {id, 1, 100.5, 50 * M, Q1, 100.0, 30 * M, 0},
                                                 {id, 1, 100.5, 50 * M, Q1, 100.4, 10 * M, 0}}));
    TableSP open = openOrders("B1");
    ASSERT_EQ(open->rows(), 1);
    EXPECT_EQ(open->getColumn(5)->getLong(0), 10 * M);
    // a second order sees what the first left: only 100.8 remains of settlement type 1
    order(bondBuy("B1", Q1, 1, 101.0, 20 * M));
    std::vector<Detail> rows = detailRows(3);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].price, 100.8);
    EXPECT_EQ(rows[1].qty, 20 * M);
    EXPECT_EQ(rows[1].status, 1);
}

TEST_F(BondMatching, QuantityRuleByExchangeAndLots) {
    struct Case {
        const char* exchange;
        bool lots;
        bool isBuy;
        long long qty;
        bool valid;
    } cases[] = {
        {"XSHE", true, true, 150000, true},     {"XSHE", true, true, 120000, false},
        {"XSHE", true, false, 50000, false},    {"XSHE", false, true, 10 * M, true},
        {"XSHE", false, false, 15 * M, false},  {"CFFEX", false, true, 250, false},
        {"CFFEX", false, false, 250, true},     {"CFFEX", false, true, 300, true},
        {"XSHE", true, true, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.exchange) + " qty " + std::to_string(c.qty));
        make({{"tradeInLots", c.lots ? 1.0 : 0.0}, {"outputRejectDetails", 1}}, c.exchange);
        // a book that matches nothing: the order rests or is refused
        BondQuote q = book("B1", Q1, {90.0}, {100 * M}, {110.0}, {100 * M});
        if (c.exchange == std::string("CFFEX")) q.bidParty = {"p1"}, q.askParty = {"p2"};
        quotes({q});
        order(c.isBuy ? bondBuy("B1", Q1, 1, 100.0, c.qty) : bondSell("B1", Q1, 1, 100.0, c.qty));
        std::vector<int> s = statuses();
        ASSERT_FALSE(s.empty());
        EXPECT_EQ(s.back(), c.valid ? 4 : -1);
        if (!c.valid) {
            EXPECT_EQ(field(OrderDetailsLayout::MESSAGE, details->rows() - 1)->getString(),
                      "The order qty does not match the requirements.");
        }
    }
}

TEST_F(BondMatching, FillsFollowTheQuantityRuleAndTheRatio) {
    // CFFEX: a buy of 300 against 250 fills 200, with the level's party;
    // exchange bonds know no lots, so tradeInLots (on unless set) changes nothing
    for (double lots : {0.0, 1.0}) {
        SCOPED_TRACE("tradeInLots " + std::to_string(lots));
        make({{"tradeInLots", lots}}, "CFFEX");
        BondQuote q = book("B1", Q1, {}, {}, {100.0}, {250});
        q.askParty = {"bank A"};
        quotes({q});
        const long long id = order(bondBuy("B1", Q1, 1, 100.0, 300));
        std::vector<Detail> rows = detailRows();
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[1], (Detail{id, 1, 100.0, 300, Q1, 100.0, 200, 0}));
        EXPECT_EQ(field(OrderDetailsLayout::QUOTE_PARTY, 1)->getString(), "bank A");
        EXPECT_EQ(field(OrderDetailsLayout::QUOTE_PARTY, 0)->getString(), "");
    }
    std::vector<Detail> rows;

    // ratio 0.5 on a level of 150,000 under tradeInLots: 75,000 is below a lot, the walk moves on
    make({{"matchingRatio", 0.5}});
    quotes({book("B1", Q1, {}, {}, {100.0, 100.1}, {150000, 400000})});
    order(bondBuy("B1", Q1, 1, 100.5, 150000));
    rows = detailRows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].price, 100.1);
    EXPECT_EQ(rows[1].qty, 150000);
}

TEST_F(BondMatching, RatioAboveOnePassesOverdrawnLevels) {
    // a ratio of 3 lets the first order take more than the level holds; the
    // overdrawn level offers nothing to the next order
    make({{"tradeInLots", 0}, {"matchingRatio", 3}});
    quotes({book("B1", Q1, {}, {}, {100.0, 100.1}, {10 * M, 10 * M})});
    order(bondBuy("B1", Q1, 1, 100.0, 30 * M));
    EXPECT_EQ(detailRows().back().qty, 30 * M);
    EXPECT_EQ(bond().handlers(X_BOND).at("B1")->quote().askQtys[0], -20 * M);
    const INDEX before = details->rows();
    order(bondBuy("B1", Q1, 1, 100.1, 10 * M));
    std::vector<Detail> rows = detailRows(before);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].price, 100.1);
    EXPECT_EQ(rows[1].status, 1);
}

TEST_F(BondMatching, OrderTypesAgainstTheBook) {
    make({{"tradeInLots", 0}});
    // type 3 against asks of another settlement type only: the whole quantity is cancelled
    BondQuote q = book("B1", Q1, {99.0}, {10 * M}, {100.1, 100.3}, {20 * M, 20 * M});
    q.askSettl = {2, 2};
    quotes({q});
    long long id = order(bondBuy("B1", Q1, 3, 0, 10 * M));
    EXPECT_EQ(detailRows(), (std::vector<Detail>{{id, 1, 0.0, 10 * M, Q1, 0.0, 0, 4},
                                                 {id, 1, 0.0, 10 * M, Q1, 0.0, 10 * M, 2}}));
    // type 4: fills both levels, then rests as a limit order at the last fill price
    make({{"tradeInLots", 0}});
    quotes({book("B1", Q1, {99.0}, {10 * M}, {100.1, 100.3}, {20 * M, 20 * M})});
    id = order(bondBuy("B1", Q1, 4, 0, 60 * M));
    std::vector<Detail> rows = detailRows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1].price, 100.1);
    EXPECT_EQ(rows[2].price, 100.3);
    TableSP open = openOrders();
    ASSERT_EQ(open->rows(), 1);
    EXPECT_EQ(open->getColumn(3)->getDouble(0), 100.3);
    EXPECT_EQ(open->getColumn(5)->getLong(0), 20 * M);
    // type 4 sell against an empty bid side: rests at its own side's price
    make({{"tradeInLots", 0}});
    quotes({book("B1", Q1, {}, {}, {101.0}, {10 * M})});
    order(bondSell("B1", Q1, 4, 0, 10 * M));
    open = openOrders();
    ASSERT_EQ(open->rows(), 1);
    EXPECT_EQ(open->getColumn(3)->getDouble(0), 101.0);
    // type 7 cancels its rest; type 8 that can fill only in part fills nothing
    make({{"tradeInLots", 0}});
    quotes({book("B1", Q1, {}, {}, {100.0}, {10 * M})});
    id = order(bondBuy("B1", Q1, 8, 100.0, 20 * M));
    EXPECT_EQ(detailRows(), (std::vector<Detail>{{id, 1, 100.0, 20 * M, Q1, 0.0, 0, 4},
                                                 {id, 1, 100.0, 20 * M, Q1, 0.0, 20 * M, 2}}));
    EXPECT_EQ(bond().handlers(X_BOND).at("B1")->quote().askQtys[0], 10 * M);
    id = order(bondBuy("B1", Q1, 7, 100.0, 20 * M));
    EXPECT_EQ(statuses(2), (std::vector<int>{4, 0, 2}));
    EXPECT_EQ(detailRows().back().qty, 10 * M);
    EXPECT_EQ(openOrders()->rows(), 0);
}

TEST_F(BondMatching, PriceBandIsInclusiveAndRefusedBandsChangeNothing) {
    make({{"tradeInLots", 0}, {"outputRejectDetails", 1}});
    bond().setLimitDataWithSymbol("B1", 101.0, 99.0);
    quotes({book("B1", Q1, {}, {}, {110.0}, {10 * M})});
    order(bondBuy("B1", Q1, 1, 101.0, 10 * M));
    order(bondBuy("B1", Q1, 1, 99.0, 10 * M));
    order(bondBuy("B1", Q1, 1, 101.00001, 10 * M));
    order(bondBuy("B1", Q1, 3, 0, 10 * M));  // market orders are not checked against the band
    EXPECT_EQ(statuses(), (std::vector<int>{4, 4, 4, -1, 4, 1}));
    EXPECT_EQ(field(OrderDetailsLayout::MESSAGE, 3)->getString(),
              "The user order price cannot be greater than upLimitPrice or less than downLimitPrice.");
    // an inverted band is refused before any handler is made or changed
    EXPECT_EQ(errorOf([&] { bond().setLimitDataWithSymbol("B2", 99.0, 101.0); }),
              "upLimitPrice must be not less than downLimitPrice");
    for (int channel = 0; channel < BOND_CHANNELS; ++channel) EXPECT_EQ(bond().handlers(channel).count("B2"), 0u);
    EXPECT_EQ(errorOf([&] { bond().setLimitDataWithSymbol("B1", 98.0, 100.0); }),
              "upLimitPrice must be not less than downLimitPrice");
    EXPECT_EQ(bond().handlers(0).at("B1")->upLimitPrice(), 10100000);
    // through setLimitPrice: a null upper limit is none, and makes a handler in every map
    VectorSP sym = Util::createVector(DT_STRING, 1), up = Util::createVector(DT_DOUBLE, 1),
             down = Util::createVector(DT_DOUBLE, 1);
    sym->setString(0, "B3");
    up->setNull(0);
    down->setDouble(0, 5.0);
    std::vector<ConstantSP> args{ConstantSP(engine), Util::createTable({"s", "u", "d"}, {sym, up, down})};
    setLimitPrice(nullptr, args);
    EXPECT_EQ(bond().handlers(ESP).at("B3")->downLimitPrice(), 500000);
    for (int channel = 0; channel < BOND_CHANNELS; ++channel)
        EXPECT_EQ(bond().handlers(channel).at("B3")->upLimitPrice(), LLONG_MAX);
    EXPECT_EQ(symbols(), (std::vector<std::string>{"B1", "B3"}));
}

// ---- trades reported with a quote ----

BondQuote withTrades(long long time, std::vector<double> prices, std::vector<long long> qtys, std::vector<int> settl) {
    BondQuote q = book("B1", time, {}, {}, {}, {});
    q.tradePrice = prices;
    q.tradeQty = qtys;
    q.tradeSettl = settl;
    return q;
}

TEST_F(BondMatching, TradesServeTheQueueThenFillAtTheOrdersPrice) {
    struct Case {
        double tradePrice;
        long long filled;
        long long queueAfter;
    } cases[] = {{100.00, 10 * M, -10 * M}, {100.05, 10 * M, -10 * M}, {99.95, 0, 20 * M}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tradePrice);
        make({{"tradeInLots", 0}, {"outputQueuePosition", 1}});
        // the sell rests behind 20,000,000 at its price
        quotes({book("B1", Q1, {}, {}, {100.0}, {20 * M})});
        const long long id = order(bondSell("B1", Q1, 1, 100.0, 20 * M));
        const INDEX before = details->rows();
        quotes({withTrades(Q1 + 1000, {c.tradePrice}, {30 * M}, {1})});
        std::vector<Detail> rows = detailRows(before);
        if (c.filled == 0) {
            EXPECT_TRUE(rows.empty());
        } else {
            EXPECT_EQ(rows, (std::vector<Detail>{{id, 2, 100.0, 20 * M, Q1 + 1000, 100.0, c.filled, 0}}));
        }
        const auto& entry = *bond().handlers(X_BOND).at("B1")->orders().sellOrders.begin();
        EXPECT_EQ(entry.second.priorQty, c.queueAfter);
        EXPECT_EQ(entry.second.remainQty, 20 * M - c.filled);
    }
}

TEST_F(BondMatching, SettlementTypesByMatchingMode) {
    for (int mode : {1, 2, 3}) {
        SCOPED_TRACE(mode);
        make({{"tradeInLots", 0}, {"matchingMode", static_cast<double>(mode)}});
        quotes({book("B1", Q1, {}, {}, {}, {})});
        order(bondSell("B1", Q1, 1, 100.0, 10 * M, 2));
        const INDEX before = details->rows();
        quotes({withTrades(Q1 + 1000, {100.0, 100.0}, {10 * M, 10 * M}, {1, 2})});
        std::vector<Detail> rows = detailRows(before);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].qty, 10 * M);
        EXPECT_EQ(rows[0].status, 1);
    }
}

TEST_F(BondMatching, SettlementTypeZeroTradesAreDistributedOnceInModeTwo) {
    make({{"tradeInLots", 0}, {"matchingMode", 2}});
    quotes({book("B1", Q1, {}, {}, {}, {})});
    order(bondSell("B1", Q1, 1, 100.0, 30 * M, 0));
    const INDEX before = details->rows();
    quotes({withTrades(Q1 + 1000, {100.0}, {10 * M}, {0})});
    std::vector<Detail> rows = detailRows(before);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].qty, 10 * M);
    EXPECT_EQ(bond().handlers(X_BOND).at("B1")->orders().sellOrders.begin()->second.remainQty, 20 * M);
}

TEST_F(BondMatching, TradesWithoutAPriceFillNothing) {
    make({{"tradeInLots", 0}});
    quotes({book("B1", Q1, {}, {}, {}, {})});
    order(bondBuy("B1", Q1, 1, 100.0, 10 * M));
    const INDEX before = details->rows();
    // the second trade's price is missing: it is no trade at or below every buy price
    quotes({withTrades(Q1 + 1000, {101.0, NUL}, {10 * M, 10 * M}, {1, 1})});
    EXPECT_TRUE(detailRows(before).empty());
    EXPECT_EQ(bond().handlers(X_BOND).at("B1")->orders().buyOrders.begin()->second.priorQty, 0);
}

TEST_F(BondMatching, LotsEndATradeAndAFilledSellLeavesTheTradeToBuys) {
    // under tradeInLots a fill of 80,000 is no fill, and the trade ends
    make({});
    quotes({book("B1", Q1, {}, {}, {}, {})});
    order(bondSell("B1", Q1, 1, 100.0, 150000));
    INDEX before = details->rows();
    quotes({withTrades(Q1 + 1000, {100.0}, {80000}, {1})});
    EXPECT_TRUE(detailRows(before).empty());
    // a trade that fills a sell completely is offered in full to the buys
    make({{"tradeInLots", 0}});
    quotes({book("B1", Q1, {}, {}, {}, {})});
    const long long sell = order(bondSell("B1", Q1, 1, 100.0, 10 * M));
    const long long buy = order(bondBuy("B1", Q1, 1, 100.0, 10 * M));
    before = details->rows();
    quotes({withTrades(Q1 + 1000, {100.0}, {10 * M}, {1})});
    std::vector<Detail> rows = detailRows(before);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, sell);
    EXPECT_EQ(rows[1].id, buy);
    EXPECT_EQ(rows[1].status, 1);
}

TEST(BondHandlerParts, MedianAndQueuePosition) {
    EXPECT_EQ(XBondSnapshotHandler::getFuturePrice(5, 1, 3), 3);
    EXPECT_EQ(XBondSnapshotHandler::getFuturePrice(1, 3, 5), 3);
}

}  // namespace
}  // namespace bondtest
