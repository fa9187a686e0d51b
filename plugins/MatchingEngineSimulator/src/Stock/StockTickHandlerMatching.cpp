// The matching of the tick handler: user orders as takers against the
// current book, and resting user orders as makers against incoming exchange
// records.
#include <algorithm>
#include <climits>

#include "SimulatorPlugin.h"
#include "Stock/StockTickHandler.h"
#include "TradingClock.h"
#include "krvplugin/Scratch.h"

namespace krv {
namespace MatchingEnginePlugin {

using TradingClock::inStockCallAuction;
using TradingClock::timeOfDay;
using TradingClock::STOCK_CLOSE;
using TradingClock::STOCK_CLOSING_CALL_START;

// ---- taker matching ----

long long StockTickHandler::tradingUnit(long long q, bool isBuy) const {
    // Rounds down to what the board lets trade. On board 0 a buy of 250 becomes 200 while a sell
    // of 250 stays whole; on board 2 both sides go down to tens, so 57 becomes 50. The result can
    // be 0, and callers must handle that.
    switch (boardType) {
        case 0: return isBuy ? q / 100 * 100 : q;
        case 2: return q / 10 * 10;
        default: return q;
    }
}

long long StockTickHandler::fillQty(long long levelQty, long long remain, bool isBuy) const {
    // Rounding comes last, after the level's share and the open quantity have been compared. If
    // the share is 550 and 900 are open, a board 0 buy gets 500.
    return tradingUnit(std::min(remain, ratioShare(levelQty, config->orderBookMatchingRatio)), isBuy);
}

// open is the quantity before this fill, so callers must write the row before they reduce the
// remainder: 300 out of 300 is reported as filled, 200 out of 300 as partially filled.
void StockTickHandler::writeFill(const UserOrderInfo& order, long long time, long long price, long long qty,
                                 long long open) {
    endMatchTime = clockNow();
    fillMatchResultTable(symbol, order, time, fromPriceX1000(price), qty, qty == open ? FILLED : PARTIALLY_FILLED, 0, "", true);
}

void StockTickHandler::handleUserOrderAndAddRemain(OrderBookSnapshot& book, UserOrderInfo& order, long long time) {
    handleUserOrder(book, order, time);
    // Whatever is left goes to rest, so each path that refuses or withdraws an order must leave
    // remainQty at 0, or the order would stay in the market.
    if (order.remainQty != 0) orders_.rest(order, OrderRemainInfo{order.remainQty, 0});
}

// Turns an order into something the book walk can handle: it validates, gives unpriced orders an
// extreme price, and rewrites best-price orders as limit orders. The remainder is left in
// order.remainQty for the caller to rest.
void StockTickHandler::handleUserOrder(OrderBookSnapshot& book, UserOrderInfo& order, long long time) {
    if (extraConfig->mutualTrigger) outputEntrustInfo(order, time, 0, false);
    std::string reason = isValidUserOrder(order);
    if (!reason.empty()) {
        if (rules_.acknowledgesInvalidOrders) outputEntrustInfo(order, time, 0, false);
        rejectOrder(order, time, ORDER_REJECTED, reason);
        return;
    }
    if (rules_.needsQuoteToMatch && lastQuoteTime == 0) {
        outputEntrustInfo(order, time, 0, false);
        rejectOrder(order, time, ORDER_REJECTED,
                    "There are no available quotes earlier than the user order time when dataType is 0 or 1.");
        return;
    }
    startMatchTime = clockNow();
    const int type = order.orderType;
    // The extreme price lets each level pass the price test, since no ask exceeds LLONG_MAX and no
    // bid is below 0. Branches that find no opposite side set it back to 0 before reporting.
    if (isUnpricedMarketType(type)) order.price = order.isBuy ? LLONG_MAX : 0;
    const bool capped = rules_.capsBestPriceOrders && (type == 9 || type == 10);
    const bool ownBest = type == 2 || (capped && type == 9);
    const bool oppositeBest = type == 3 || (capped && type == 10);
    if (ownBest || oppositeBest) {
        // Own best for a buy and opposite best for a sell both look at the bids; the other two
        // cases look at the asks.
        const bool bids = ownBest == order.isBuy;
        if (!sideEmpty(bids ? book.bids : book.asks)) {
            long long p = bids ? book.bestBid : book.bestAsk;
            // The user's own price bounds the result. A type 10 buy limited to 10030 with the best
            // ask at 10050 becomes a limit order at 10030, which rests and does not trade.
            if (rules_.capsBestPriceOrders) p = order.isBuy ? std::min(p, order.price) : std::max(p, order.price);
            order.orderType = LIMIT_ORDER;
            order.price = p;
            order.origPrice = p;
        } else {
            if (!capped) order.price = 0;
            outputEntrustInfo(order, time, 0, true);
            cancelRemainQty(order, time, 0, false);
            return;
        }
    }
    matchOrderByCurrentBook(book, order, time);
}

// Picks the walk by order type and exchange rules. Each branch acknowledges the order before its
// first fill, and the branches differ in what becomes of the remainder: it is withdrawn, or left
// to rest at a limit price.
void StockTickHandler::matchOrderByCurrentBook(OrderBookSnapshot& book, UserOrderInfo& order, long long time) {
    const int type = order.orderType;
    const bool oppositeEmpty = sideEmpty(order.isBuy ? book.asks : book.bids);
    long long lastFill = 0;
    if (type == LIMIT_ORDER) {
        outputEntrustInfo(order, time, 0, true);
        matchLimitOrderByCurrentBook(book, order, time);
        return;
    }
    if (!rules_.fiveLevelMarketOrders && (type == 0 || type == 1 || (type == 4 && rules_.fillOrKill))) {
        if (oppositeEmpty) {
            order.price = 0;
            outputEntrustInfo(order, time, 0, true);
            cancelRemainQty(order, time, 0, false);
            return;
        }
        outputEntrustInfo(order, time, 0, true);
        if (type == 4) {
            // The trial walks a copy of the levels present now and writes nothing.
            OrderBookSnapshot trialBook;
            trialBook.asks = book.asks;
            trialBook.bids = book.bids;
            UserOrderInfo trialOrder = order;
            matchMarketOrderByCurrentBook(INT_MAX, trialBook, trialOrder, lastFill, time, false);
            // Type 4 fills completely or not at all. For a buy of 500 against usable asks of 200
            // and 200, the trial leaves 100, so the whole 500 is withdrawn without a fill.
            if (trialOrder.remainQty != 0) {
                cancelRemainQty(order, time, 0, true);
                return;
            }
        }
        // Type 0 stops after five levels; the other types go on until they are filled or the book
        // is exhausted.
        matchMarketOrderByCurrentBook(type == 0 ? 5 : INT_MAX, book, order, lastFill, time, true);
        cancelRemainQty(order, time, 0, true);
        return;
    }
    if (rules_.fiveLevelMarketOrders && (type == 0 || type == 7)) {
        if (oppositeEmpty) {
            // Only type 0 is reset; type 7 keeps the price it came with.
            if (type == 0) order.price = 0;
            outputEntrustInfo(order, time, 0, true);
            cancelRemainQty(order, time, 0, false);
            return;
        }
        matchFiveLevelMarketOrder(order, time, true);
        return;
    }
    if (rules_.fiveLevelMarketOrders && (type == 1 || type == 8)) {
        lastFill = matchFiveLevelMarketOrder(order, time, false);
        // The remainder rests as a limit order at the last fill price, or
        // else beside the best price of the order's own side.
        long long p;
        // A price of at least 1 means that something was filled. With no fill lastFill is still 0,
        // which also covers an empty opposite side, so that case needs no test of its own.
        if (lastFill >= 1) {
            p = lastFill;
        } else {
            const std::vector<OrderBookLevel>& own = order.isBuy ? book.bids : book.asks;
            if (sideEmpty(own)) {
                cancelRemainQty(order, time, 0, false);
                return;
            }
            // The best price of the own side is held within the user's limit: with a best bid of
            // 10000 and a limit of 9990, a buy rests at 9990.
            p = order.isBuy ? std::min(book.bestBid, order.price) : std::max(book.bestAsk, order.price);
        }
        // Only the terms are changed here; the caller rests the remainder, if there is one, once
        // this returns.
        order.orderType = LIMIT_ORDER;
        order.price = p;
        order.origPrice = p;
        return;
    }
    throw RuntimeException("appendMsg:: UserOrder wrong order Type" + std::to_string(type));
}

// Walks currentBook itself, so it suits only callers whose book is that one. Returns the last fill
// price, or 0 when nothing traded; the caller uses this to price a remainder that is not
// withdrawn.
long long StockTickHandler::matchFiveLevelMarketOrder(UserOrderInfo& order, long long time, bool withdrawRest) {
    // The configured depth reads 5 while a five-level order is walked.
    const plugin::ScopedValue<int> fiveLevels(config->depth, 5);
    outputEntrustInfo(order, time, 0, true);
    long long lastFill = 0;
    matchMarketOrderByCurrentBook(5, currentBook, order, lastFill, time, true);
    if (withdrawRest) cancelRemainQty(order, time, 0, true);
    return lastFill;
}

// Walks the opposite side from the best price until the order is filled or its limit is passed.
// For a buy of 500 against 200 at 10000 and 400 at 10010, with the whole levels available, it
// writes fills of 200 and 300 and leaves 100 at 10010 for the next user order.
void StockTickHandler::matchLimitOrderByCurrentBook(OrderBookSnapshot& book, UserOrderInfo& order, long long time) {
    const bool buy = order.isBuy;
    std::vector<OrderBookLevel>& side = buy ? book.asks : book.bids;
    auto reaches = [&](long long p) { return buy ? order.price >= p : order.price <= p; };
    if (side.empty() || order.remainQty == 0 || side[0].price == 0 || !reaches(side[0].price)) return;
    for (size_t i = 0; i < side.size(); ++i) {
        if (i > 0 && (side[i].price == 0 || !reaches(side[i].price))) break;
        const long long open = order.remainQty;
        const long long q = fillQty(side[i].qty, open, buy);
        const bool last = i + 1 == side.size();
        if (q > 0) {
            writeFill(order, time, side[i].price, q, open);
            order.remainQty -= q;
            side[i].qty -= q;
            if (last) {
                if (q == open) break;
                // The snapshot holds only the configured depth. When its last level is used and
                // quantity remains, deeper levels are appended; side refers to the same vector, so
                // the loop condition sees the growth and the walk continues.
                orderBook.appendSnapshot(currentBook, order.remainQty, !buy);
            }
        } else if (last) {
            // A level can give nothing after its share is rounded, for example 50 for a board 0
            // buy. The walk must still look deeper, so the book is extended here too.
            orderBook.appendSnapshot(currentBook, order.remainQty, !buy);
        }
        if (order.remainQty == 0) break;
    }
}

// Works like the limit walk but is capped at a number of levels. With output false it fills
// without writing rows, for the trial. lastFillPrice changes only on a fill, so the caller's
// starting value tells it whether anything traded.
void StockTickHandler::matchMarketOrderByCurrentBook(int levels, OrderBookSnapshot& book, UserOrderInfo& order,
                                                     long long& lastFillPrice, long long time, bool output) {
    const bool buy = order.isBuy;
    std::vector<OrderBookLevel>& side = buy ? book.asks : book.bids;
    const bool limited = rules_.fiveLevelMarketOrders;
    // Only the five-level rules hold the walk to the order's price; under the others each level is
    // acceptable.
    auto within = [&](long long p) { return !limited || (buy ? p <= order.price : p >= order.price); };
    if (levels <= 0 || side.empty() || order.remainQty == 0 || side[0].price == 0 || !within(side[0].price)) return;
    for (size_t i = 0; i < side.size() && static_cast<long long>(i) < levels; ++i) {
        if (i > 0 && (side[i].price == 0 || !within(side[i].price))) break;
        const long long open = order.remainQty;
        const long long q = fillQty(side[i].qty, open, buy);
        const bool last = i + 1 == side.size();
        if (q > 0) {
            lastFillPrice = side[i].price;
            if (output) writeFill(order, time, side[i].price, q, open);
            order.remainQty -= q;
            side[i].qty -= q;
            // Appending lets a five-level order go beyond a shallow snapshot: with a depth of 3,
            // the fourth and fifth levels can be reached only this way.
            if (!limited && last && q < open) orderBook.appendSnapshot(currentBook, open - q, !buy);
        } else if (!limited && last) {
            orderBook.appendSnapshot(currentBook, open, !buy);
        }
        if (order.remainQty == 0) break;
    }
}

// ---- maker matching ----

void StockTickHandler::matchRemainedOrderWithHqOrder(OrderMap& orders, OrderMap::iterator& it,
                                                     HqTickOrderInfo& aggressor) {
    // The iterator moves on in every case, to the next order or past an erased one, so loops built
    // on this method end. Of 250 arriving at a board 0 buy of 1000, 200 trade and the other 50
    // stay for the orders behind it.
    const long long open = it->second.remainQty;
    const long long q = tradingUnit(std::min(open, aggressor.qty), it->first.isBuy);
    if (q == 0) {
        ++it;
        return;
    }
    // Written before the quantities change, since the row needs the open quantity from before the
    // fill and the order may be erased just below.
    writeFill(it->first, currentTime(), it->first.price, q, open);
    aggressor.qty -= q;
    it->second.remainQty -= q;
    if (it->second.remainQty == 0)
        it = orders.erase(it);
    else
        ++it;
}

// Used in the closing period, where fills happen at the trade's price and not at the order's own.
// An order must be strictly better: with a trade at 10000 a buy at 10010 fills at 10000, while one
// at 10000 ends the loop, because those behind it are no better.
void StockTickHandler::matchUserOrderByTrade(const HqTickOrderInfo& trade, bool buySide) {
    OrderMap& orders = buySide ? orders_.buyOrders : orders_.sellOrders;
    // Each call starts with the full traded quantity, so buys and sells do not compete for it.
    long long budget = trade.qty;
    const long long now = currentTime();
    for (auto it = orders.begin(); it != orders.end() && budget >= 1;) {
        const UserOrderInfo& u = it->first;
        if (buySide ? u.price <= trade.price : u.price >= trade.price) break;
        const long long open = it->second.remainQty;
        const long long q = tradingUnit(std::min(budget, open), buySide);
        if (q == 0) break;
        endMatchTime = clockNow();
        fillMatchResultTable(symbol, u, now, fromPriceX1000(trade.price), q, q == open ? FILLED : PARTIALLY_FILLED, 0, "",
                             true);
        budget -= q;
        it->second.remainQty -= q;
        if (it->second.remainQty == 0)
            it = orders.erase(it);
        else
            ++it;
    }
}

// A trade of the traced exchange market order names it on its side: by the
// number the book keeps it under (its side's order number, else its sequence number).
bool StockTickHandler::tradesTracedOrder(const HqTickOrderInfo& trade) const {
    const HqTickOrderInfo& traced = pendingMarketOrder;
    long long number = traced.isBuy ? traced.buyNo : traced.sellNo;
    if (number == 0) number = traced.seqNum;
    return (traced.isBuy ? trade.buyNo : trade.sellNo) == number;
}

// Decides whether a record is an aggressor, on which side and at what price, and hands it to
// sweep. In the closing period it goes by trade prices instead, and in call auctions nothing is
// swept.
void StockTickHandler::matchRemainedOrders(const HqTickOrderInfo& record) {
    const bool trade = record.sourceType == 1;
    bool proceed = true;
    bool aggressorBuy = record.isBuy;
    if (rules_.tracesMarketOrders) {
        // A cancel record ends the trace, as what remained of the market order has been withdrawn.
        if (trade && record.orderType == 1) {
            hasPendingMarketOrder = false;
            return;
        }
        // A market order record carries no usable price yet, so nothing is swept now. It is kept
        // and its trades are followed; storing it as type 2 keeps a later sweep of its remainder
        // from entering this branch again.
        if (!trade && record.orderType == 1) {
            hasPendingMarketOrder = true;
            pendingMarketOrder = record;
            pendingMarketOrder.orderType = 2;
            pendingMarketOrder.price = record.isBuy ? orderBook.bestAsk() : orderBook.bestBid();
            return;
        }
        if (trade) {
            // Without a trace a trade sweeps nothing, because the order record that caused it has
            // already been swept.
            proceed = hasPendingMarketOrder;
            if (hasPendingMarketOrder) {
                // Only the traced order's own trades use it up, and never below nothing.
                if (tradesTracedOrder(record))
                    pendingMarketOrder.qty -= std::min(pendingMarketOrder.qty, std::max(record.qty, 0LL));
                aggressorBuy = pendingMarketOrder.isBuy;
            }
        }
    } else if (trade) {
        // Without resting user orders there is nothing to sweep: the book is not searched.
        proceed = rules_.sweepsOnMarketOrderTrades && !(orders_.buyOrders.empty() && orders_.sellOrders.empty()) &&
                  orderBook.isMarketOrderTrade(record.buyNo, record.sellNo);
        // The order with the higher number came later and so was the aggressor: buyNo 2050 against
        // sellNo 2010 makes it a buy.
        if (proceed) aggressorBuy = record.buyNo > record.sellNo;
    }

    const long long d = timeOfDay(record.timestamp);
    const long long close = extraConfig->mutualTrigger ? STOCK_CLOSE : STOCK_CLOSING_CALL_START;
    if (d >= close) {
        if (trade) {
            matchUserOrderByTrade(record, true);
            matchUserOrderByTrade(record, false);
        }
        return;
    }
    if (inStockCallAuction(record.timestamp) || !proceed) return;
    OrderMap& met = aggressorBuy ? orders_.sellOrders : orders_.buyOrders;
    if (met.empty()) return;

    startMatchTime = clockNow();
    // The sweep uses up the quantity and may reprice the record, so it works on a copy; the caller
    // still applies the original to the book.
    HqTickOrderInfo a = record;
    a.isBuy = aggressorBuy;
    const bool ownSideBest = rules_.pricesOwnSideBestRecords && !trade && record.orderType == 3;
    // The sweep would stop at once when the best resting order cannot trade
    // with the record: skip the snapshot then.
    if (!ownSideBest) {
        const UserOrderInfo& best = met.begin()->first;
        // Orders are held best first, so one look is enough: if the best resting buy is at 10000
        // and the incoming sell asks 10010, none can trade. Equal prices go on.
        if (a.price == 0 || (best.isBuy ? best.price < a.price : best.price > a.price)) return;
    }
    auto lease = books_->lend();
    OrderBookSnapshot& s = *lease;
    // currentBook would not do here: earlier user orders have taken quantities out of it, while
    // the sweep needs the exchange's full queues to judge who stands ahead.
    orderBook.snapshot(config->depth, true, s, record.qty);
    if (ownSideBest) {
        const std::vector<OrderBookLevel>& own = a.isBuy ? s.bids : s.asks;
        // An own-side best order takes the best price on its side of the book; with that side
        // empty the price is 0 and the sweep is dropped below.
        a.price = own.empty() ? 0 : own[0].price;
    }
    if (a.price == 0 || orderBook.isTooAggressive(a.price, a.isBuy)) return;
    sweep(met, a.isBuy ? s.asks : s.bids, a);
}

// A resting user order trades with the incoming order only with what is left
// after every exchange order ahead of it (better price, or same price and
// earlier time) has taken its share, and always at its own price.
void StockTickHandler::sweep(OrderMap& orders, const std::vector<OrderBookLevel>& levels, HqTickOrderInfo& a) {
    // Relies on orders not being empty, which the caller checks; the first test below reads the
    // first order directly.
    auto it = orders.begin();
    auto low = [&a](const UserOrderInfo& u) { return u.isBuy ? u.price < a.price : u.price > a.price; };
    if (low(it->first)) return;
    size_t li = 0;
    // Set once no exchange level is left, after which what remains of the incoming quantity can go
    // to user orders alone.
    bool tail = levels.empty() || levels[0].price == 0;
    auto nextLevel = [&]() {
        ++li;
        if (li >= levels.size() || levels[li].price == 0) tail = true;
    };
    while (!tail && a.qty > 0 && it != orders.end()) {
        if (low(it->first)) return;
        const OrderBookLevel& lv = levels[li];
        if (it->first.isBetterThan(lv)) {
            // A user order with a better price than the level trades before anything in it, and li
            // stays put so that the next user order is compared with the same level.
            matchRemainedOrderWithHqOrder(orders, it, a);
        } else if (it->first.isLowThan(lv)) {
            // The level is ahead of the best remaining user order, so its whole quantity is used
            // up first.
            a.qty -= lv.qty;
            nextLevel();
        } else {
            for (const QueueEntry& e : lv.queue) {
                while (true) {
                    // At equal prices the earlier time wins, and on equal times the exchange order
                    // goes first. For an incoming 1000, with entries of 300 at time 1 and 400 at
                    // time 3 and a user order of 500 effective at time 2, the entry takes 300, the
                    // user order 500, and the last 200 go to the second entry.
                    if (it != orders.end() && !it->first.isLowThan(lv) && e.time > it->first.effectiveTime) {
                        while (a.qty > 0 && it != orders.end() && !low(it->first) && !it->first.isLowThan(lv) &&
                               !it->first.isLowThan(e))
                            matchRemainedOrderWithHqOrder(orders, it, a);
                        if (a.qty < 1 || it == orders.end() || low(it->first)) return;
                        continue;
                    }
                    a.qty -= e.qty;
                    if (a.qty < 1) return;
                    break;
                }
            }
            // User orders at this price that are later than all its entries are not lost: they are
            // better than the next level and trade before it, or in the final loop when there is
            // none.
            nextLevel();
        }
        if (a.qty < 1 || it == orders.end()) return;
    }
    if (!tail) return;
    // The levels are exhausted, so the remaining quantity goes to user orders in priority order
    // until one's price no longer reaches the incoming price.
    while (a.qty > 0 && it != orders.end()) {
        if (low(it->first)) return;
        matchRemainedOrderWithHqOrder(orders, it, a);
    }
}

}  // namespace MatchingEnginePlugin
}  // namespace krv
