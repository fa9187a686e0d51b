// The level-2 order book of one stock, rebuilt from the exchange's own order,
// trade and cancel records. The Shenzhen and Shanghai books share this class;
// what differs between the two exchanges is gathered in StockOrderBook::Rules.
//
// Storage is flat: orders live in one append-only vector and are named by
// their position, found by binary search over a dense copy of their order
// numbers (which the exchanges send in ascending order); each price level
// keeps its resting orders of both sides as lists linked through the orders,
// and the levels of real prices are linked to their neighbours in price
// order. Replaying a record therefore allocates nothing once the vectors
// have grown to the day's size.
//
// Prices are PriceX1000, quantities share counts, times TIMESTAMP milliseconds.
// A market order that arrives while the opposite side is empty rests at the
// placeholder price INT64_MAX (buy) or 0 (sell); levels at such prices never
// count: they take no part in best prices, price-cage walks or snapshots.
#pragma once

#include <algorithm>

#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "MESExtraType.h"

namespace krv {
namespace MatchingEnginePlugin {

// One exchange order of the book.
struct BookOrder {
    long long orderNo = 0;
    PriceX1000 price = 0;  // for market orders the price resolved on arrival
    long long qty = 0;    // quantity still resting
    long long time = 0;
    bool isBuy = false;
    // Links of the book: whether the order is queued at its level, the level,
    // and its neighbours in that level's queue of its side.
    bool queued = false;
    int level = -1;
    int prev = -1;
    int next = -1;
};

// One price of the book, both sides together.
struct PriceLevel {
    PriceX1000 price = 0;
    long long bidQty = 0;
    long long askQty = 0;
    int bidCount = 0;
    int askCount = 0;
    // First and last queued order of each side, in arrival order.
    int bidHead = -1, bidTail = -1;
    int askHead = -1, askTail = -1;
    // Neighbouring real levels in price order; -1 at the ends.
    int lower = -1, higher = -1;
};

// A depth picture of the book: asks from the best ask upward, bids from the
// best bid downward, each padded with zero levels to the requested depth.
struct OrderBookSnapshot {
    std::vector<OrderBookLevel> asks;
    std::vector<OrderBookLevel> bids;
    long long buyVolume = 0;
    long long sellVolume = 0;
    double buyAmount = 0;
    double sellAmount = 0;
    PriceX1000 lastPrice = 0;
    PriceX1000 highPrice = 0;
    PriceX1000 lowPrice = 0;  // 0 before the first trade
    PriceX1000 bestBid = 0;
    PriceX1000 bestAsk = LLONG_MAX;
    // Queue storage of levels dropped by the last refill, handed to the
    // levels of the next one, so that refilling a snapshot allocates nothing
    // once it has grown.
    std::vector<std::vector<QueueEntry>> spareQueues;
};

class StockOrderBook {
public:
    // How an exchange's records are applied.
    struct Rules {
        bool limitOrdersOnly;    // order records must be limit orders (type 2); others throw
        bool priceCage;          // symbols starting with "3" have a price cage
        bool tradeSidesApart;    // each side of a trade applies on its own; unknown orders are skipped
        bool logUnknownOrders;   // trades and cancels naming an unknown order are logged
    };
    static const Rules XSHE_RULES;
    static const Rules XSHG_RULES;

    // Prices that stand for "no price": market orders facing an empty side.
    static bool isPlaceholderPrice(PriceX1000 price) { return price <= 0 || price == LLONG_MAX; }

    StockOrderBook(const Rules& rules, const std::string& symbol, long long prevClose);

    // Adds one order record; orderType 1 market, 2 limit, 3 own-side best.
    // Throws RuntimeException for a type the exchange does not accept.
    void addOrder(long long orderNo, long long seq, long long time, PriceX1000 price, long long qty, int orderType,
                  bool isBuy);
    // Applies one execution between two resting orders.
    void addTrade(long long seq, long long time, PriceX1000 price, long long qty, long long buyNo, long long sellNo);
    // Withdraws an order's whole remaining quantity; qty is only logged.
    void cancelOrder(long long seq, long long time, long long qty, long long orderNo);

    // Position of the order in orders(), or -1. The search assumes ascending
    // order numbers and can miss an order that arrived out of order.
    int findOrder(long long orderNo) const;
    // The number of the latest order record, LLONG_MIN before the first.
    long long lastOrderNo() const { return orderNos_.empty() ? LLONG_MIN : orderNos_.back(); }
    // True when either order number is not in the book.
    bool isMarketOrderTrade(long long buyNo, long long sellNo) const {
        return findOrder(buyNo) < 0 || findOrder(sellNo) < 0;
    }
    // Whether a price lies outside the price cage; always false without one.
    bool isTooAggressive(PriceX1000 price, bool isBuy) const;

    // Empties the book for a new replay; last, high and low prices stay.
    void clear();
    // Zeroes the buyer- and seller-initiated volume and amount.
    void resetTradeStatistics();

