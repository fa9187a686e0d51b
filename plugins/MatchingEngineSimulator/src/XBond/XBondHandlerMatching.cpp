// The bond handler's matching: the order-type rules and the quantity rule,
// the walks over the current book, the trades reported with a quote over the
// resting orders, and the running of held-back orders that became due.
#include <algorithm>
#include <climits>

#include "IntervalTradePass.h"
#include "XBond/XBondHandler.h"
#include "krv/exceptions.h"

namespace krv {
namespace MatchingEnginePlugin {

namespace {

const char* const QTY_RULE = "The order qty does not match the requirements.";
const char* const PRICE_BAND =
    "The user order price cannot be greater than upLimitPrice or less than downLimitPrice.";
const char* const NO_QUOTE =
    "There are no available quotes earlier than the user order time when dataType is 0 or 1.";
const KalvString NO_PARTY;

// With tradeInLots set, an order needs at least LOT_MINIMUM and a multiple of LOT: 150000 passes,
// while 50000 is too small and 120000 is no multiple.
constexpr long long LOT_MINIMUM = 100000;
constexpr long long LOT = 50000;
constexpr long long BLOCK = 10000000;

bool isMarketType(int type) { return type == 3 || type == 4; }

// One side of a quote, read by the same index.
struct Levels {
    // Prices and quantities are references into the quote, so a fill deducted through Levels
    // shrinks the quote that the next order sees.
    std::vector<PriceX100000>& prices;
    std::vector<long long>& qtys;
    const std::vector<int>& settl;
    const std::vector<KalvString>& parties;
    // The shortest of the three lists bounds every index. The party list is left out and may be
    // shorter, so the walks test it separately before reading a party.
    size_t count() const { return std::min({prices.size(), qtys.size(), settl.size()}); }
};
Levels opposite(XBondSnapshotExtraInfo& q, bool isBuy) {
    return isBuy ? Levels{q.askPrices, q.askQtys, q.askSettlTypes, q.askParties}
                 : Levels{q.bidPrices, q.bidQtys, q.bidSettlTypes, q.bidParties};
}
Levels own(XBondSnapshotExtraInfo& q, bool isBuy) { return opposite(q, !isBuy); }

// A priced level of the settlement type anywhere in the side; its price, or 0.
PriceX100000 firstPricedLevel(const Levels& side, int settlType) {
    // Levels without a price are passed over here, whereas the walks stop at the first one. A
    // price found by this scan therefore does not promise that a walk reaches it.
    for (size_t i = 0; i < side.count(); ++i)
        if (side.settl[i] == settlType && side.prices[i] != 0) return side.prices[i];
    return 0;
}

}  // namespace

// ---- the quantity rule ----

bool XBondSnapshotHandler::validOrderQty(long long qty, bool isBuy) const {
    // Ruling out 0 and negative numbers first matters because 0 would pass the multiple-of-100
    // test, and a CFFEX sell has no other test at all.
    if (qty < 1) return false;
    // Only buys are bound to multiples of 100: a sell of 150 is accepted, a buy of 150 is refused.
    if (isCFFEX) return !isBuy || qty % 100 == 0;
    if (tradeInLots) return qty >= LOT_MINIMUM && qty % LOT == 0;
    return qty >= BLOCK && qty % BLOCK == 0;
}

// Rounds a possible fill down to what the quantity rule allows. A CFFEX buy of 250 gives 200 and a
// sell keeps 250; in lots 170000 gives 150000 and 99999 gives 0; in blocks 25000000 gives
// 20000000. Callers treat 0 as no fill at this level.
long long XBondSnapshotHandler::cutFill(long long qty, bool isBuy) const {
    long long f;
    if (isCFFEX)
        f = isBuy ? qty - qty % 100 : qty;  // exchange bonds know no lots
    else if (tradeInLots)
        f = qty < LOT_MINIMUM ? 0 : qty - qty % LOT;
    else
        f = qty - qty % BLOCK;
    // A negative quantity would pass through the CFFEX sell branch unchanged, so it is raised to 0
    // here.
    return f > 0 ? f : 0;
}

// ---- order-type rules ----

void XSHEXBondSnapshotHandler::handleUserOrder(XBondSnapshotExtraInfo& quote, Order& order, long long time) {
    const char* reason = nullptr;
    // The first rule broken supplies the message. Market orders skip the price band, since their
    // price is only set further down.
    if (order.qty < 1)
        reason = QTY_RULE;
    else if (!isMarketType(order.orderType) &&
             (order.price > orders_.upLimitPrice || order.price < orders_.downLimitPrice))
        reason = PRICE_BAND;
    else if (!validOrderQty(order.qty, order.isBuy))
        reason = QTY_RULE;
    // A refused order still gets its acknowledgement row before the rejection, unless confirmation
    // is immediate or acknowledgements are switched off.
    auto acknowledgeAndReject = [&](const char* why) {
        if (!immediateOrderConfirmation && config->outputOrderAcknowledgement) {
            if (isMarketType(order.orderType)) order.price = 0;
            fillMatchResultTable(symbol, order, time, 0.0, 0, ACKNOWLEDGED, NULL_LONG, "", NO_PARTY, false);
        }
        rejectOrder(order, time, ORDER_REJECTED, why);
    };
    if (reason != nullptr) {
        acknowledgeAndReject(reason);
        return;
    }
    startMatchTime = clockNow();
    // A timestamp of 0 stands for a book that no quote has filled yet, so there is nothing to
    // match against.
    if (quote.timestamp == 0) {
        acknowledgeAndReject(NO_QUOTE);
        return;
    }
    // The widest price for the side is a placeholder: the market walk never compares it, and type
    // 4 replaces it with a real limit before the order can rest.
    if (isMarketType(order.orderType)) order.price = order.isBuy ? LLONG_MAX : 0;
    matchOrderByCurrentBook(quote, order, time);
}

void XSHEXBondSnapshotHandler::matchOrderByCurrentBook(XBondSnapshotExtraInfo& quote, Order& order, long long time) {
    // Read once, before any matching, so that the acknowledgement, the fills and the cancel row of
    // this order all report the same quantity ahead.
    const long long qtyAhead = ownSideQty(currentQuote, order);
    auto acknowledge = [&] {
        if (!immediateOrderConfirmation && config->outputOrderAcknowledgement)
            fillMatchResultTable(symbol, order, time, 0.0, 0, ACKNOWLEDGED, qtyAhead, "", NO_PARTY, true);
    };
    // Writes a cancel row only if something is left, then clears the remainder.
    // matchUnhandledOrders rests whatever remains, so without the reset a cancelled order would go
    // into the resting book.
    auto cancelRest = [&](bool withPosition) {
        if (order.remainingQty == 0) return;
        fillMatchResultTable(symbol, order, time, 0.0, order.remainingQty, CANCELLED, qtyAhead, "", NO_PARTY,
                             withPosition);
        order.remainingQty = 0;
    };
    bool matched = false;
    long long lastPrice = 0;
    switch (order.orderType) {
        case 1:
        case 7:
            acknowledge();
            // Types 1 and 7 share the walk. Type 1 leaves its remainder for the caller to rest,
            // type 7 cancels it at once.
            matchLimitOrderByCurrentBook(quote, time, order, false, matched, qtyAhead, true);
            if (order.orderType == 7) cancelRest(true);
            return;
        case 3:
            // One priced level of the settlement type is enough to try the walk. The walk may
            // still fill nothing, and then the whole quantity is cancelled after the
            // acknowledgement.
            if (firstPricedLevel(opposite(quote, order.isBuy), order.settlType) != 0) {
                acknowledge();
                matchMarketOrderByCurrentBook(quote, time, order, lastPrice, true, qtyAhead);
                cancelRest(true);
                return;
            }
            order.price = 0;
            if (!immediateOrderConfirmation) outputEntrustInfo(order, time, qtyAhead, true);
            cancelRest(false);
            return;
        case 4: {
            acknowledge();
            matchMarketOrderByCurrentBook(quote, time, order, lastPrice, true, qtyAhead);
            // The remainder of type 4 becomes a limit order at the last fill's price: a buy last
            // filled at 100.60 rests at 100.60. With no fill, lastPrice is still 0 and the first
            // priced level on the order's own side is used.
            PriceX100000 limit = lastPrice != 0 ? lastPrice : firstPricedLevel(own(quote, order.isBuy), order.settlType);
            if (limit != 0) {
                order.orderType = 1;
                order.price = order.orderPrice = limit;
                return;
            }
            // Neither a fill nor an own-side price gives a limit to rest at, so the remainder is
            // cancelled.
            cancelRest(true);
            return;
        }
        case 8: {
            acknowledge();
            // Type 8 fills completely or not at all. The trial runs on a copy with commit off,
            // which writes no rows and leaves the level quantities alone, so the real walk below
            // meets the same book and repeats the same fills.
            Order trial = order;
            matchLimitOrderByCurrentBook(quote, time, trial, false, matched, qtyAhead, false);
            if (trial.remainingQty != 0) {
                cancelRest(true);
                return;
            }
            matchLimitOrderByCurrentBook(quote, time, order, false, matched, qtyAhead, true);
            return;
        }
        default:
            throw RuntimeException("appendMsg:: UserOrder wrong order Type " + std::to_string(order.orderType));
    }
}

// ---- walks over the current book ----

void XBondSnapshotHandler::matchLimitOrderByCurrentBook(XBondSnapshotExtraInfo& quote, long long time, Order& order,
                                                        bool resting, bool& matched, long long qtyAhead,
                                                        bool commit) {
    // With resting set, fills are reported at the order's own price instead of the level's. With
    // commit off, only order.remainingQty changes, which is what the trial of type 8 relies on.
    Levels side = opposite(quote, order.isBuy);
    const size_t n = side.count();
    const PriceX100000 p = order.price;
    // The comparison is strict, so a level exactly at the limit trades: a buy at 100.50 takes an
    // ask of 100.50 and stops at the next higher one.
    auto beyond = [&](PriceX100000 level) { return order.isBuy ? level > p : level < p; };
    // The first level is judged by price before its settlement type is looked at, so an unpriced
    // or too distant first level ends the walk for every type. The count is tested first because
    // prices[0] does not exist on an empty side.
    if (n == 0 || order.remainingQty == 0 || side.prices[0] == 0 || beyond(side.prices[0])) return;
    for (size_t i = 0; i < n; ++i) {
        // Price ends the walk, while a wrong settlement type only skips a level. This relies on
        // the side being sorted best price first across all settlement types.
        if (i > 0 && (side.prices[i] == 0 || beyond(side.prices[i]))) break;
        if (side.settl[i] != order.settlType) continue;
        // A level a ratio above 1 has overdrawn offers nothing.
        const long long available = ratioShare(side.qtys[i], config->matchingRatio);
        if (available <= 0) continue;
        matched = true;
        const long long f = cutFill(std::min(available, order.remainingQty), order.isBuy);
        if (f == 0) continue;
        if (commit) {
            // Compared before the remainder is reduced below: the leg that takes everything left
            // is FILLED only if isCompleteOrder agrees, otherwise it stays PARTIALLY_FILLED.
            const int status = f == order.remainingQty && isCompleteOrder(order) ? FILLED : PARTIALLY_FILLED;
            endMatchTime = clockNow();
            fillMatchResultTable(symbol, order, time, fromPriceX100000(resting ? p : side.prices[i]), f, status,
                                 qtyAhead, "", i < side.parties.size() ? side.parties[i] : NO_PARTY, true);
            side.qtys[i] -= f;
        }
        order.remainingQty -= f;
        if (order.remainingQty == 0) break;
    }
}

// Works like the limit walk without a price limit. lastPrice keeps the caller's value when nothing
// fills, which type 4 uses to tell the cases apart. Here commit comes before qtyAhead, the reverse
// of the limit walk, and swapped arguments would still compile.
void XBondSnapshotHandler::matchMarketOrderByCurrentBook(XBondSnapshotExtraInfo& quote, long long time, Order& order,
                                                         long long& lastPrice, bool commit, long long qtyAhead) {
    Levels side = opposite(quote, order.isBuy);
    const size_t n = side.count();
    if (n == 0 || order.remainingQty == 0 || side.prices[0] == 0) return;
    for (size_t i = 0; i < n; ++i) {
        if (i > 0 && side.prices[i] == 0) break;
        if (side.settl[i] != order.settlType) continue;
        const long long available = ratioShare(side.qtys[i], config->matchingRatio);
        if (available <= 0) continue;
        const long long f = cutFill(std::min(available, order.remainingQty), order.isBuy);
        if (f == 0) continue;
        lastPrice = side.prices[i];
        if (commit) {
            const int status = f == order.remainingQty && isCompleteOrder(order) ? FILLED : PARTIALLY_FILLED;
            endMatchTime = clockNow();
            fillMatchResultTable(symbol, order, time, fromPriceX100000(side.prices[i]), f, status, qtyAhead, "",
                                 i < side.parties.size() ? side.parties[i] : NO_PARTY, true);
        }
        order.remainingQty -= f;
        side.qtys[i] -= f;
        if (order.remainingQty == 0) break;
    }
}

// ---- resting orders against a new quote ----

void XBondSnapshotHandler::matchRemainedOrders(long long time) {
    // Interval trades are distributed before the current book is walked. Mode 2 gives settlement
    // type 0 a pass of its own first, and the flag keeps the next step from serving it again.
    const bool settlZeroServed = config->matchingMode == 2;
    if (orders_.buyOrders.empty() && orders_.sellOrders.empty()) {
        // Nothing rests: the passes below would only mark the quote's trades
        // as matched against, which every pass that runs does in full.
        TradeInfo& trades = currentQuote.trades;
        if (settlZeroServed || std::min(trades.tradePrice.size(), trades.tradeSettlType.size()) > 0)
            trades.matchedCount = std::min(trades.tradePrice.size(), trades.tradeQty.size());
        return;
    }
    if (settlZeroServed) matchWithDurationDataMode2(currentQuote, time, 0);
    matchWithDurationDataMode3(currentQuote, time, settlZeroServed);
    // Buys read only the asks and sells only the bids, so the two calls do not compete for the
    // same quantity.
    matchRemainedOrders(orders_.buyOrders, time);
    matchRemainedOrders(orders_.sellOrders, time);
}

void XBondSnapshotHandler::matchRemainedOrders(OrderMap& orders, long long time) {
    for (auto it = orders.begin(); it != orders.end();) {
        // An entry may already have been used up before this walk, so it is dropped without
        // matching.
        if (it->second.remainQty == 0) {
            it = orders.erase(it);
            continue;
        }
        // The order is the map's key and cannot be changed in place. The walk works on a copy, and
        // the new remainder goes back into the mapped value.
        Order copy = it->first;
        copy.remainingQty = it->second.remainQty;
        bool matched = false;
        matchLimitOrderByCurrentBook(currentQuote, time, copy, true, matched, it->second.priorQty, true);
        if (copy.remainingQty == 0) {
            it = orders.erase(it);
        } else {
            it->second.remainQty = copy.remainingQty;
            ++it;
        }
    }
}

// The bond side of the interval pass: one settlement type at a time; a trade
// without a price fills nothing and counts in no queue; fills follow the
// quantity rule, complete an order only with its last leg, and go at the
// order's own price.
struct XBondSnapshotHandler::IntervalPolicy {
    XBondSnapshotHandler& h;
    long long time;
    int settlType;

