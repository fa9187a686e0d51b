// The bar matching every bar handler shares (stocks, futures, crypto). A bar
// carries no book: an order fills against the bar's volume at its own limit
// price, or a market order at a price taken from the bar. Minute orders wait
// for the first bar after their time and then rest; day orders fill at most
// once, against one bar, and never rest.
//
// H is the handler; it gives the core its records and its rules:
//   types Order, Bar, Price, Qty; constant MARKET_BUY (a market buy's price);
//   fields orders_, lastQuoteTime, startMatchTime, endMatchTime, config,
//   currentBar, previousBar, dayMode, freshOrderIds;
//   static accessors dueTime(order), quoteTimeAtEntry(order),
//   reportedPrice(order), barTime(bar);
//   clockNow(); rejectReason(order) ("" when the order passes);
//   intakeRefusal(order) (why a new order cannot be taken at all, or null);
//   fillFor(bar, order) (what the order may fill against the bar);
//   acknowledge(order, time); reject(order, time, status, reason);
//   cancelRequest(request, time); row(order, time, price, qty, status);
//   beforeBar(bar); afterReset(); outTradeDetail().
#pragma once

#include <algorithm>
#include <climits>
#include <string>

#include "MESExtraType.h"
#include "TradingClock.h"
#include "krv/exceptions.h"
#include "krv/matching_engine.h"

namespace krv {
namespace MatchingEnginePlugin {

extern const char* const BAR_PRICE_BAND;
constexpr const char* QTY_REFUSAL = "The order qty does not match the requirements.";

template <class H>
struct BarMatchingCore {
    using Order = typename H::Order;
    using Bar = typename H::Bar;
    using Price = typename H::Price;
    using Qty = typename H::Qty;

    // A price the order gives itself: neither a market buy's nor a market sell's.
    static bool priced(Price p) { return p != 0 && p != H::MARKET_BUY; }

    // Waiting orders come due against the bar before it (minute) or this one
    // (day), then resting minute orders are matched against it.
    static void insertQuote(H& h, const Bar& bar) {
        h.beforeBar(bar);
        h.startMatchTime = h.clockNow();
        const long long t = H::barTime(bar);
        if (h.dayMode) {
            // Waiting day orders fill against the new bar itself.
            h.currentBar = bar;
            h.lastQuoteTime = t;
        }
        matchUnhandledOrders(h, t);
        h.outTradeDetail();
        h.previousBar = h.currentBar;
        h.currentBar = bar;
        h.lastQuoteTime = t;
        matchRemainedOrders(h, h.orders_.sellOrders, t);
        matchRemainedOrders(h, h.orders_.buyOrders, t);
        h.outTradeDetail();
    }

    static void insertUserOrder(H& h, Order& order) {
        h.startMatchTime = h.clockNow();
        const long long lastQuoteTime = h.lastQuoteTime;
        H::quoteTimeAtEntry(order) = lastQuoteTime;
        // An unset latency (2147483647, the user's -1) delays nothing.
        const int latency = h.config->latency;
        H::dueTime(order) = latency == LATENCY_NONE
                                ? order.sendTime()
                                : TradingClock::delayedTime(order.sendTime(), static_cast<unsigned>(latency));
        const bool cancel = order.orderType == CANCEL_ORDER;
        if (h.symbol.empty()) {
            if (!cancel) h.acknowledge(order, lastQuoteTime);
            h.reject(order, lastQuoteTime, cancel ? CANCEL_REJECTED : ORDER_REJECTED,
                     "The symbol for the user order must not be empty.");
            return;
        }
        if (order.orderType != 0 && order.orderType != LIMIT_ORDER && !cancel) {
            h.acknowledge(order, lastQuoteTime);
            h.reject(order, lastQuoteTime, ORDER_REJECTED, "order type must be 0, 5 or 6.");
            return;
        }
        if (!cancel) {
            if (const char* refusal = h.intakeRefusal(order)) {
                h.acknowledge(order, lastQuoteTime);
                h.reject(order, lastQuoteTime, ORDER_REJECTED, refusal);
                return;
            }
        }
        // Day bars take an order or a cancel request at once, when it arrives:
        // its rows carry the later of the bar's time and its own.
        const long long arrival = lastQuoteTime == 0 ? 0 : std::max(lastQuoteTime, order.sendTime());
        if (cancel) {
            // No later bar would take a day bar's cancel request up.
            if (h.dayMode)
                h.cancelRequest(order, arrival);
            else if (lastQuoteTime != 0 && lastQuoteTime >= H::dueTime(order))
                h.cancelRequest(order, lastQuoteTime);
            else
                h.orders_.pendingCancels.push_back(order);
            return;
        }
        if (h.dayMode) {
            if (lastQuoteTime != 0)
                handleDayUserOrder(h, order, arrival);
            else
                h.orders_.pendingOrders.push_back(order);
            return;
        }
        if (h.config->outputTradeRole) h.freshOrderIds.insert(order.orderId);
        if (order.orderType == 0) {
            handleMinuteMarketUserOrder(h, order, lastQuoteTime, lastQuoteTime);
            return;
        }
        const int mode = h.config->matchingMode;
        bool now = false;
        if (lastQuoteTime != 0) {
            const long long barTime = H::barTime(h.currentBar);
            if (mode == 1)
                now = barTime > H::dueTime(order);
            else if (mode == 2)
                now = barTime >= H::dueTime(order);
        }
        if (!now) {
            h.orders_.pendingOrders.push_back(order);
            return;
        }
        h.acknowledge(order, lastQuoteTime);
        Price m = order.isBuy ? h.currentBar.low : h.currentBar.high;
        if (H::dueTime(order) == lastQuoteTime && mode == 2) m = h.currentBar.close;
        matchUserOrder(h, order, m, lastQuoteTime);
        rest(h, order);
    }

