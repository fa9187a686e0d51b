// The user orders a per-symbol handler holds, shared by the handler bases of
// every asset class: the resting orders of each side in priority order, the
// orders and cancel requests that wait for their time, the symbol's price
// band and the order-detail rows not yet written.
#pragma once

#include <initializer_list>
#include <list>
#include <map>
#include <unordered_map>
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
        for (auto& keys : keys_) keys.clear();
    }

    // Rests an order on its side (by `isBuy`) and notes its key under its id,
    // so that a cancel request finds it without walking the side. Every
    // order that rests comes through here.
    void rest(const Order& order, const Remain& remain) {
        const int s = order.isBuy ? 0 : 1;
        OrderMap& side = s == 0 ? buyOrders : sellOrders;
        side.emplace(order, remain);
        auto& keys = keys_[s];
        keys.insert_or_assign(order.orderId, order);
        // Keys of orders that left the side otherwise (filled, or the side
        // cleared) go when they outnumber the resting orders.
        if (keys.size() > 2 * side.size() + 64) {
            keys.clear();
            for (const auto& kv : side) keys.insert_or_assign(kv.first.orderId, kv.first);
        }
    }

    // The one cancel path of a resting order: the buy side, then the sell
    // side, is searched for the request's id, each through its keys by id. A
    // request sent later than the order cancels it: cancelled(order, remain)
    // reports it and the order leaves its side. Otherwise tooEarly() reports
    // the refusal. False when no resting order has the id.
    template <class Cancelled, class TooEarly>
    bool cancelResting(const Order& request, Cancelled cancelled, TooEarly tooEarly) {
        for (int s = 0; s < 2; ++s)
            if (cancelOnSide(s, request, cancelled, tooEarly)) return true;
        return false;
    }

    // The same, but each side is searched for its order with the id: the two
    // legs of a two-sided order rest under one id, one on each side, and each
    // is cancelled or refused by itself. Returns the number of orders found.
    template <class Cancelled, class TooEarly>
    int cancelRestingEachSide(const Order& request, Cancelled cancelled, TooEarly tooEarly) {
        int found = 0;
        for (int s = 0; s < 2; ++s) found += cancelOnSide(s, request, cancelled, tooEarly) ? 1 : 0;
        return found;
    }

private:
    // Finds the resting order of side `s` (0 buy, 1 sell) with the request's
    // id in log time and cancels or refuses it; false when none rests there.
    template <class Cancelled, class TooEarly>
    bool cancelOnSide(int s, const Order& request, Cancelled& cancelled, TooEarly& tooEarly) {
        OrderMap& side = s == 0 ? buyOrders : sellOrders;
        auto& keys = keys_[s];
        auto key = keys.find(request.orderId);
        if (key == keys.end()) return false;
        auto it = side.find(key->second);
        if (it == side.end() || it->first.orderId != request.orderId) {
            // The order left the side without a cancel.
            keys.erase(key);
            return false;
        }
        if (request.sendTime() > it->first.sendTime()) {
            cancelled(it->first, it->second);
            side.erase(it);
            keys.erase(request.orderId);
        } else {
            tooEarly();
        }
        return true;
    }

    Price noUpperLimit_;
    // The key of each order rested on the buy (0) and sell (1) side, by id;
    // may hold keys of orders that have left.
    std::unordered_map<long long, Order> keys_[2];
};

}  // namespace MatchingEnginePlugin
}  // namespace krv