    // Only the settlement list is checked against i here; the caller must keep i within
    // tradePrice.
    static bool priced(const TradeInfo& t, size_t i, int settl) {
        return i < t.tradeSettlType.size() && t.tradeSettlType[i] == settl && t.tradePrice[i] != 0;
    }
    bool tradeInPass(const TradeInfo& t, size_t i) const { return priced(t, i, settlType); }
    bool orderInPass(const Order& o) const { return o.settlType == settlType; }
    bool tradeCountsFor(const TradeInfo& t, size_t i, const Order& o) const { return priced(t, i, o.settlType); }
    bool stopsAt(const Order&) const { return false; }
    long long cutFill(long long qty, const Order& o) const { return h.cutFill(qty, o.isBuy); }
    void fill(const Order& o, long long qty, long long, long long openAfter) {
        const int status = openAfter == 0 && h.isCompleteOrder(o) ? FILLED : PARTIALLY_FILLED;
        h.fillMatchResultTable(h.symbol, o, time, fromPriceX100000(o.price), qty, status, 0, "", NO_PARTY, true);
    }
};

// Serves whichever settlement type it is given: matchWithDurationDataMode3 calls it once for each
// remaining type.
void XBondSnapshotHandler::matchWithDurationDataMode2(XBondSnapshotExtraInfo& quote, long long time, int settlType) {
    IntervalPolicy policy{*this, time, settlType};
    IntervalTradePass<IntervalPolicy, OrderMap>(policy, quote.trades).run(orders_.sellOrders, orders_.buyOrders);
}

void XBondSnapshotHandler::matchWithDurationDataMode3(XBondSnapshotExtraInfo& quote, long long time,
                                                      bool settlZeroServed) {
    TradeInfo& trades = quote.trades;
    std::vector<int>& served = servedSettlTypes_;
    served.clear();
    // Trades of settlement type 0 were distributed by the pass of matching mode 2.
    if (settlZeroServed) served.push_back(0);
    const size_t n = std::min(trades.tradePrice.size(), trades.tradeSettlType.size());
    // Each round takes the first trade whose type is not yet served. Types 1, 2, 1 give a pass for
    // 1 from trade 0, a pass for 2 from trade 1, and then the loop ends.
    for (;;) {
        size_t c = 0;
        while (c < n && std::find(served.begin(), served.end(), trades.tradeSettlType[c]) != served.end()) ++c;
        if (c >= n) break;
        const int type = trades.tradeSettlType[c];
        // Recorded before the pass runs; otherwise the next round would find the same trade again
        // and the loop would not end.
        served.push_back(type);
        // An earlier pass has already marked the trades as matched, so the count is set back to
        // the first trade of this type.
        trades.matchedCount = c;
        matchWithDurationDataMode2(quote, time, type);
    }
}

// Uses the same policy as the fills, so the queue is counted by the same settlement and price
// rules. The casts are needed because the policy holds a non-const handler.
long long XBondSnapshotHandler::getSkipQty(const TradeInfo& trades, const Order& order) const {
    IntervalPolicy policy{*const_cast<XBondSnapshotHandler*>(this), 0, order.settlType};
    return IntervalTradePass<IntervalPolicy, OrderMap>(policy, const_cast<TradeInfo&>(trades)).skipQty(order);
}

// ---- held-back orders and cancel requests ----

void XBondSnapshotHandler::matchUnhandledOrders(long long time) {
    const bool unset = config->latency == LATENCY_NONE;
    auto& pending = orders_.pendingOrders;
    auto& cancels = orders_.pendingCancels;
    while (!pending.empty()) {
        const long long due = pending.front().effectiveTime;
        // An order due exactly at time still waits, unless no latency is configured, in which case
        // every pending order runs now.
        if (due >= time && !unset) break;
        if (due < time) {
            const long long id = pending.front().orderId;
            const bool isBuy = pending.front().isBuy;
            // Cancels due strictly before the order go first: for an order due at 900, a cancel
            // due at 850 is carried out before it and one due at 900 after it.
            while (!cancels.empty() && cancels.front().effectiveTime < due) {
                Order k = cancels.front();
                cancels.pop_front();
                cancelUserOrder(k, time);
            }
            // A cancel carried out may have taken the order: look at the list again.
            if (pending.empty() || pending.front().orderId != id || pending.front().isBuy != isBuy) continue;
        }
        // Copied and removed from the list before handling. The remainder left in the copy then
        // decides whether the order rests.
        Order o = pending.front();
        pending.pop_front();
        handleUserOrder(currentQuote, o, time);
        if (o.remainingQty != 0) rest(o);
    }
    // Unlike orders, cancels due exactly at time are included.
    while (!cancels.empty() && cancels.front().effectiveTime <= time) {
        Order k = cancels.front();
        cancels.pop_front();
        cancelUserOrder(k, time);
    }
}

}  // namespace MatchingEnginePlugin
}  // namespace krv
