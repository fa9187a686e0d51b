// The matching of the stock snapshot handler: the exchange's rules for an
// order that is due, the walks over the current book, and the matching of
// booked orders against the trades between two snapshots or the last price.
#include <algorithm>
#include <climits>

#include "IntervalTradePass.h"
#include "Stock/StockSnapshotHandler.h"
#include "krv/exceptions.h"
#include "krv/util.h"

namespace krv {
namespace MatchingEnginePlugin {

using ExtraType::HqSnapshotInfo;

namespace {

const char* const PRICE_BAND =
    "The user order price cannot be greater than upLimitPrice or less than downLimitPrice.";

// The opposite side of an order: offers for a buy, bids for a sell.
struct Side {
    // The pointers lead into the caller's snapshot, not to copies, so a quantity taken off through
    // them is gone for the orders matched later.
    PriceX1000* prices;
    long long* qtys;
    int levels;
};
// The level count is cut to MAX_SNAPSHOT_LEVELS so that a walk over the side stays inside the
// snapshot's arrays.
Side oppositeSide(HqSnapshotInfo& hq, bool isBuy) {
    return isBuy ? Side{hq.offerPrice, hq.offerQty, std::min(hq.offerLevels, ExtraType::MAX_SNAPSHOT_LEVELS)}
                 : Side{hq.bidPrice, hq.bidQty, std::min(hq.bidLevels, ExtraType::MAX_SNAPSHOT_LEVELS)};
}
PriceX1000 bestOf(const PriceX1000* prices, int levels) { return levels > 0 ? prices[0] : 0; }
PriceX1000 oppositeBest(const HqSnapshotInfo& hq, bool isBuy) {
    return isBuy ? bestOf(hq.offerPrice, hq.offerLevels) : bestOf(hq.bidPrice, hq.bidLevels);
}
PriceX1000 ownBest(const HqSnapshotInfo& hq, bool isBuy) {
    return isBuy ? bestOf(hq.bidPrice, hq.bidLevels) : bestOf(hq.offerPrice, hq.offerLevels);
}

}  // namespace

// Cuts a quantity down to the board's unit; the result can be 0, which the walks below treat as no
// fill. With boardType 0 a buy of 250 becomes 200 while a sell of 250 stays 250; with boardType 2
// both sides turn 257 into 250.
long long StockSnapshotHandler::roundToUnit(long long qty, bool isBuy) const {
    if (boardType == 2) return qty - qty % 10;
    if (boardType == 0 && isBuy) return qty - qty % 100;
    return qty;
}

// Looks for exactly this price on the order's own side; a price the snapshot does not show gives
// 0, the same as an empty queue.
long long StockSnapshotHandler::ownSideQty(const HqSnapshotInfo& hq, bool isBuy, PriceX1000 price) {
    const PriceX1000* prices = isBuy ? hq.bidPrice : hq.offerPrice;
    const long long* qtys = isBuy ? hq.bidQty : hq.offerQty;
    const int levels = std::min(isBuy ? hq.bidLevels : hq.offerLevels, ExtraType::MAX_SNAPSHOT_LEVELS);
    for (int i = 0; i < levels; ++i)
        if (prices[i] == price) return qtys[i];
    return 0;
}

long long StockSnapshotHandler::queueValueOf(const HqSnapshotInfo& hq, const UserOrderInfo& order) const {
    if (config->matchingMode == 2 || config->matchingMode == 3) return ownSideQty(hq, order.isBuy, order.price);
    return NULL_LONG;
}

// Must be called before the fill is taken off the order, because the status comes from comparing
// qty with the quantity still open. With 300 open, a fill of 300 is FILLED and one of 200 is
// PARTIALLY_FILLED. Reducing the order and the book is left to the caller.
void StockSnapshotHandler::writeFill(const UserOrderInfo& order, long long time, PriceX1000 price, long long qty,
                                     long long open, long long queueValue) {
    endMatchTime = clockNow();
    fillMatchResultTable(symbol, order, time, fromPriceX1000(price), qty, qty == open ? FILLED : PARTIALLY_FILLED,
                         queueValue, "", true);
}

// ---- the exchange's rules for an order that is due ----

void StockSnapshotHandler::handleUserOrder(HqSnapshotInfo& hq, UserOrderInfo& order, long long time) {
    if (extraConfig->mutualTrigger) outputEntrustInfo(order, time, 0, false);
    std::string reason = isValidUserOrder(order);
    // Market kinds are not held to the price band, and a limit of 0 means that there is no bound
    // on that side.
    if (reason.empty() && !isMarketOrderType(order.orderType) &&
        ((hq.upLimitPrice != 0 && hq.upLimitPrice < order.price) ||
         (hq.downLimitPrice != 0 && hq.downLimitPrice > order.price)))
        reason = PRICE_BAND;
    if (!reason.empty()) {
        outputEntrustInfo(order, time, NULL_LONG, false);
        rejectOrder(order, time, ORDER_REJECTED, reason);
        return;
    }
    startMatchTime = clockNow();
    const bool unpriced = isUnpricedMarketType(order.orderType);
    // The extreme price lets the later comparisons pass: no offer is above LLONG_MAX and no bid is
    // below 0. Where a cap is applied, the book's price wins for the same reason.
    if (unpriced) order.price = order.isBuy ? LLONG_MAX : 0;
    // The kinds that become limit orders take their price from the book here;
    // a limit order keeps its own (reference stays -1).
    const bool known = order.orderType >= 0 && order.orderType <= 10 && order.orderType != LIMIT_ORDER;
    const KindAction action = known ? rules_.actions[order.orderType] : KindAction::UNSUPPORTED;
    PriceX1000 reference = -1;
    switch (action) {
        case KindAction::LIMIT_AT_OWN_BEST:
        case KindAction::LIMIT_AT_OWN_BEST_CAPPED: reference = ownBest(hq, order.isBuy); break;
        case KindAction::LIMIT_AT_OPPOSITE_BEST:
        case KindAction::LIMIT_AT_OPPOSITE_BEST_CAPPED: reference = oppositeBest(hq, order.isBuy); break;
        default: break;
    }
    // 0 is a book side without a price, unlike the -1 of an order that takes no price from the
    // book. Nothing can price the order then, so it is written and cancelled.
    if (reference == 0) {
        if (unpriced) order.price = 0;
        outputEntrustInfo(order, time, NULL_LONG, true);
        cancelRemainQty(order, time, NULL_LONG, false);
        return;
    }
    if (reference > 0) {
        // The cap keeps the order's own price as the worst one allowed. A buy priced 10500 becomes
        // a limit order at 10480 when the reference is 10480, but stays at 10500 when the
        // reference is 10520.
        if (action == KindAction::LIMIT_AT_OWN_BEST_CAPPED || action == KindAction::LIMIT_AT_OPPOSITE_BEST_CAPPED)
            reference = order.isBuy ? std::min(reference, order.price) : std::max(reference, order.price);
        order.orderType = LIMIT_ORDER;
        order.price = order.origPrice = reference;
    }
    matchOrderByCurrentBook(hq, order, time);
}

void StockSnapshotHandler::matchOrderByCurrentBook(HqSnapshotInfo& hq, UserOrderInfo& order, long long time) {
    const long long queue = queueValueOf(current(), order);
    if (order.orderType == LIMIT_ORDER) {
        outputEntrustInfo(order, time, queue, true);
        bool matched = false;
        matchLimitOrderByCurrentBook(hq, time, order, false, matched, queue);
        return;
    }
    const KindAction action = order.orderType >= 0 && order.orderType <= 10 ? rules_.actions[order.orderType]
                                                                            : KindAction::UNSUPPORTED;
    // Nothing on the opposite side: the order ends with its rest cancelled.
    auto illiquid = [&] {
        if (oppositeBest(hq, order.isBuy) != 0) return false;
        // Replaces the extreme price set in handleUserOrder before the order is written.
        if (isUnpricedMarketType(order.orderType)) order.price = 0;
        outputEntrustInfo(order, time, queue, true);
        cancelRemainQty(order, time, queue, false);
        return true;
    };
    PriceX1000 lastFill = 0;
    switch (action) {
        case KindAction::WALK_FIVE_CANCEL_REST:
        case KindAction::WALK_ALL_CANCEL_REST:
            if (illiquid()) return;
            outputEntrustInfo(order, time, queue, true);
            matchMarketOrderByCurrentBook(hq, time, order, lastFill, true, queue,
                                          action == KindAction::WALK_FIVE_CANCEL_REST ? 5 : -1);
            cancelRemainQty(order, time, queue, true);
            return;
        // This kind has no early exit for an empty opposite side: the walk then fills nothing, and
        // the order can still rest at the best price of its own side.
        case KindAction::WALK_FIVE_REST_AS_LIMIT: {
            outputEntrustInfo(order, time, queue, true);
            matchMarketOrderByCurrentBook(hq, time, order, lastFill, true, queue, 5);
            if (order.remainQty <= 0) return;
            // The rest takes the price of the last fill. Without a fill it takes the own side's
            // best, held to the order's price: a buy priced 10000 with a best bid of 10020 rests
            // at 10000. If neither price exists, the rest is cancelled.
            PriceX1000 limit = lastFill;
            if (limit == 0) {
                const PriceX1000 best = ownBest(hq, order.isBuy);
                if (best != 0) limit = order.isBuy ? std::min(best, order.price) : std::max(best, order.price);
            }
            if (limit == 0) {
                cancelRemainQty(order, time, queue, true);
                return;
            }
            order.orderType = LIMIT_ORDER;
            order.price = order.origPrice = limit;
            return;
        }
        case KindAction::FILL_OR_KILL:
            if (illiquid()) return;
            outputEntrustInfo(order, time, queue, true);
            // Tested before the walk, because the walk writes and takes each fill as it goes.
            if (!fillsInFull(hq, order)) {
                cancelRemainQty(order, time, queue, true);
                return;
            }
            matchMarketOrderByCurrentBook(hq, time, order, lastFill, true, queue, -1);
            return;
        default:
            throw RuntimeException("appendMsg:: UserOrder wrong order Type " + std::to_string(order.orderType));
    }
}

// Has to follow the same price limit, ratio share and rounding as matchMarketOrderByCurrentBook
// with depth -1. If one of them is changed alone, an order accepted here could be left partly
// filled, with its rest not cancelled.
bool StockSnapshotHandler::fillsInFull(HqSnapshotInfo& hq, const UserOrderInfo& order) const {
    // The walk over every level, without writing or taking anything.
    const Side side = oppositeSide(hq, order.isBuy);
    long long remain = order.remainQty;
    for (int i = 0; i < side.levels && remain > 0; ++i) {
        if (side.prices[i] == 0) break;
        if (rules_.walkLimitedByPrice && (order.isBuy ? side.prices[i] > order.price : side.prices[i] < order.price))
            break;
        const long long available = ratioShare(side.qtys[i], config->orderBookMatchingRatio);
        if (available <= 0) continue;
        // Rounding alone can prevent a full fill: with boardType 0 a buy of 250 takes 200 from a
        // first level of 1000, and its last 50 round to 0 at the levels after it.
        const long long q = roundToUnit(std::min(remain, available), order.isBuy);
        if (q > 0) remain -= q;
    }
    return remain <= 0;
}

// ---- walks over the current book ----

void StockSnapshotHandler::matchMarketOrderByCurrentBook(HqSnapshotInfo& hq, long long time, UserOrderInfo& order,
                                                         PriceX1000& lastFillPrice, bool output, long long queueValue,
                                                         int depth) {
    Side side = oppositeSide(hq, order.isBuy);
    const int n = depth == -1 ? side.levels : std::min(depth, side.levels);
    if (n <= 0 || order.remainQty <= 0 || side.prices[0] == 0) return;
    for (int i = 0; i < n && order.remainQty > 0; ++i) {
        const PriceX1000 price = side.prices[i];
        if (price == 0) break;
        if (rules_.walkLimitedByPrice && (order.isBuy ? price > order.price : price < order.price)) break;
        // A level a ratio above 1 has overdrawn offers nothing.
        const long long available = ratioShare(side.qtys[i], config->orderBookMatchingRatio);
        if (available <= 0) continue;
        const long long q = roundToUnit(std::min(order.remainQty, available), order.isBuy);
        // Goes on instead of stopping, since a later level may be large enough: with boardType 0 a
        // buy of 300 gets nothing where 50 are available, but all 300 where the next level has
        // 400.
        if (q <= 0) continue;
        lastFillPrice = price;
        if (output) writeFill(order, time, price, q, order.remainQty, queueValue);
        order.remainQty -= q;
        // Taken off the level's full quantity, not off the ratio's share, so the next order's
        // share is worked out from what is left.
        side.qtys[i] -= q;
    }
}

// A new order fills at the price of each level, a booked one at its own price; a closePrice other
// than 0 replaces both. matched is set to true here but not cleared, so the caller must start it
// at false.
void StockSnapshotHandler::matchLimitOrderByCurrentBook(HqSnapshotInfo& hq, long long time, UserOrderInfo& order,
                                                        bool booked, bool& matched, long long queueValue) {
    const long long oppositeTotal = order.isBuy ? hq.totalOfferQty : hq.totalBidQty;
    // This step may use up the order, which is why the open quantity is tested again before the
    // walk.
    if (booked && config->matchingMode == 1 && config->matchingRatio != 0 && oppositeTotal > 0)
        matchWithDurationDataMode1(hq, time, order, matched);
    Side side = oppositeSide(hq, order.isBuy);
    auto crosses = [&](PriceX1000 p) { return order.isBuy ? p <= order.price : p >= order.price; };
    if (side.levels <= 0 || order.remainQty <= 0 || side.prices[0] == 0 || !crosses(side.prices[0])) return;
    for (int i = 0; i < side.levels; ++i) {
        if (i > 0 && (order.remainQty <= 0 || side.prices[i] == 0 || !crosses(side.prices[i]))) break;
        // A booked order goes on only if closePrice is strictly better than its own price: a buy
        // at 10000 fills with 9990 but not with 10000. New orders are not held to this.
        if (booked && closePrice != 0 && !(order.isBuy ? closePrice < order.price : closePrice > order.price)) break;
        const long long available = ratioShare(side.qtys[i], config->orderBookMatchingRatio);
        if (available <= 0) continue;
        long long q = std::min(order.remainQty, available);
        // Set before the rounding, so an order that finds less than one unit still lets the orders
        // behind it have their turn.
        matched = true;
        q = roundToUnit(q, order.isBuy);
        if (q <= 0) continue;
        PriceX1000 price = booked ? order.price : side.prices[i];
        if (closePrice != 0) price = closePrice;
        writeFill(order, time, price, q, order.remainQty, queueValue);
        order.remainQty -= q;
        side.qtys[i] -= q;
    }
}

// ---- booked orders against the interval ----

void StockSnapshotHandler::matchRemainedOrders(long long time) {
    // The interval pass goes first and covers both sides; what it leaves open is then matched
    // against the book, buys before sells.
    if (config->matchingMode == 2) matchWithDurationDataMode2(current(), time, 0);
    matchRemainedOrders(orders_.buyOrders, time);
    matchRemainedOrders(orders_.sellOrders, time);
}

void StockSnapshotHandler::matchRemainedOrders(OrderMap& orders, long long time) {
    for (auto it = orders.begin(); it != orders.end();) {
        if (it->second.remainQty <= 0) {
            it = orders.erase(it);
            continue;
        }
        // The order is the key of the map and must not change in place. The match therefore runs
        // on a copy, which takes the live open quantity from the entry's value and gives it back
        // there.
        UserOrderInfo copy = it->first;
        copy.remainQty = it->second.remainQty;
        bool matched = false;
        matchLimitOrderByCurrentBook(current(), time, copy, true, matched, it->second.priorQty);
        if (copy.remainQty > 0) {
            it->second.remainQty = copy.remainQty;
            ++it;
        } else {
            it = orders.erase(it);
        }
        // An order that found nothing to trade stops the orders behind it.
        if (!matched) break;
    }
}

// The stock side of the interval pass: every trade and every booked order
// take part; a close price stops orders that do not beat it and is the fill
// price; fills are cut to the board's unit.
struct StockSnapshotHandler::IntervalPolicy {
    StockSnapshotHandler& h;
    long long time;

