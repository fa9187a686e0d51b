// The user orders a per-symbol handler holds, shared by the handler bases of
// every asset class: the resting orders of each side in priority order, the
// orders and cancel requests that wait for their time, the symbol's price
// band and the order-detail rows not yet written.
#pragma once

#include <initializer_list>
#include <list>
#include <map>
#include <vector>

#include "krvplugin/PooledNodeAllocator.h"

namespace krv {
namespace MatchingEnginePlugin {

// The texts of a refused cancel request.
extern const char* const CANCEL_MADE_TOO_EARLY;
extern const char* const CANCEL_TARGET_NOT_FOUND;

// Order: the asset class's user order, with `orderId` and `sendTime()`;
// Remain: the progress of a resting order; Cmp: the priority of one side;
// Price: a price at the handler's scale; Detail: one buffered order-detail row;
// List: the list of waiting orders and cancels.
template <class Order, class Remain, class Cmp, class Price, class Detail, class List = std::list<Order>>
class RestingOrders {
public:
    using OrderList = List;
    // Resting orders come and go all day: their nodes are pooled per side.
    using OrderMap = std::map<Order, Remain, Cmp, PooledNodeAllocator<std::pair<const Order, Remain>>>;

    // `noUpperLimit` is the upper limit price of a symbol without a band.
    explicit RestingOrders(Price noUpperLimit) : upLimitPrice(noUpperLimit), noUpperLimit_(noUpperLimit) {}

    OrderMap buyOrders;
    OrderMap sellOrders;
    OrderList pendingOrders;
    OrderList pendingCancels;
    Price upLimitPrice;
    Price downLimitPrice = 0;
    std::vector<Detail> tradeDetails;

    void resetPriceBand() {
        upLimitPrice = noUpperLimit_;
        downLimitPrice = 0;
    }

    // Drops every order and cancel request, resting or waiting.
    void clearOrders() {
        pendingCancels.clear();
        pendingOrders.clear();
        buyOrders.clear();
        sellOrders.clear();
    }

    // The one cancel path of a resting order: the buy side, then the sell
    // side, is searched for the request's id. A request sent later than the
    // order cancels it: cancelled(order, remain) reports it and the order
    // leaves its side. Otherwise tooEarly() reports the refusal. False when no
    // resting order has the id.
    template <class Cancelled, class TooEarly>
    bool cancelResting(const Order& request, Cancelled cancelled, TooEarly tooEarly) {
        for (OrderMap* side : {&buyOrders, &sellOrders}) {
            for (auto it = side->begin(); it != side->end(); ++it) {
                if (it->first.orderId != request.orderId) continue;
                if (request.sendTime() > it->first.sendTime()) {
                    cancelled(it->first, it->second);
                    side->erase(it);
                } else {
                    tooEarly();
                }
                return true;
            }
        }
        return false;
    }

    // The same, but each side is searched for its first order with the id:
    // the two legs of a two-sided order rest under one id, one on each side,
    // and each is cancelled or refused by itself. Returns the number of
    // orders found.
    template <class Cancelled, class TooEarly>
    int cancelRestingEachSide(const Order& request, Cancelled cancelled, TooEarly tooEarly) {
        int found = 0;
        for (OrderMap* side : {&buyOrders, &sellOrders}) {
            for (auto it = side->begin(); it != side->end(); ++it) {
                if (it->first.orderId != request.orderId) continue;
                ++found;
                if (request.sendTime() > it->first.sendTime()) {
                    cancelled(it->first, it->second);
                    side->erase(it);
                } else {
                    tooEarly();
                }
                break;
            }
        }
        return found;
    }

private:
    Price noUpperLimit_;
};

}  // namespace MatchingEnginePlugin
}  // namespace krv