    // With cancelOpen every open order gets a cancellation row first.
    static void reset(H& h, bool cancelOpen) {
        // A waiting cancel request is answered, not dropped: it withdraws its
        // order, waiting or resting, or is refused.
        auto cancels = std::move(h.orders_.pendingCancels);
        h.orders_.pendingCancels.clear();
        auto& waiting = h.orders_.pendingOrders;
        for (Order& request : cancels) {
            auto target = std::find_if(waiting.begin(), waiting.end(),
                                       [&](const Order& o) { return o.orderId == request.orderId; });
            if (target == waiting.end()) {
                h.cancelRequest(request, h.lastQuoteTime);
                continue;
            }
            const long long t = h.cancelHandledAt(h.lastQuoteTime, request.sendTime());
            h.acknowledge(*target, t);
            h.row(*target, t, 0, target->remainQty, CANCELLED);
            waiting.erase(target);
        }
        if (cancelOpen) {
            // After the rows already written, the answered cancels' among them.
            const long long t = std::max(h.lastQuoteTime, h.latestRowTime);
            for (Order& o : h.orders_.pendingOrders) {
                h.acknowledge(o, t);
                h.row(o, t, 0, o.remainQty, CANCELLED);
            }
            h.orders_.pendingOrders.clear();
            for (auto* side : {&h.orders_.buyOrders, &h.orders_.sellOrders})
                for (auto& kv : *side) h.row(kv.first, t, 0, kv.second.remainQty, CANCELLED);
        }
        h.outTradeDetail();
        h.orders_.clearOrders();
        h.freshOrderIds.clear();
        h.startMatchTime = h.endMatchTime = h.lastQuoteTime = h.latestRowTime = 0;
        H::barTime(h.currentBar) = H::barTime(h.previousBar) = 0;
        h.orders_.resetPriceBand();
        h.afterReset();
    }

private:
    static void matchUnhandledOrders(H& h, long long t) {
        auto& pending = h.orders_.pendingOrders;
        auto& cancels = h.orders_.pendingCancels;
        if (h.dayMode) {
            while (!pending.empty()) {
                Order o = pending.front();
                pending.pop_front();
                handleDayUserOrder(h, o, t);
            }
            return;
        }
        // An order waits for the first bar after its time and is then matched
        // against the bar before it (currentBar still holds that one).
        while (!pending.empty() && H::dueTime(pending.front()) < t) {
            if (!cancels.empty() && H::dueTime(cancels.front()) < H::dueTime(pending.front())) {
                Order request = cancels.front();
                cancels.pop_front();
                h.cancelRequest(request, t);
                continue;
            }
            Order o = pending.front();
            pending.pop_front();
            if (o.orderType != LIMIT_ORDER) {
                handleMinuteMarketUserOrder(h, o, t, t);
                continue;
            }
            h.acknowledge(o, t);
            if (H::dueTime(o) == h.lastQuoteTime && h.config->matchingMode == 2)
                matchUserOrder(h, o, h.currentBar.close, t);
            else if (o.remainQty <= 0)
                // Nothing of it was matched: only the order checks can tell
                // what is wrong with a quantity that is not positive.
                refuse(h, o, t);
            rest(h, o);
        }
        while (!cancels.empty() && H::dueTime(cancels.front()) <= t) {
            Order request = cancels.front();
            cancels.pop_front();
            h.cancelRequest(request, t);
        }
    }