    bool tradeInPass(const TradeInfo&, size_t) const { return true; }
    bool orderInPass(const UserOrderInfo&) const { return true; }
    bool tradeCountsFor(const TradeInfo&, size_t, const UserOrderInfo&) const { return true; }
    bool stopsAt(const UserOrderInfo& order) const {
        return h.closePrice != 0 && !(order.isBuy ? h.closePrice < order.price : h.closePrice > order.price);
    }
    long long cutFill(long long qty, const UserOrderInfo& order) const { return h.roundToUnit(qty, order.isBuy); }
    void fill(const UserOrderInfo& order, long long qty, long long open, long long) {
        h.writeFill(order, time, h.closePrice != 0 ? h.closePrice : order.price, qty, open, 0);
    }
};

void StockSnapshotHandler::matchWithDurationDataMode2(HqSnapshotInfo& hq, long long time, int /*tag*/) {
    IntervalPolicy policy{*this, time};
    IntervalTradePass<IntervalPolicy, OrderMap>(policy, hq.trades).run(orders_.sellOrders, orders_.buyOrders);
}

// Works out a fill from the last price and the opposite side's total. If the last price equals the
// order's, the quantity queued there in the previous snapshot goes first: for a buy at 10000 with
// a total of 5000 and 3000 queued, the share is taken of 2000. If the last price is below the
// buy's price, it is taken of all 5000; if above, nothing trades. Sells mirror this.
void StockSnapshotHandler::matchWithDurationDataMode1(HqSnapshotInfo& hq, long long time, UserOrderInfo& order,
                                                      bool& matched) {
    const PriceX1000 last = hq.lastPrice;
    const PriceX1000 p = order.price;
    // A reference, so each fill lowers the total in the snapshot for the orders that follow.
    long long& oppositeTotal = order.isBuy ? hq.totalOfferQty : hq.totalBidQty;
    if (last <= 0) return;
    long long qty = 0;
    if (last == p) {
        const long long queue = ownSideQty(previous(), order.isBuy, p);
        if (oppositeTotal > queue)
            qty = std::min(order.remainQty, ratioShare(oppositeTotal - queue, config->matchingRatio));
    } else if (order.isBuy ? last < p : last > p) {
        qty = std::min(order.remainQty, ratioShare(oppositeTotal, config->matchingRatio));
    }
    // A total a ratio above 1 has overdrawn offers nothing.
    if (qty <= 0) return;
    // From here on the order counts as matched, even if rounding or closePrice leaves it without a
    // fill.
    matched = true;
    qty = roundToUnit(qty, order.isBuy);
    if (qty <= 0) return;
    PriceX1000 price = p;
    if (closePrice != 0) {
        if (!(order.isBuy ? closePrice < p : closePrice > p)) return;
        price = closePrice;
    }
    writeFill(order, time, price, qty, order.remainQty, NULL_LONG);
    order.remainQty -= qty;
    oppositeTotal -= qty;
}

}  // namespace MatchingEnginePlugin
}  // namespace krv
