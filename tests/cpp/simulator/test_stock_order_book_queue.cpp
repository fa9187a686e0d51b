// Level-2 order books: the queue position of a user order, and a random
// replay against a model of the book.

#include "test_stock_order_book_helpers.h"

// ---- queue position of a user order ----

struct PositionCase {
    const char* name;
    std::vector<Rec> extra;  // records applied to the book before the query
    HqTickOrderInfo record;
    bool adjust, applied;
    long long better, worse, at, prior;
    int depth;
};

HqTickOrderInfo orderRecord(bool isBuy, long long price, long long qty, long long time = T0931 + 50) {
    HqTickOrderInfo r;
    r.timestamp = time;
    r.sourceType = 0;
    r.orderType = 2;
    r.price = price;
    r.qty = qty;
    r.isBuy = isBuy;
    return r;
}

HqTickOrderInfo cancelRecord(bool isBuy, long long price, long long qty) {
    HqTickOrderInfo r = orderRecord(isBuy, price, qty);
    r.orderType = 10;
    return r;
}

HqTickOrderInfo tradeRecord() {
    HqTickOrderInfo r;
    r.sourceType = 1;
    r.qty = 999;
    return r;
}

void PrintTo(const PositionCase& c, std::ostream* os) { *os << c.name; }

class QueuePosition : public testing::TestWithParam<PositionCase> {};

// A user buy at 10.000 entered at T0931+20, behind 500 and ahead of 300 at its
// price, with 200 bid better (10.010) and 100 worse (9.990).
TEST_P(QueuePosition, Cases) {
    const PositionCase& c = GetParam();
    XSHEStockOrderBook book("000001", 10000);
    replay(book, {buy(1, 10000, 500, T0931 + 10), buy(2, 10010, 200, T0931), buy(3, 10000, 300, T0931 + 30),
                 buy(4, 9990, 100, T0931), sell(5, 10030, 1000, T0931)});
    replay(book, c.extra);
    ExtraType::UserOrderInfo user;
    user.isBuy = true;
    user.price = 10000;
    user.effectiveTime = T0931 + 20;
    OrderLastPosition pos;
    pos.depthWithBetterPrice = 77;  // overwritten
    book.getPosition(user, pos, c.record, c.adjust, c.applied);
    EXPECT_EQ(pos.openVolumeWithBetterPrice, c.better);
    EXPECT_EQ(pos.openVolumeWithWorsePrice, c.worse);
    EXPECT_EQ(pos.openVolumeAtOrderPrice, c.at);
    EXPECT_EQ(pos.priorOpenVolumeAtOrderPrice, c.prior);
    EXPECT_EQ(pos.depthWithBetterPrice, c.depth);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QueuePosition,
    testing::Values(
        PositionCase{"TradeRecord", {}, tradeRecord(), true, false, 200, 100, 800, 500, 1},
        // An incoming sell of 700 at 10.000 takes the better 200, then 500 at
        // the user's price: exactly the quantity ahead of it.
        PositionCase{"BookOrderAtUserTimeIsAhead", {buy(6, 10000, 25, T0931 + 20)}, tradeRecord(), true, false, 200,
                     100, 825, 525, 1},
        PositionCase{"OppositeIncoming", {}, orderRecord(false, 10000, 700), true, false, 0, 100, 300, 0, 0},
        PositionCase{"OppositeIncomingNoAdjust", {}, orderRecord(false, 10000, 700), false, false, 200, 100, 800, 500,
                     1},
        PositionCase{"OppositeCancelIgnored", {}, cancelRecord(false, 10000, 700), true, false, 200, 100, 800, 500, 1},
        // A same-side buy of 400 at 10.020 would rest there (a new better level).
        PositionCase{"SameSideBetterPending", {}, orderRecord(true, 10020, 400), true, false, 600, 100, 800, 500, 2},
        PositionCase{"SameSideBetterPendingNoAdjust", {}, orderRecord(true, 10020, 400), false, false, 200, 100, 800,
                     500, 1},
        PositionCase{"SameSideBetterApplied", {buy(6, 10020, 400)}, orderRecord(true, 10020, 400), true, true, 600, 100,
                     800, 500, 2},
        // At 10.040 the buy first takes the 1000 ask at 10.030: nothing rests.
        PositionCase{"SameSideConsumedApplied", {buy(6, 10040, 400)}, orderRecord(true, 10040, 400), true, true, 200,
                     100, 800, 500, 1},
        PositionCase{"SameSideConsumedPending", {}, orderRecord(true, 10040, 400), true, false, 200, 100, 800, 500, 1},
        PositionCase{"SameSideWorse", {}, orderRecord(true, 9980, 50), true, false, 200, 150, 800, 500, 1},
        // At the user's price: ahead of it only when not later than its time.
        PositionCase{"SameSideEqualLater", {}, orderRecord(true, 10000, 40, T0931 + 21), true, false, 200, 100, 840,
                     500, 1},
        PositionCase{"SameSideEqualEarlier", {}, orderRecord(true, 10000, 40, T0931 + 20), true, false, 200, 100, 840,
                     540, 1}),
    [](const testing::TestParamInfo<PositionCase>& info) { return info.param.name; });

