// Level-2 order books of the Shenzhen and Shanghai stock exchanges, driven by
// scripted record sequences.

#include "test_stock_order_book_helpers.h"

// ---- best prices and snapshots, both exchanges ----

struct BookCase {
    const char* name;
    std::vector<Rec> recs;
    long long bestBid, bestAsk;
    std::vector<Lvl> bids, asks;  // snapshot of depth 3
};

void PrintTo(const BookCase& c, std::ostream* os) { *os << c.name; }

class BothBooks : public testing::TestWithParam<BookCase> {};

TEST_P(BothBooks, BestPricesAndSnapshot) {
    const BookCase& c = GetParam();
    XSHEStockOrderBook sz("000001", 10000);
    XSHGStockOrderBook sh("600000");
    for (StockOrderBook* book : {static_cast<StockOrderBook*>(&sz), static_cast<StockOrderBook*>(&sh)}) {
        SCOPED_TRACE(book == &sz ? "XSHE" : "XSHG");
        replay(*book, c.recs);
        EXPECT_EQ(book->bestBid(), c.bestBid);
        EXPECT_EQ(book->bestAsk(), c.bestAsk);
        OrderBookSnapshot snap;
        EXPECT_EQ(book->snapshot(3, false, snap), 3);
        EXPECT_EQ(levelsOf(snap.bids), c.bids);
        EXPECT_EQ(levelsOf(snap.asks), c.asks);
        EXPECT_EQ(snap.bestBid, c.bestBid);
        EXPECT_EQ(snap.bestAsk, c.bestAsk);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, BothBooks,
    testing::Values(
        BookCase{"Empty", {}, 0, LLONG_MAX, {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}},
        BookCase{"LevelsSumAndPad",
                 {buy(1, 10000, 100), buy(2, 9990, 200), buy(3, 10000, 50), sell(4, 10010, 300)},
                 10000, 10010,
                 {{10000, 150, 2}, {9990, 200, 1}, {0, 0, 0}},
                 {{10010, 300, 1}, {0, 0, 0}, {0, 0, 0}}},
        BookCase{"DeeperThanDepth",
                 {sell(1, 10040, 1), sell(2, 10030, 2), sell(3, 10020, 3), sell(4, 10010, 4)},
                 0, 10010,
                 {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
                 {{10010, 4, 1}, {10020, 3, 1}, {10030, 2, 1}}},
        // A trade that exhausts the best bid moves it to the next level that
        // still holds bids, skipping emptied levels.
        BookCase{"TradeSkipsEmptyBidLevels",
                 {buy(1, 10000, 100), buy(2, 9990, 100), buy(3, 9980, 100), sell(4, 10010, 300), cancel(2, 1),
                  trade(1, 4, 10000, 100)},
                 9980, 10010,
                 {{9980, 100, 1}, {0, 0, 0}, {0, 0, 0}},
                 {{10010, 200, 1}, {0, 0, 0}, {0, 0, 0}}},
        BookCase{"LastBidTradedAway",
                 {buy(1, 10000, 100), sell(2, 10010, 300), trade(1, 2, 10000, 100)},
                 0, 10010,
                 {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
                 {{10010, 200, 1}, {0, 0, 0}, {0, 0, 0}}},
        BookCase{"AskTradeMovesUp",
                 {buy(1, 10000, 100), sell(2, 10010, 100), sell(3, 10020, 100), trade(1, 2, 10010, 100)},
                 0, 10020,
                 {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
                 {{10020, 100, 1}, {0, 0, 0}, {0, 0, 0}}},
        // A cancel withdraws the whole remainder, whatever quantity it names.
        BookCase{"CancelRemovesWholeRemainder",
                 {buy(1, 10000, 100), buy(2, 9990, 100), cancel(1, 30)},
                 9990, LLONG_MAX,
                 {{9990, 100, 1}, {0, 0, 0}, {0, 0, 0}},
                 {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}},
        BookCase{"CancelLastAsk",
                 {sell(1, 10010, 100), sell(2, 10020, 100), cancel(1, 100), cancel(2, 100)},
                 0, LLONG_MAX,
                 {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
                 {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}},
        BookCase{"PartialFillStaysQueued",
                 {buy(1, 10000, 100), sell(2, 10000, 40), trade(1, 2, 10000, 40)},
                 10000, LLONG_MAX,
                 {{10000, 60, 1}, {0, 0, 0}, {0, 0, 0}},
                 {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}}),
    [](const testing::TestParamInfo<BookCase>& info) { return info.param.name; });

TEST(StockOrderBook, TradeStatisticsAndClear) {
    // The Shanghai book applies statistics even for orders it does not hold.
    XSHGStockOrderBook book("600000");
    replay(book, {trade(9, 5, 10000, 10),    // buyNo > sellNo: buyer-initiated
                 trade(5, 5, 10020, 20),    // equal: seller-initiated
                 trade(4, 5, 9990, 30)});   // buyNo < sellNo: seller-initiated
    EXPECT_EQ(book.buyVolume(), 10);
    EXPECT_DOUBLE_EQ(book.buyAmount(), 100.0);
    EXPECT_EQ(book.sellVolume(), 50);
    EXPECT_DOUBLE_EQ(book.sellAmount(), 10020 / 1000.0 * 20 + 9990 / 1000.0 * 30);
    EXPECT_EQ(book.lastPrice(), 9990);
    EXPECT_EQ(book.highPrice(), 10020);
    EXPECT_EQ(book.lowPrice(), 9990);

    replay(book, {buy(1, 10000, 100), sell(2, 10010, 100)});
    book.clear();
    EXPECT_TRUE(book.orders().empty());
    EXPECT_TRUE(book.levels().empty());
    EXPECT_EQ(book.bestBid(), 0);
    EXPECT_EQ(book.bestAsk(), LLONG_MAX);
    OrderBookSnapshot snap;
    book.snapshot(2, false, snap);
    EXPECT_EQ(snap.buyVolume, 0);
    EXPECT_EQ(snap.sellVolume, 0);
    EXPECT_EQ(snap.sellAmount, 0);
    EXPECT_EQ(snap.lastPrice, 9990);
    EXPECT_EQ(snap.highPrice, 10020);
    EXPECT_EQ(snap.lowPrice, 9990);

    XSHGStockOrderBook fresh("600000");
    fresh.snapshot(1, false, snap);
    EXPECT_EQ(snap.lowPrice, 0);  // no trade yet

    // The book is usable again after clear.
    replay(book, {buy(1, 10000, 5)});
    EXPECT_EQ(book.bestBid(), 10000);
}

TEST(StockOrderBook, SnapshotQueuesAndQuantityBound) {
    XSHGStockOrderBook book("600000");
    replay(book, {sell(1, 10010, 100, T0931), sell(2, 10010, 50, T0931), sell(3, 10010, 30, T0931 + 5),
                 sell(4, 10020, 200, T0931 + 7), sell(5, 10030, 10, T0931 + 9), buy(6, 10000, 70, T0931),
                 buy(7, 10000, 80, T0931 + 1), buy(8, 9990, 90, T0931 + 2)});
    OrderBookSnapshot snap;

    // Without a bound every order of a level is queued, summed per time.
    book.snapshot(2, true, snap);
    ASSERT_EQ(snap.asks.size(), 2u);
    EXPECT_EQ(snap.asks[0].queue, (std::vector<QueueEntry>{{T0931, 150}, {T0931 + 5, 30}}));
    EXPECT_EQ(snap.asks[1].queue, (std::vector<QueueEntry>{{T0931 + 7, 200}}));
    EXPECT_EQ(snap.bids[0].queue, (std::vector<QueueEntry>{{T0931, 70}, {T0931 + 1, 80}}));

    // Bounded by 120: collecting stops inside the first level once the
    // orders visited cover it, and the walks stop there.
    book.snapshot(1, true, snap, 120);
    EXPECT_EQ(levelsOf(snap.asks), (std::vector<Lvl>{{10010, 180, 3}}));
    EXPECT_EQ(snap.asks[0].queue, (std::vector<QueueEntry>{{T0931, 150}}));
    EXPECT_EQ(levelsOf(snap.bids), (std::vector<Lvl>{{10000, 150, 2}}));
    EXPECT_EQ(snap.bids[0].queue, (std::vector<QueueEntry>{{T0931, 70}, {T0931 + 1, 80}}));

    // The ask walk runs past depth until the bound is covered.

    book.snapshot(1, true, snap, 250);
    EXPECT_EQ(levelsOf(snap.asks), (std::vector<Lvl>{{10010, 180, 3}, {10020, 200, 1}}));
    EXPECT_EQ(snap.asks[1].queue.size(), 1u);
    EXPECT_EQ(levelsOf(snap.bids), (std::vector<Lvl>{{10000, 150, 2}}));

    // A bound without queues leaves the ask walk unbounded.
    book.snapshot(1, false, snap, 10);
    EXPECT_EQ(snap.asks.size(), 3u);
    EXPECT_EQ(snap.bids.size(), 1u);
    EXPECT_TRUE(snap.asks[0].queue.empty());
}

TEST(StockOrderBook, SnapshotQueuesStaySortedAcrossRefills) {
    XSHGStockOrderBook book("600000");
    // An order whose time is earlier than the one queued before it.
    replay(book, {sell(1, 10010, 100, T0931 + 5), sell(2, 10010, 50, T0931), sell(3, 10010, 20, T0931 + 5),
                 sell(4, 10020, 10, T0931 + 1)});
    OrderBookSnapshot snap;
    for (int refill = 0; refill < 3; ++refill) {
        book.snapshot(2, true, snap);
        ASSERT_EQ(snap.asks.size(), 2u);
        EXPECT_EQ(snap.asks[0].queue, (std::vector<QueueEntry>{{T0931, 50}, {T0931 + 5, 120}}));
        EXPECT_EQ(snap.asks[1].queue, (std::vector<QueueEntry>{{T0931 + 1, 10}}));
        // A refill without queues leaves none behind.
        book.snapshot(2, false, snap);
        EXPECT_TRUE(snap.asks[0].queue.empty());
    }
}

TEST(StockOrderBook, AppendSnapshot) {
    XSHEStockOrderBook book("000001", 10000);
    replay(book, {sell(1, 10010, 100), sell(2, 10020, 100), sell(3, 10030, 100), sell(4, 10040, 100),
                 buy(5, 10000, 100), buy(6, 9990, 100), buy(7, 9980, 100)});
    OrderBookSnapshot snap;
    book.snapshot(1, false, snap);

    book.appendSnapshot(snap, 0, false);
    EXPECT_EQ(snap.asks.size(), 1u);
    book.appendSnapshot(snap, 150, false);  // two more levels cover 150
    EXPECT_EQ(levelsOf(snap.asks), (std::vector<Lvl>{{10010, 100, 1}, {10020, 100, 1}, {10030, 100, 1}}));
    book.appendSnapshot(snap, 1000, true);  // to the bottom
    EXPECT_EQ(levelsOf(snap.bids), (std::vector<Lvl>{{10000, 100, 1}, {9990, 100, 1}, {9980, 100, 1}}));
    book.appendSnapshot(snap, 1000, true);  // nothing below the lowest
    EXPECT_EQ(snap.bids.size(), 3u);

    // A side padded with empty levels ends at price 0: nothing to extend.
    XSHEStockOrderBook thin("000001", 10000);
    replay(thin, {sell(1, 10010, 100), sell(2, 10020, 100)});
    thin.snapshot(3, false, snap);
    thin.appendSnapshot(snap, 100, false);
    EXPECT_EQ(snap.asks.size(), 3u);
}

// ---- Shenzhen: market orders, placeholder prices and the price cage ----

TEST(XSHEStockOrderBook, MarketAndOwnBestOrdersTakeBookPrices) {
    XSHEStockOrderBook book("000001", 10000);
    replay(book, {buy(1, 10000, 100), sell(2, 10020, 100), market(3, true, 50), market(4, false, 60, 3)});
    EXPECT_EQ(book.orders()[2].price, 10020);  // market buy at the best ask
    EXPECT_EQ(book.orders()[3].price, 10020);  // own-side best sell at the best ask
    EXPECT_EQ(book.levelAt(10020)->bidQty, 50);
    EXPECT_EQ(book.levelAt(10020)->askQty, 160);
}

// A market order facing an empty side rests at INT64_MAX (buy) or 0 (sell);
// such levels never count, and a trade on them re-derives nothing.
TEST(XSHEStockOrderBook, PlaceholderPricesNeverCount) {
    for (const char* symbol : {"000001", "300001"}) {
        SCOPED_TRACE(symbol);
        XSHEStockOrderBook book(symbol, 10000);
        replay(book, {market(1, true, 100), market(2, false, 100), market(3, false, 40, 3), market(4, true, 30, 3)});
        EXPECT_EQ(book.orders()[0].price, LLONG_MAX);
        EXPECT_EQ(book.orders()[1].price, 0);
        EXPECT_EQ(book.orders()[2].price, LLONG_MAX);
        EXPECT_EQ(book.orders()[3].price, 0);
        EXPECT_EQ(book.levelAt(LLONG_MAX)->bidQty, 100);
        EXPECT_EQ(book.levelAt(LLONG_MAX)->askQty, 40);
        EXPECT_EQ(book.bestBid(), 0);
        EXPECT_EQ(book.bestAsk(), LLONG_MAX);

        replay(book, {buy(5, 9990, 100), sell(6, 10010, 100), sell(7, 10020, 100)});
        OrderBookSnapshot snap;
        book.snapshot(3, true, snap);
        EXPECT_EQ(levelsOf(snap.bids), (std::vector<Lvl>{{9990, 100, 1}, {0, 0, 0}, {0, 0, 0}}));
        EXPECT_EQ(levelsOf(snap.asks), (std::vector<Lvl>{{10010, 100, 1}, {10020, 100, 1}, {0, 0, 0}}));
        book.appendSnapshot(snap, 1000, true);
        EXPECT_EQ(snap.bids.size(), 3u);

        // Trades against the resting market orders re-derive nothing from
        // their levels.
        replay(book, {trade(1, 6, 10010, 60)});
        EXPECT_EQ(book.bestBid(), 9990);
        EXPECT_EQ(book.bestAsk(), 10010);
        replay(book, {trade(5, 2, 9990, 50)});
        EXPECT_EQ(book.bestBid(), 9990);
        EXPECT_EQ(book.bestAsk(), 10010);
        EXPECT_EQ(book.levelAt(LLONG_MAX)->bidQty, 40);
        EXPECT_EQ(book.levelAt(0)->askQty, 50);
        EXPECT_FALSE(book.isTooAggressive(10100, true));

        // A user buy does not see the placeholder bid level as better volume.
        ExtraType::UserOrderInfo user;
        user.isBuy = true;
        user.price = 9990;
        user.effectiveTime = T0931 + 1;
        replay(book, {market(8, true, 70, 3), market(9, true, 20)});  // own best 9990, market at 10010
        OrderLastPosition pos;
        HqTickOrderInfo none;
        none.sourceType = 1;
        book.getPosition(user, pos, none, false, false);
        EXPECT_EQ(pos.openVolumeWithBetterPrice, 20);
        EXPECT_EQ(pos.depthWithBetterPrice, 1);
        EXPECT_EQ(pos.openVolumeAtOrderPrice, 120);
        EXPECT_EQ(pos.openVolumeWithWorsePrice, 0);
    }
}

// Price cage of symbols starting with "3": a limit price beyond 2% of the
// reference rests without moving the best price after 09:30.
struct CageCase {
    const char* name;
    const char* symbol;
    std::vector<Rec> recs;
    long long bestBid, bestAsk;
    std::vector<Lvl> bids, asks;  // snapshot of depth 2
};

void PrintTo(const CageCase& c, std::ostream* os) { *os << c.name; }

class XSHECage : public testing::TestWithParam<CageCase> {};

TEST_P(XSHECage, Cases) {
    const CageCase& c = GetParam();
    XSHEStockOrderBook book(c.symbol, 10000);
    replay(book, c.recs);
    EXPECT_EQ(book.bestBid(), c.bestBid);
    EXPECT_EQ(book.bestAsk(), c.bestAsk);
    OrderBookSnapshot snap;
    book.snapshot(2, false, snap);
    EXPECT_EQ(levelsOf(snap.bids), c.bids);
    EXPECT_EQ(levelsOf(snap.asks), c.asks);
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, XSHECage,
    testing::Values(
        // prevClose 10000: buys above 10200 and sells below 9800 are caged.
        CageCase{"BuyHeldBackAfterOpen", "300001", {buy(1, 10201, 100)}, 0, LLONG_MAX,
                 {{0, 0, 0}, {0, 0, 0}}, {{0, 0, 0}, {0, 0, 0}}},
        CageCase{"BuyAtBoundCounts", "300001", {buy(1, 10200, 100)}, 10200, LLONG_MAX,
                 {{10200, 100, 1}, {0, 0, 0}}, {{0, 0, 0}, {0, 0, 0}}},
        CageCase{"BuyCountsBeforeOpen", "300001", {buy(1, 10201, 100, T0925)}, 10201, LLONG_MAX,
                 {{10201, 100, 1}, {0, 0, 0}}, {{0, 0, 0}, {0, 0, 0}}},
        // Before the open the cage holds nothing back from the best prices,
        // but a snapshot tests every level against the cage whatever the
        // time: orders that cross by more than 2% count and are not shown.
        CageCase{"CrossedBeforeOpenCountsButIsNotShown", "300001",
                 {sell(1, 10000, 100, T0925), buy(2, 10300, 100, T0925), buy(3, 9900, 50, T0925)}, 10300, 10000,
                 {{9900, 50, 1}, {0, 0, 0}}, {{0, 0, 0}, {0, 0, 0}}},
        CageCase{"NoCageForMainBoard", "000001", {buy(1, 10500, 100)}, 10500, LLONG_MAX,
                 {{10500, 100, 1}, {0, 0, 0}}, {{0, 0, 0}, {0, 0, 0}}},
        CageCase{"SellHeldBack", "300001", {sell(1, 9799, 100)}, 0, LLONG_MAX,
                 {{0, 0, 0}, {0, 0, 0}}, {{0, 0, 0}, {0, 0, 0}}},
        // The reference of a buy is the best ask: 10100 -> bound 10302.
        CageCase{"BuyReferenceIsBestAsk", "300001", {sell(1, 10100, 10), buy(2, 10302, 10), buy(3, 10303, 10)},
                 10302, 10100, {{10302, 10, 1}, {0, 0, 0}}, {{10100, 10, 1}, {0, 0, 0}}},
        // Once a trade moves the best ask up, the bid the cage held back
        // counts again.
        CageCase{"TradeReleasesHeldBid", "300001",
                 {sell(1, 10000, 100), sell(2, 10400, 100), buy(3, 10300, 50), buy(4, 9990, 10),
                  buy(5, 10000, 100), trade(5, 1, 10000, 100)},
                 10300, 10400, {{10300, 50, 1}, {9990, 10, 1}}, {{10400, 100, 1}, {0, 0, 0}}},
        CageCase{"TradeReleasesHeldAsk", "300001",
                 {buy(1, 10000, 100), buy(2, 9600, 100), sell(3, 9700, 50), sell(4, 10010, 10),
                  sell(5, 10000, 100), trade(1, 5, 10000, 100)},
                 9600, 9700, {{9600, 100, 1}, {0, 0, 0}}, {{9700, 50, 1}, {10010, 10, 1}}}),
    [](const testing::TestParamInfo<CageCase>& info) { return info.param.name; });

TEST(XSHEStockOrderBook, CageBoundsDoNotOverflow) {
    XSHEStockOrderBook huge("300001", LLONG_MAX - 1);
    EXPECT_FALSE(huge.isTooAggressive(LLONG_MAX - 1, true));
    EXPECT_FALSE(huge.isTooAggressive(LLONG_MAX, true));  // bound lies beyond INT64_MAX
    EXPECT_TRUE(huge.isTooAggressive(1, false));
    EXPECT_FALSE(XSHEStockOrderBook("000001", 10000).isTooAggressive(LLONG_MAX, true));
}

// ---- unknown orders and over-sized trades ----

TEST(XSHEStockOrderBook, UnknownOrdersAreLoggedAndChangeNothing) {
    XSHEStockOrderBook book("000001", 10000);
    replay(book, {buy(1, 10000, 100), sell(2, 10010, 100)});
    LogCapture log;
    book.addTrade(7, T0931, 10000, 10, 1, 99);
    book.cancelOrder(8, T0931, 5, 42);
    const std::string text = log.text();
    const std::string tradeLine = std::string(LOG_TAG) +
                                  "addTrade Fail symbol = 000001 seq 7 buyOrderNo = 1 sellOrderNo = 99 qty = 10 "
                                  "Can't find order.";
    const std::string cancelLine =
        std::string(LOG_TAG) + "cancelTrade Fail symbol = 000001 seq 8 orderNo = 42 qty = 5 Can't find order.";
    EXPECT_NE(text.find(tradeLine), std::string::npos) << text;
    EXPECT_NE(text.find(cancelLine), std::string::npos) << text;
    EXPECT_EQ(book.orders()[0].qty, 100);
    EXPECT_EQ(book.levelAt(10000)->bidQty, 100);
    EXPECT_EQ(book.lastPrice(), 0);
    EXPECT_EQ(book.sellVolume(), 0);
}

// Order numbers are searched as ascending: one that arrived out of order can
// be missed, and its trades and cancels then take the unknown-order path.
TEST(XSHEStockOrderBook, OrderNumbersOutOfOrder) {
    XSHEStockOrderBook book("000001", 10000);
    replay(book, {buy(5, 10000, 100), buy(3, 9990, 100), buy(9, 9980, 100), buy(1, 9970, 100), buy(12, 9960, 100)});
    EXPECT_EQ(book.findOrder(9), 2);
    EXPECT_EQ(book.findOrder(12), 4);
    EXPECT_EQ(book.findOrder(1), -1);
    EXPECT_EQ(book.findOrder(4), -1);
    LogCapture log;
    book.cancelOrder(1, T0931, 100, 1);
    EXPECT_NE(log.text().find("orderNo = 1 qty = 100 Can't find order."), std::string::npos);
    EXPECT_EQ(book.levelAt(9970)->bidQty, 100);
}

// A trade larger than what an order has left clamps at 0: the level drops by
// what the order had, the order leaves its level and an error is logged.
TEST(StockOrderBook, OversizedTradeClampsAtZero) {
    XSHEStockOrderBook sz("000001", 10000);
    XSHGStockOrderBook sh("600000");
    for (StockOrderBook* book : {static_cast<StockOrderBook*>(&sz), static_cast<StockOrderBook*>(&sh)}) {
        SCOPED_TRACE(book == &sz ? "XSHE" : "XSHG");
        replay(*book, {buy(1, 10000, 100), buy(2, 10000, 30), buy(3, 9990, 10), sell(4, 10000, 500)});
        LogCapture log;
        book->addTrade(11, T0931, 10000, 130, 1, 4);
        const std::string text = log.text();
        EXPECT_NE(text.find(std::string(LOG_TAG) + "addTrade symbol = " + book->symbol() +
                            " seq 11 orderNo = 1 qty = 130 remainQty = 100"),
                  std::string::npos)
            << text;
        EXPECT_EQ(book->orders()[0].qty, 0);
        EXPECT_EQ(book->orders()[3].qty, 370);
        const PriceLevel* level = book->levelAt(10000);
        EXPECT_EQ(level->bidQty, 30);
        EXPECT_EQ(level->bidCount, 1);
        EXPECT_EQ(level->askQty, 370);
        EXPECT_EQ(book->bestBid(), 10000);
        EXPECT_EQ(book->buyVolume() + book->sellVolume(), 130);

        OrderBookSnapshot snap;
        book->snapshot(2, true, snap);
        EXPECT_EQ(levelsOf(snap.bids), (std::vector<Lvl>{{10000, 30, 1}, {9990, 10, 1}}));
        EXPECT_EQ(snap.bids[0].queue.size(), 1u);

        // The emptied order takes nothing more; cancelling it changes nothing.
        testing::internal::CaptureStderr();
        book->addTrade(12, T0931, 10000, 5, 1, 4);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("remainQty = 0"), std::string::npos);
        book->cancelOrder(13, T0931, 5, 1);
        EXPECT_EQ(book->levelAt(10000)->bidQty, 30);
        EXPECT_EQ(book->levelAt(10000)->bidCount, 1);
        EXPECT_EQ(book->levelAt(10000)->askQty, 365);
    }
}

// ---- Shanghai ----

TEST(XSHGStockOrderBook, OnlyLimitOrderRecords) {
    XSHGStockOrderBook book("600000");
    replay(book, {buy(1, 10000, 100)});
    for (int type : {1, 3, 0}) {
        try {
            book.addOrder(2, 2, T0931, 10000, 100, type, true);
            ADD_FAILURE() << "type " << type << " accepted";
        } catch (const RuntimeException& e) {
            EXPECT_STREQ(e.what(), "XSHG Stock Tick Mode: the order type must be LIMIT_ORDER(2)");
        }
    }
    EXPECT_EQ(book.orders().size(), 1u);
    EXPECT_EQ(book.levelAt(10000)->bidCount, 1);
    EXPECT_FALSE(book.priceCageEnabled());
}

struct XshgTradeCase {
    const char* name;
    Rec trade;
    long long buyLeft, sellLeft;  // orders 1 (buy 100 at 10000) and 2 (sell 100 at 10010)
    long long bestBid, bestAsk;
    bool marketOrderTrade;
};

void PrintTo(const XshgTradeCase& c, std::ostream* os) { *os << c.name; }

class XSHGTrades : public testing::TestWithParam<XshgTradeCase> {};

TEST_P(XSHGTrades, SidesApplyApart) {
    const XshgTradeCase& c = GetParam();
    XSHGStockOrderBook book("600000");
    replay(book, {buy(1, 10000, 100), sell(2, 10010, 100)});
    EXPECT_EQ(book.isMarketOrderTrade(c.trade.no, c.trade.sellNo), c.marketOrderTrade);
    LogCapture log;
    replay(book, {c.trade});
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(book.orders()[0].qty, c.buyLeft);
    EXPECT_EQ(book.orders()[1].qty, c.sellLeft);
    EXPECT_EQ(book.bestBid(), c.bestBid);
    EXPECT_EQ(book.bestAsk(), c.bestAsk);
    // Statistics apply whatever the book knew.
    EXPECT_EQ(book.lastPrice(), c.trade.price);
    EXPECT_EQ(book.highPrice(), c.trade.price);
    EXPECT_EQ(book.lowPrice(), c.trade.price);
    EXPECT_EQ(c.trade.no > c.trade.sellNo ? book.buyVolume() : book.sellVolume(), c.trade.qty);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, XSHGTrades,
    testing::Values(XshgTradeCase{"BothKnown", trade(1, 2, 10005, 100), 0, 0, 0, LLONG_MAX, false},
                    XshgTradeCase{"UnknownBuy", trade(50, 2, 10010, 40), 100, 60, 10000, 10010, true},
                    XshgTradeCase{"UnknownSell", trade(1, 50, 10000, 100), 0, 100, 0, 10010, true},
                    XshgTradeCase{"BothUnknown", trade(60, 50, 9990, 7), 100, 100, 10000, 10010, true}),
    [](const testing::TestParamInfo<XshgTradeCase>& info) { return info.param.name; });

TEST(XSHGStockOrderBook, CancelOfUnknownOrderIsSilent) {
    XSHGStockOrderBook book("600000");
    replay(book, {sell(1, 10010, 100)});
    LogCapture log;
    book.cancelOrder(2, T0931, 100, 77);
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(book.levelAt(10010)->askQty, 100);
    book.cancelOrder(3, T0931, 1, 1);
    EXPECT_EQ(book.levelAt(10010)->askQty, 0);
    EXPECT_EQ(book.bestAsk(), LLONG_MAX);
}