    template <class Map>
    static void matchRemainedOrders(H& h, Map& orders, long long t) {
        for (auto it = orders.begin(); it != orders.end();) {
            if (it->second.remainQty == 0) {
                it = orders.erase(it);
                continue;
            }
            if (h.dayMode || H::dueTime(it->first) >= h.lastQuoteTime) {
                ++it;
                continue;
            }
            Order copy = it->first;
            copy.remainQty = it->second.remainQty;
            matchUserOrder(h, copy, copy.isBuy ? h.currentBar.low : h.currentBar.high, t);
            it->second.remainQty = copy.remainQty;
            if (copy.remainQty == 0)
                it = orders.erase(it);
            else
                ++it;
        }
    }

    // Rejects an order by the order checks; a quantity the checks would let
    // through is still not one to rest.
    static void refuse(H& h, Order& order, long long time) {
        std::string reason = h.rejectReason(order);
        if (reason.empty()) reason = QTY_REFUSAL;
        h.reject(order, time, ORDER_REJECTED, reason);
    }

    static void rest(H& h, const Order& order) {
        if (order.remainQty <= 0) {
            h.freshOrderIds.erase(order.orderId);
            return;
        }
        h.orders_.rest(order, typename H::Remain{order.remainQty, 0});
    }

    // Checks the order, then fills it against the bar at reference price m
    // as far as the bar's volume allows.
    static void matchUserOrder(H& h, Order& order, Price m, long long time) {
        const Bar& bar = h.currentBar;
        const std::string reason = h.rejectReason(order);
        if (!reason.empty()) {
            h.reject(order, time, ORDER_REJECTED, reason);
            return;
        }
        if (order.orderType != 0 && order.orderType != LIMIT_ORDER)
            throw RuntimeException("appendMsg:: UserOrder wrong order Type " + std::to_string(order.orderType));
        const Price up = h.orders_.upLimitPrice;
        const Price down = h.orders_.downLimitPrice;
        const bool ownPrice = priced(order.price);
        if (ownPrice && (order.price > up || order.price < down || (bar.upLimitPrice != 0 && order.price > bar.upLimitPrice) ||
                         (bar.downLimitPrice != 0 && order.price < bar.downLimitPrice))) {
            h.reject(order, time, ORDER_REJECTED, BAR_PRICE_BAND);
            return;
        }
        if (priced(m)) {
            // A bar at its upper limit cannot be bought, one at its lower limit not sold.
            if (m > up || m < down || (bar.upLimitPrice != 0 && m > bar.upLimitPrice) ||
                (bar.downLimitPrice != 0 && m < bar.downLimitPrice))
                return;
            if (order.isBuy && ((bar.upLimitPrice != 0 && m == bar.upLimitPrice) || m == up)) return;
            if (!order.isBuy && ((bar.downLimitPrice != 0 && m == bar.downLimitPrice) || m == down)) return;
        }
        if (order.isBuy ? order.price < m : order.price > m) return;
        const Qty q = h.fillFor(bar, order);
        if (q <= 0) return;
        const int status = q == order.remainQty ? FILLED : PARTIALLY_FILLED;
        order.remainQty -= q;
        h.endMatchTime = h.clockNow();
        h.row(order, time, ownPrice ? order.price : m, q, status);
    }

    static void cancelRemainQty(H& h, Order& order, long long time) {
        if (order.remainQty == 0) return;
        h.row(order, time, 0, order.remainQty, CANCELLED);
        order.remainQty = 0;
    }

    static void handleMinuteMarketUserOrder(H& h, Order& order, long long time, long long quoteTime) {
        h.acknowledge(order, time);
        if (quoteTime == 0) {
            h.reject(order, time, ORDER_REJECTED,
                     "There are no available quotes earlier than the market order time when dataType is 4.");
            return;
        }
        order.price = order.isBuy ? H::MARKET_BUY : Price(0);
        if (H::reportedPrice(order) == 0) H::reportedPrice(order) = h.currentBar.close;
        matchUserOrder(h, order, h.currentBar.close, time);
        // A market order never rests.
        cancelRemainQty(h, order, time);
    }

    static void handleDayUserOrder(H& h, Order& order, long long time) {
        h.acknowledge(order, time);
        if (h.lastQuoteTime == 0) {
            h.reject(order, time, ORDER_REJECTED,
                     "There are no available quotes earlier than the user order time when dataType is 0 or 1.");
            return;
        }
        const Price m = h.config->matchingMode == 1 ? h.currentBar.close : h.currentBar.open;
        if (order.orderType == 0) {
            order.price = order.isBuy ? H::MARKET_BUY : Price(0);
            if (H::reportedPrice(order) == 0) H::reportedPrice(order) = m;
        }
        matchUserOrder(h, order, m, time);
        // A day order fills at most once and never rests.
        cancelRemainQty(h, order, time);
    }
};

}  // namespace MatchingEnginePlugin
}  // namespace krv