// ---- many levels in random order against a plain model ----

TEST(StockOrderBook, RandomReplayMatchesModel) {
    std::mt19937_64 rng(7);
    XSHGStockOrderBook book("600000");
    std::map<long long, long long> bids, asks;  // price -> qty
    std::vector<Rec> live;                      // orders with quantity left
    std::vector<long long> left;
    long long no = 0;
    for (int step = 0; step < 20000; ++step) {
        const int what = static_cast<int>(rng() % 10);
        if (what < 6 || live.empty()) {
            const bool isBuy = rng() % 2 == 0;
            const long long price = 5000 + static_cast<long long>(rng() % 3000) * 10;
            const long long qty = 1 + static_cast<long long>(rng() % 500);
            Rec r = isBuy ? buy(++no, price, qty) : sell(++no, price, qty);
            replay(book, {r});
            (isBuy ? bids : asks)[price] += qty;
            live.push_back(r);
            left.push_back(qty);
            continue;
        }
        const size_t i = rng() % live.size();
        const Rec& r = live[i];
        const long long take = what < 8 ? std::min<long long>(left[i], 1 + rng() % 300) : left[i];
        if (what < 8)
            book.addTrade(step, T0931, r.price, take, r.isBuy ? r.no : 0, r.isBuy ? 0 : r.no);
        else
            book.cancelOrder(step, T0931, 1, r.no);
        (r.isBuy ? bids : asks)[r.price] -= take;
        left[i] -= take;
        if (left[i] == 0) {
            live[i] = live.back();
            left[i] = left.back();
            live.pop_back();
            left.pop_back();
        }
        if (step % 97 == 0) {
            // The best prices follow the extreme non-empty levels at every step.
            long long bestBid = 0, bestAsk = LLONG_MAX;
            for (auto it = bids.rbegin(); it != bids.rend() && bestBid == 0; ++it)
                if (it->second > 0) bestBid = it->first;
            for (auto it = asks.begin(); it != asks.end() && bestAsk == LLONG_MAX; ++it)
                if (it->second > 0) bestAsk = it->first;
            ASSERT_EQ(book.bestBid(), bestBid) << step;
            ASSERT_EQ(book.bestAsk(), bestAsk) << step;
        }
    }
    for (auto& kv : bids) EXPECT_EQ(book.levelAt(kv.first)->bidQty, kv.second) << kv.first;
    for (auto& kv : asks) EXPECT_EQ(book.levelAt(kv.first)->askQty, kv.second) << kv.first;

    // The best prices only ever move to the extreme non-empty levels here
    // (every order counts), and a full snapshot walks them in price order.
    OrderBookSnapshot snap;
    book.snapshot(100000, false, snap);
    std::vector<Lvl> expectBids, expectAsks;
    for (auto it = bids.rbegin(); it != bids.rend(); ++it)
        if (it->second > 0) expectBids.push_back({it->first, it->second, book.levelAt(it->first)->bidCount});
    for (auto& kv : asks)
        if (kv.second > 0) expectAsks.push_back({kv.first, kv.second, book.levelAt(kv.first)->askCount});
    snap.bids.resize(expectBids.size());
    snap.asks.resize(expectAsks.size());
    EXPECT_EQ(levelsOf(snap.bids), expectBids);
    EXPECT_EQ(levelsOf(snap.asks), expectAsks);
    ASSERT_FALSE(expectBids.empty());
    EXPECT_EQ(book.bestBid(), expectBids.front().price);
    EXPECT_EQ(book.bestAsk(), expectAsks.front().price);
}