    // Refills out from the best prices outward, each side padded with zero
    // levels to depth, and returns depth. With withOrders each level's queue
    // is filled. A non-zero maxQty bounds the walks by the queued quantity
    // collected: the asks by it alone, the bids by it and depth.
    int snapshot(int depth, bool withOrders, OrderBookSnapshot& out, long long maxQty = 0) const;
    // Extends the asks (isBuy false) or bids of snap beyond its last level
    // until the visited levels hold qty.
    void appendSnapshot(OrderBookSnapshot& snap, long long qty, bool isBuy) const;
    // Queue position of a resting user order, allowing for the record being
    // processed; applied tells whether the book already holds that record.
    void getPosition(const ExtraType::UserOrderInfo& order, OrderLastPosition& out, const HqTickOrderInfo& record,
                     bool adjust, bool applied) const;
    // Counts an incoming order of the user's side into target: of its
    // recordQty only the remainder left after trading will rest; applied
    // means the book already counts the whole record.
    static void setVolume(long long& target, long long recordQty, long long remainder, bool adjust, bool applied) {
        if (applied)
            target += remainder - recordQty;
        else if (adjust)
            target += remainder;
    }

    const std::string& symbol() const { return symbol_; }
    long long prevClose() const { return prevClose_; }
    bool priceCageEnabled() const { return priceCageEnabled_; }
    long long bestBid() const { return bestBid_; }
    long long bestAsk() const { return bestAsk_; }
    long long lastPrice() const { return lastPrice_; }
    long long highPrice() const { return highPrice_; }
    long long lowPrice() const { return lowPrice_; }
    // The quantity resting on both sides of every level, never more than the largest LONG.
    long long restingQty() const { return restingQty_; }
    long long buyVolume() const { return buyVolume_; }
    long long sellVolume() const { return sellVolume_; }
    double buyAmount() const { return buyAmount_; }
    double sellAmount() const { return sellAmount_; }
    const std::vector<BookOrder>& orders() const { return orders_; }
    const std::vector<PriceLevel>& levels() const { return levels_; }
    // The level of a price, or nullptr.
    const PriceLevel* levelAt(PriceX1000 price) const {
        int lv = findLevel(price);
        return lv < 0 ? nullptr : &levels_[lv];
    }

private:
    // Open-addressing map from a key to a position.
    class KeyIndex {
    public:
        int find(long long key) const;
        // Adds a key that is not present yet.
        void insert(long long key, int pos);
        void clear();

    private:
        struct Slot {
            long long key;
            int pos;  // -1 when free
        };
        size_t slotOf(long long key) const;
        void grow();
        std::vector<Slot> slots_;
        size_t count_ = 0;
        int shift_ = 64;
    };

    int findLevel(PriceX1000 price) const { return levelIndex_.find(price); }
    // The level of a real price, or -1 (placeholder levels are never walked).
    int findRealLevel(PriceX1000 price) const { return isPlaceholderPrice(price) ? -1 : levelIndex_.find(price); }
    int levelFor(PriceX1000 price);
    [[noreturn]] void throwQtyOverflow(long long orderNo, long long qty) const;
    // Takes qty (clamped to what rests) off one order and its level; an order
    // left with nothing leaves its level.
    void reduceOrder(int pos, long long qty, long long seq);
    void dequeue(int pos);
    // Moves the best bid (ask) to the first level with quantity from lv
    // downward (upward); returns the level the walk ended on.
    int deriveBestBid(int lv);
    int deriveBestAsk(int lv);
    // After a trade moved one best price, lets orders the cage held back on
    // the other side count again.
    void releaseCagedBids(int from);
    void releaseCagedAsks(int from);
    long long sideQty(const PriceLevel& l, bool isBuy) const { return isBuy ? l.bidQty : l.askQty; }
    void collectQueue(int head, OrderBookLevel& out, long long& sum, long long maxQty) const;
    // Empties both sides of out, keeping their queue storage for reuse.
    static void recycleLevels(OrderBookSnapshot& out);

    const Rules rules_;
    std::string symbol_;
    std::vector<BookOrder> orders_;
    std::vector<PriceLevel> levels_;
    std::vector<long long> orderNos_;  // orderNo of each order, for the search
    // The last two searches (a trade names its orders for the sweep check and
    // then for the book); emptied whenever an order is added or the book cleared.
    mutable long long foundNos_[2] = {0, 0};
    mutable int foundPos_[2] = {-2, -2};
    mutable int foundNext_ = 0;
    void forgetFound() const {
        foundPos_[0] = foundPos_[1] = -2;
    }
    KeyIndex levelIndex_;  // price -> position in levels_
    std::vector<std::pair<long long, int>> realPrices_;  // real levels sorted by price
    // Beside realPrices_, whether each real level holds bids (bit 0) and asks
    // (bit 1): the best-price searches scan these bytes, not the levels.
    std::vector<unsigned char> sides_;
    static constexpr unsigned char HAS_BID = 1, HAS_ASK = 2;
    int rankOf(long long price) const {
        return static_cast<int>(std::lower_bound(realPrices_.begin(), realPrices_.end(), std::make_pair(price, -1)) -
                                realPrices_.begin());
    }
    // Brings the side bits of level `lv` up to date after its quantities changed.
    void noteSides(int lv);
    int lowest_ = -1;                                     // lowest and highest real level
    int highest_ = -1;
    long long bestBid_ = 0;
    long long bestAsk_ = LLONG_MAX;
    long long buyVolume_ = 0;
    long long sellVolume_ = 0;
    double buyAmount_ = 0;
    double sellAmount_ = 0;
    long long restingQty_ = 0;
    long long lastPrice_ = 0;
    long long highPrice_ = 0;
    long long lowPrice_ = LLONG_MAX;
    bool priceCageEnabled_;
    long long prevClose_;
};

}  // namespace MatchingEnginePlugin
}  // namespace krv
