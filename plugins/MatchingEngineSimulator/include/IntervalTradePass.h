// One pass of the trades reported between two quotes over the resting orders
// of both sides, shared by the stock snapshot and the bond handlers. Each
// trade is offered in full to the sell side, then to the buy side. A trade at
// or through an order's price first serves the volume queued ahead of the
// order at that price, then fills the order at its own price. Afterwards the
// queues of both sides are lowered by the volume traded at or through them.
//
// Policy supplies what differs by market:
//   bool tradeInPass(const TradeInfo&, size_t i) const    -- the pass offers trade i
//   bool orderInPass(const Order&) const                  -- the pass serves the order
//   bool tradeCountsFor(const TradeInfo&, size_t i, const Order&) const
//                                                         -- trade i went at or through the order's queue
//   bool stopsAt(const Order&) const                      -- nothing from this order on may trade
//   long long cutFill(long long qty, const Order&) const  -- a fill by the market's quantity rule; 0 ends the trade
//   void fill(const Order&, long long qty, long long openBefore, long long openAfter)
//                                                         -- writes the fill at the order's price
#pragma once

#include <algorithm>
#include <cstddef>

#include "QuoteRecords.h"
#include "krv/types.h"

namespace krv {
namespace MatchingEnginePlugin {

template <class Policy, class OrderMap>
class IntervalTradePass {
public:
    using Order = typename OrderMap::key_type;

    IntervalTradePass(Policy& policy, TradeInfo& trades) : policy_(policy), trades_(trades) {}

    // The sell side, then the buy side, then the queue reduction of both.
    void run(OrderMap& sellOrders, OrderMap& buyOrders) {
        const size_t count = std::min(trades_.tradePrice.size(), trades_.tradeQty.size());
        offer(sellOrders, count);
        trades_.matchedCount = 0;
        offer(buyOrders, count);
        trades_.matchedCount = count;
        for (OrderMap* orders : {&sellOrders, &buyOrders}) {
            for (auto& kv : *orders) {
                if (!policy_.orderInPass(kv.first)) continue;
                const long long skip = skipQty(kv.first);
                if (skip == 0) break;
                if (kv.second.priorQty != NULL_LONG) kv.second.priorQty -= skip;
            }
        }
    }

    // The volume of the trades before matchedCount at or through the order's price.
    long long skipQty(const Order& order) const {
        long long skip = 0;
        const size_t passed = std::min<size_t>(trades_.matchedCount, trades_.tradePrice.size());
        for (size_t i = 0; i < passed; ++i) {
            if (!policy_.tradeCountsFor(trades_, i, order)) continue;
            const long long p = trades_.tradePrice[i];
            if (order.isBuy ? p <= order.price : p >= order.price) skip += trades_.tradeQty[i];
        }
        return skip;
    }

private:
    struct SideCursor {
        typename OrderMap::iterator cursor;
        long long levelPrice = 0;
        long long filledAtPrice = 0;
        long long tradedAtPrice = 0;
    };

    void offer(OrderMap& orders, size_t count) {
        SideCursor side;
        side.cursor = orders.begin();
        side.levelPrice = orders.empty() ? 0 : orders.begin()->first.price;
        for (size_t c = trades_.matchedCount; c < count && side.cursor != orders.end(); ++c) {
            if (policy_.tradeInPass(trades_, c)) {
                long long left = trades_.tradeQty[c];
                distribute(side, orders, left);
            }
            trades_.matchedCount = c + 1;
        }
    }

    // Offers what is left of trade matchedCount to the side from its cursor on.
    void distribute(SideCursor& side, OrderMap& orders, long long& left) {
        const size_t k = trades_.matchedCount;
        if (k >= trades_.tradePrice.size() || side.cursor == orders.end() || left <= 0) return;
        const long long tradePrice = trades_.tradePrice[k];
        while (side.cursor != orders.end() && left > 0) {
            const Order& order = side.cursor->first;
            auto& remain = side.cursor->second;
            if (!policy_.orderInPass(order)) {
                ++side.cursor;
                continue;
            }
            const long long p = order.price;
            if (p != side.levelPrice) {
                side.levelPrice = p;
                side.filledAtPrice = 0;
                side.tradedAtPrice = skipQty(order);
                // The part of this trade already handed out went ahead of a better-priced level.
                if (order.isBuy ? p > tradePrice : p < tradePrice) side.tradedAtPrice += trades_.tradeQty[k] - left;
            }
            if (policy_.stopsAt(order)) return;
            if (order.isBuy ? tradePrice > p : tradePrice < p) return;
            const long long queued = remain.priorQty == NULL_LONG ? 0 : remain.priorQty;
            const long long ahead = queued + side.filledAtPrice - side.tradedAtPrice;
            if (ahead > 0) {
                const long long served = std::min(ahead, left);
                side.tradedAtPrice += served;
                left -= served;
                if (left <= 0) return;
            }
            if (remain.remainQty <= 0) {
                ++side.cursor;
                continue;
            }
            const long long q = policy_.cutFill(std::min(remain.remainQty, left), order);
            if (q <= 0) return;
            left -= q;
            const long long open = remain.remainQty;
            remain.remainQty -= q;
            side.filledAtPrice += q;
            side.tradedAtPrice += q;
            policy_.fill(order, q, open, remain.remainQty);
            if (remain.remainQty == 0) side.cursor = orders.erase(side.cursor);
        }
    }

    Policy& policy_;
    TradeInfo& trades_;
};

}  // namespace MatchingEnginePlugin
}  // namespace krv
