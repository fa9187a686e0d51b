/*
 * Matches the user orders of one symbol against a stream of market snapshots. An incoming order or
 * cancel gets an effective time from the latency setting and is then handled at once or parked in
 * a pending list. insertQuote moves time forward: parked orders that fell due meet the snapshot
 * still current, then the new snapshot takes over and resting orders are tried against it. Result
 * rows go through fillMatchResultTable, and the entry points finish with outTradeDetail. A
 * lastQuoteTime of 0 stands for no snapshot yet, and many branches depend on it.
 */
#include "Stock/StockSnapshotHandler.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "SimulatorPlugin.h"
#include "TradingClock.h"
#include "krv/array_vector.h"
#include "krv/exceptions.h"
#include "krv/util.h"

namespace krv {
namespace MatchingEnginePlugin {

using ExtraType::HqSnapshotInfo;
using TradingClock::timeOfDay;

namespace {

const char* const EMPTY_SYMBOL = "The symbol for the user order must not be empty.";

using A = StockSnapshotHandler::KindAction;

}  // namespace

// What sets the two exchanges apart, kind by kind.
const StockSnapshotHandler::Rules StockSnapshotHandler::XSHE_RULES = {
    "XSHE",
    false,  // walkLimitedByPrice
    true,   // acknowledgesUnsupportedKinds
    {A::WALK_FIVE_CANCEL_REST, A::WALK_ALL_CANCEL_REST, A::LIMIT_AT_OWN_BEST, A::LIMIT_AT_OPPOSITE_BEST,
     A::FILL_OR_KILL, A::UNSUPPORTED, A::UNSUPPORTED, A::UNSUPPORTED, A::UNSUPPORTED, A::UNSUPPORTED,
     A::UNSUPPORTED},
};
// The action lists of both tables line up by position, so a new kind needs an entry at the same
// place in each. The second kind shows the difference: XSHE walks all levels and cancels the rest,
// while XSHG walks five and rests what is left as a limit order.
const StockSnapshotHandler::Rules StockSnapshotHandler::XSHG_RULES = {
    "XSHG",
    true,   // walkLimitedByPrice
    false,  // acknowledgesUnsupportedKinds
    {A::WALK_FIVE_CANCEL_REST, A::WALK_FIVE_REST_AS_LIMIT, A::LIMIT_AT_OWN_BEST, A::LIMIT_AT_OPPOSITE_BEST,
     A::UNSUPPORTED, A::UNSUPPORTED, A::UNSUPPORTED, A::WALK_FIVE_CANCEL_REST, A::WALK_FIVE_REST_AS_LIMIT,
     A::LIMIT_AT_OWN_BEST_CAPPED, A::LIMIT_AT_OPPOSITE_BEST_CAPPED},
};

StockSnapshotHandler::StockSnapshotHandler(const Rules& rules, const std::string& symbol, const std::string& exchange,
                                           Config* config, const OutputTableList& tables,
                                           ExtraType::MESExtraConfig& extraConfig, OrderDetailsLayoutSP layout)
    : StockHandler(symbol, exchange, config, tables, extraConfig, std::move(layout)), rules_(rules) {
    // Trade lists matter in matching mode 2 alone, so other modes skip the reservation. Both slots
    // get it because they take turns as the current snapshot.
    if (config->matchingMode == 2) {
        for (HqSnapshotInfo* s : {&snapshots_[0], &snapshots_[1]}) {
            s->trades.tradePrice.reserve(500);
            s->trades.tradeQty.reserve(500);
        }
    }
}

StockSnapshotHandler::~StockSnapshotHandler() = default;

// Returns 0 when time output is off, which spares the clock call; otherwise the epoch time in
// nanoseconds, shifted by the local offset.
long long StockSnapshotHandler::clockNow() const {
    return config->outputTimeInfo ? Util::getNanoEpochTime() + localTimeOffset : 0;
}

// ---- quote intake ----

namespace {

// dst takes src's scalars and its valid levels; the levels past the counts
// are never read, so they are not copied.
void copyPlain(HqSnapshotInfo& dst, const HqSnapshotInfo& src) {
    dst.timestamp = src.timestamp;
    dst.totalBidQty = src.totalBidQty;
    dst.totalOfferQty = src.totalOfferQty;
    dst.lastPrice = src.lastPrice;
    dst.bidLevels = src.bidLevels;
    dst.offerLevels = src.offerLevels;
    dst.downLimitPrice = src.downLimitPrice;
    dst.upLimitPrice = src.upLimitPrice;
    // The clamp comes before the cast: a count of -1 would otherwise become a huge size_t, and one
    // above the maximum would run past the arrays.
    const size_t bids = static_cast<size_t>(std::clamp(src.bidLevels, 0, ExtraType::MAX_SNAPSHOT_LEVELS));
    const size_t offers = static_cast<size_t>(std::clamp(src.offerLevels, 0, ExtraType::MAX_SNAPSHOT_LEVELS));
    std::copy_n(src.bidPrice, bids, dst.bidPrice);
    std::copy_n(src.bidQty, bids, dst.bidQty);
    std::copy_n(src.bidSettlType, bids, dst.bidSettlType);
    std::copy_n(src.offerPrice, offers, dst.offerPrice);
    std::copy_n(src.offerQty, offers, dst.offerQty);
    std::copy_n(src.offerSettlType, offers, dst.offerSettlType);
}

// Copies instead of swapping because updateHq runs first and takeSnapshot still needs the quote's
// trades afterwards.
void copyTrades(TradeInfo& dst, const TradeInfo& src) {
    dst.tradePrice.assign(src.tradePrice.begin(), src.tradePrice.end());
    dst.tradeQty.assign(src.tradeQty.begin(), src.tradeQty.end());
    dst.tradeSettlType.assign(src.tradeSettlType.begin(), src.tradeSettlType.end());
    dst.tradeYield.assign(src.tradeYield.begin(), src.tradeYield.end());
    dst.matchedCount = src.matchedCount;
}

// dst takes src's trades by exchanging storage; src keeps dst's former
// storage, emptied, so nothing is allocated.
void takeTrades(TradeInfo& dst, TradeInfo& src) {
    dst.tradePrice.swap(src.tradePrice);
    dst.tradeQty.swap(src.tradeQty);
    dst.tradeSettlType.swap(src.tradeSettlType);
    dst.tradeYield.swap(src.tradeYield);
    dst.matchedCount = src.matchedCount;
    src.tradePrice.clear();
    src.tradeQty.clear();
    src.tradeSettlType.clear();
    src.tradeYield.clear();
    src.matchedCount = 0;
}

}  // namespace

// Feeds latestSnapshot, which getOrderPosition reads, and does nothing when queue positions are
// not output. insertQuote calls it before matching, so position columns already show the new quote
// while parked orders are still matched against the old snapshot.
void StockSnapshotHandler::updateHq(const HqSnapshotInfo& quote) {
    if (config->outputQueuePosition == 0) return;
    copyPlain(latestSnapshot, quote);
    copyTrades(latestSnapshot.trades, quote.trades);
    copyTrades(latestSnapshot.extraTrades1, quote.extraTrades1);
    copyTrades(latestSnapshot.extraTrades2, quote.extraTrades2);
}

void StockSnapshotHandler::takeSnapshot(HqSnapshotInfo& quote) {
    // The current snapshot becomes the previous one; the new one takes the other slot.
    currentSlot_ ^= 1;
    // Fetched after the slot flip, so it is the slot being overwritten. A reference to current()
    // taken before the flip now means the previous snapshot.
    HqSnapshotInfo& s = current();
    copyPlain(s, quote);
    takeTrades(s.trades, quote.trades);
    takeTrades(s.extraTrades1, quote.extraTrades1);
    takeTrades(s.extraTrades2, quote.extraTrades2);
    // None of the new snapshot's traded volume has been used for matching yet, whatever count came
    // with the quote.
    s.trades.matchedCount = 0;
    lastQuoteTime = s.timestamp;
}

// The order of steps matters. Parked orders must run before takeSnapshot, or they would meet a
// quote later than their due time. Both last and t are saved up front, since takeSnapshot
// overwrites lastQuoteTime.
void StockSnapshotHandler::insertQuote(HqSnapshotInfo& quote) {
    updateHq(quote);
    startMatchTime = clockNow();
    // Marks fills of newly arriving orders: rows written while this is set get trade role 2, and
    // fills of resting orders, matched after it is cleared, get role 1.
    triggering = true;
    const long long last = lastQuoteTime;
    const long long t = quote.timestamp;
    if (last != 0) matchUnhandledOrders(t);
    outTradeDetail();
    triggering = false;
    // With mutual triggering the session checks further down do not apply: each snapshot is taken
    // and resting orders are matched at any time of day.
    if (extraConfig->mutualTrigger) {
        takeSnapshot(quote);
        matchRemainedOrders(t);
        if (last == 0) {
            triggering = true;
            matchUnhandledOrders(t);
        }
        outTradeDetail();
        return;
    }
    // After the day's close the handler takes no more quotes until reset.
    if (timeOfDay(last) > TradingClock::STOCK_CLOSE) return;
    takeSnapshot(quote);
    const long long d = timeOfDay(t);
    if (d > TradingClock::STOCK_CLOSE) closePrice = current().lastPrice;
    const bool openingCall = d >= TradingClock::STOCK_OPENING_CALL_START && d <= TradingClock::STOCK_OPENING_CALL_LAST;
    // Resting orders are tried before the closing call, except during the opening call, and again
    // once the close has passed. During either call they wait, unless the data are day bars.
    if (isDayBar || d > TradingClock::STOCK_CLOSE || (!openingCall && d <= TradingClock::STOCK_LAST_BEFORE_CLOSING_CALL))
        matchRemainedOrders(t);
    if (last == 0) {
        // The day's first snapshot: orders parked before it meet it.
        triggering = true;
        matchUnhandledOrders(t);
    }
    outTradeDetail();
}

// Ends the day for this symbol. With cancelOpen each parked or resting order gets a CANCELLED row
// for its remaining quantity; without it the orders are dropped with no such row. Waiting cancels
// are answered first, while the orders they may name are still listed.
void StockSnapshotHandler::reset(bool cancelOpen) {
    {
        long long t = lastQuoteTime;
        if (extraConfig->mutualTrigger) t = std::max(t, extraConfig->latestQuoteTime);
        // A waiting cancel request is answered, not dropped.
        answerWaitingCancels(t);
    }
    if (cancelOpen) {
        long long t = lastQuoteTime;
        if (extraConfig->mutualTrigger) t = std::max(t, extraConfig->latestQuoteTime);
        for (UserOrderInfo& o : orders_.pendingOrders) {
            // A parked order gets its entrust row before the cancel row; resting orders below get
            // the cancel row alone.
            outputEntrustInfo(o, t, NULL_LONG, false);
            fillMatchResultTable(symbol, o, t, 0.0, o.remainQty, CANCELLED, NULL_LONG, "", true);
        }
        orders_.pendingOrders.clear();
        for (OrderMap* side : {&orders_.buyOrders, &orders_.sellOrders})
            for (auto& kv : *side)
                fillMatchResultTable(symbol, kv.first, t, 0.0, kv.second.remainQty, CANCELLED, kv.second.priorQty, "",
                                     true);
    }
    // Rows go out before the times are zeroed and the orders cleared.
    outTradeDetail();
    orders_.clearOrders();
    // Zeroing lastQuoteTime puts the handler back to its state before the first snapshot: delayed
    // orders park again, and the refusal of quotes after the close is lifted.
    startMatchTime = endMatchTime = lastQuoteTime = latestRowTime = 0;
    current().timestamp = 0;
    closePrice = 0;
    orders_.resetPriceBand();
}

// ---- order entry ----

void StockSnapshotHandler::insertUserOrder(UserOrderInfo& order) {
    insertUserOrderInternal(order);
    outTradeDetail();
}

// The acknowledged flag is set before the push because the list stores a copy; setting it later
// would not reach the parked order.
void StockSnapshotHandler::confirmAndPark(UserOrderInfo& order, bool confirm, long long time) {
    if (confirm) {
        outputEntrustInfo(order, time, 0, false);
        order.acknowledged = true;
    }
    orders_.pendingOrders.push_back(order);
}

// Runs the refusals first, so a refused order is never matched or parked. Cancels come next, then
// orders are matched at once or parked. The checks go from an empty symbol to an unsupported kind,
// a refusal from intakeRefusal, and a market order that has no quote to meet.
void StockSnapshotHandler::insertUserOrderInternal(UserOrderInfo& order) {
    const bool mutual = extraConfig->mutualTrigger;
    const long long last = lastQuoteTime;
    // With mutual triggering the shared quote time can be ahead of this symbol's own last
    // snapshot, so the later of the two counts as now.
    const long long now = mutual ? std::max(last, extraConfig->latestQuoteTime) : last;
    const bool noDelay = config->latency == LATENCY_NONE;
    startMatchTime = clockNow();
    triggering = true;
    order.insertQuoteTime = last;
    // LATENCY_NONE differs from a latency of 0. Without latency an order is matched as soon as any
    // snapshot exists, while with 0 it still waits for a snapshot that reaches its effective time.
    order.effectiveTime =
        noDelay ? order.orderTime : TradingClock::delayedTime(order.orderTime, static_cast<unsigned>(config->latency));
    const long long due = order.effectiveTime;
    const bool cancel = order.orderType == CANCEL_ORDER;

    if (symbol.empty()) {
        if (!cancel) outputEntrustInfo(order, now, 0, false);
        rejectOrder(order, now, cancel ? CANCEL_REJECTED : ORDER_REJECTED, EMPTY_SYMBOL);
        return;
    }
    // A kind the exchange does not know is refused here, so that nothing
    // unsupported is ever parked.
    if (!rules_.supports(order.orderType)) {
        if (rules_.acknowledgesUnsupportedKinds) outputEntrustInfo(order, now, 0, false);
        rejectOrder(order, now, ORDER_REJECTED,
                    "The order type " + std::to_string(order.orderType) + " is not supported for " + rules_.exchange +
                        " snapshot data.");
        return;
    }
    if (!cancel) {
        if (const char* refusal = intakeRefusal(order)) {
            if (rules_.acknowledgesUnsupportedKinds) outputEntrustInfo(order, now, 0, false);
            rejectOrder(order, now, ORDER_REJECTED, refusal);
            return;
        }
    }
    // Refused only when there is no latency or it is 0; with a positive latency the order parks
    // and waits for the first snapshot. The rows carry the due time because the last quote time is
    // still 0.
    if (isMarketOrderType(order.orderType) && last == 0 && (noDelay || config->latency == 0)) {
        outputEntrustInfo(order, due, 0, false);
        rejectOrder(order, due, ORDER_REJECTED, "No quotes are available for this market order. ");
        return;
    }
    if (cancel) {
        if (mutual) {
            if (due > now) {
                orders_.pendingCancels.push_back(order);
                return;
            }
            PendingIter pos = orders_.pendingOrders.end();
            // An order that became effective before the cancel gets its chance to match first, so
            // the cancel takes only what is left. No walk over the list is under way here, so pos
            // is a placeholder.
            if (last != 0) findUserOrderAndMatch(order.orderId, due, now, pos);
            cancelUserOrder(order, now, false);
        } else if (noDelay) {
            // Nothing waits without latency. The later of the two times is used, which also gives
            // a usable time when no snapshot has come and now is 0.
            cancelUserOrder(order, std::max(now, due), false);
        } else if (due > now || last == 0) {
            orders_.pendingCancels.push_back(order);
        } else {
            cancelUserOrder(order, now, false);
        }
        return;
    }
    if (noDelay) {
        if (last != 0)
            handleUserOrderAndAddRemain(current(), order, last);
        else
            confirmAndPark(order, extraConfig->immediateOrderConfirmation, 0);
        return;
    }
    // A positive latency needs a snapshot strictly later than the due time. With due at 100 and
    // last at 100, the order is matched under latency 0 but parks under latency 5.
    const bool dueNow = last != 0 && (config->latency == 0 ? last >= due : last > due);
    if (dueNow) {
        handleUserOrderAndAddRemain(current(), order, last);
    } else if (mutual) {
        // Acknowledged at once when the shared time has reached the due time, even though this
        // symbol has no snapshot new enough to match against.
        confirmAndPark(order, due <= now || extraConfig->immediateOrderConfirmation, now);
    } else {
        confirmAndPark(order, extraConfig->immediateOrderConfirmation, last);
    }
}

// handleUserOrder lowers remainQty as it settles the order. Whatever stays above 0 rests, with a
// queue value taken from the same snapshot; a finished order is not added.
void StockSnapshotHandler::handleUserOrderAndAddRemain(HqSnapshotInfo& hq, UserOrderInfo& order, long long time) {
    handleUserOrder(hq, order, time);
    if (order.remainQty <= 0) return;
    orders_.rest(order, OrderRemainInfo{order.remainQty, queueValueOf(hq, order)});
}

// Takes the first parked order with this id off the list and matches it against the current
// snapshot. An unknown id does nothing. A dueLimit of -1 means no limit; otherwise an order
// effective at or after the limit stays parked, so a cancel due at 105 finds an order due at 105
// unmatched.
void StockSnapshotHandler::findUserOrderAndMatch(long long orderId, long long dueLimit, long long time,
                                                 PendingIter& pos) {
    PendingIter e = std::find_if(orders_.pendingOrders.begin(), orders_.pendingOrders.end(),
                                 [orderId](const UserOrderInfo& o) { return o.orderId == orderId; });
    if (e == orders_.pendingOrders.end()) return;
    if (dueLimit != -1 && e->effectiveTime >= dueLimit) return;
    UserOrderInfo order = *e;
    PendingIter next = orders_.pendingOrders.erase(e);
    // The caller may be standing on the erased element, so its iterator moves to the next one.
    // Other iterators have to survive the erase, which a linked list guarantees.
    if (pos == e) pos = next;
    handleUserOrderAndAddRemain(current(), order, time);
}

// Merges parked orders and cancels by effective time, which relies on both lists being in that
// order. Given a snapshot, matchDue set, orders due at 100 and 120, a cancel at 110 and a time of
// 130, it matches the first order, serves the cancel, then matches the second. On a tie the order
// goes first.
void StockSnapshotHandler::triggerUserOrder(long long time, bool matchDue) {
    triggering = true;
    Orders::OrderList& pending = orders_.pendingOrders;
    Orders::OrderList& cancels = orders_.pendingCancels;
    auto c = cancels.begin();
    PendingIter a = pending.begin();
    // Handles the order at a: matched now when due before `time`, else only acknowledged.
    auto handleOrder = [&] {
        // The comparison is strict: an order due exactly at the given time is acknowledged, stays
        // parked and is left for a later call. The walk then steps past it.
        if (matchDue && a->effectiveTime < time && lastQuoteTime != 0) {
            findUserOrderAndMatch(a->orderId, -1, time, a);
        } else {
            outputEntrustInfo(*a, time, 0, false);
            ++a;
        }
    };
    while (a != pending.end() && a->effectiveTime <= time) {
        if (c == cancels.end() || pending.front().effectiveTime <= c->effectiveTime) {
            handleOrder();
            continue;
        }
        bool leave = false;
        while (c != cancels.end() && !pending.empty() && c->effectiveTime < pending.front().effectiveTime) {
            if (lastQuoteTime != 0) findUserOrderAndMatch(c->orderId, c->effectiveTime, time, a);
            cancelKeepingPosition(*c, time, a);
            c = cancels.erase(c);
            // The cancel may have removed the order the walk stood on, so the position is checked
            // again before it is used.
            if (pending.empty() || a == pending.end() || a->effectiveTime > time) {
                leave = true;
                break;
            }
        }
        if (leave) break;
        if (a == pending.end() || a->effectiveTime > time) break;
        handleOrder();
    }
    // Serves the cancels that are due but had no later order to bring them up in the loop above.
    while (c != cancels.end() && c->effectiveTime <= time) {
        if (lastQuoteTime != 0) findUserOrderAndMatch(c->orderId, c->effectiveTime, time, a);
        cancelKeepingPosition(*c, time, a);
        c = cancels.erase(c);
    }
    outTradeDetail();
}

// Without mutual triggering the lists are consumed from the front, again relying on effective-time
// order. For a snapshot at 200, an order due at 199 is matched against the snapshot before it, and
// one due at 200 stops the loop unless there is no latency.
void StockSnapshotHandler::matchUnhandledOrders(long long t) {
    if (extraConfig->mutualTrigger) {
        triggerUserOrder(t, true);
        return;
    }
    Orders::OrderList& pending = orders_.pendingOrders;
    Orders::OrderList& cancels = orders_.pendingCancels;
    const bool noDelay = config->latency == LATENCY_NONE;
    // Orders due before the new snapshot meet the snapshot current until now.
    while (!pending.empty()) {
        if (pending.front().effectiveTime < t) {
            // Cancels older than the front order go first. They can remove that order, so the list
            // and the new front's due time are checked again afterwards.
            while (!cancels.empty() && !pending.empty() && cancels.front().effectiveTime < pending.front().effectiveTime) {
                UserOrderInfo request = cancels.front();
                cancels.pop_front();
                cancelUserOrder(request, t, false);
            }
            if (pending.empty()) break;
            if (pending.front().effectiveTime >= t) continue;
        } else if (!noDelay) {
            break;
        }
        // Copied before the pop, since a reference to the front element would dangle while the
        // order is being matched.
        UserOrderInfo o = pending.front();
        pending.pop_front();
        handleUserOrderAndAddRemain(current(), o, t);
    }
    // Cancels due exactly at t are served too, unlike orders, which must be due before t.
    while (!cancels.empty() && cancels.front().effectiveTime <= t) {
        UserOrderInfo request = cancels.front();
        cancels.pop_front();
        cancelUserOrder(request, t, false);
    }
    if (timeOfDay(t) < TradingClock::STOCK_CLOSE) return;
    // After the close: what still waits is checked; a valid limit order rests
    // unmatched, anything else ends here with its row.
    Orders::OrderList late;
    // Swapped out first, so pending is already empty while the rows below are written.
    late.swap(pending);
    for (UserOrderInfo& o : late) {
        std::string reason = isValidUserOrder(o);
        if (!reason.empty()) {
            outputEntrustInfo(o, t, NULL_LONG, false);
            rejectOrder(o, t, ORDER_REJECTED, reason);
        } else if (o.orderType == LIMIT_ORDER) {
            if (o.remainQty > 0) orders_.rest(o, OrderRemainInfo{o.remainQty, 0});
        } else {
            outputEntrustInfo(o, t, NULL_LONG, false);
            cancelRemainQty(o, t, NULL_LONG, true);
        }
    }
}

// ---- rows ----

void StockSnapshotHandler::fillMatchResultTable(const std::string& sym, const UserOrderInfo& order, long long time,
                                                double tradePrice, long long tradeQty, int status, long long queueValue,
                                                const std::string& message, bool withPosition) {
    // A row is never dated before the order took effect: with time 100 and an effective time of
    // 103, it shows 103.
    StockTradeDetail& d =
        appendDetailRow(sym, order, std::max(time, order.effectiveTime), tradePrice, tradeQty, status, message);
    const bool fill = status == PARTIALLY_FILLED || status == FILLED;
    if (config->outputQueuePosition != 0 && withPosition && (fill || status == CANCELLED || status == ACKNOWLEDGED)) {
        ExtraType::MatchTraceUserInfo trace;
        trace.isBuy = order.isBuy;
        trace.price = order.price;
        OrderLastPosition p;
        getOrderPosition(p, trace);
        d.openVolumeWithBetterPrice = p.openVolumeWithBetterPrice;
        d.openVolumeWithWorsePrice = p.openVolumeWithWorsePrice;
        d.openVolumeAtOrderPrice = p.openVolumeAtOrderPrice;
        // The volume ahead in the queue is tracked in matching mode 2 alone; other modes show
        // null. A value below 0 is shown as 0.
        d.priorOpenVolumeAtOrderPrice = config->matchingMode == 2 ? std::max(0LL, queueValue) : NULL_LONG;
        d.depthWithBetterPrice = p.depthWithBetterPrice;
    }
    // The roles are 0 for an acknowledgement, 2 for a fill of an arriving order, 1 for a fill of a
    // resting one, and 3 for the rest, such as cancels and rejections.
    d.tradeRole = status == ACKNOWLEDGED ? 0 : fill ? (triggering ? 2 : 1) : 3;
    d.insertTime = order.insertQuoteTime;
    d.startMatchTime = fill ? startMatchTime : NULL_LONG;
    d.endMatchTime = fill ? endMatchTime : NULL_LONG;
    if (extraConfig->outputSeqNum) d.seqNum = extraConfig->nextSeqNum++;
    if (config->outputOrderDetailsAndSnapshot && !orderDetailsAndSnapshotOutput.isNull())
        fillCompositeTable(1, compositeOrderDetails(d));
    // Restarted after each row, so the next fill in the same pass is timed from here and not from
    // the start of the pass.
    startMatchTime = clockNow();
}

TableSP StockSnapshotHandler::compositeOrderDetails(const StockTradeDetail& d) const {
    return compositeDetailTable(d);
}

// Writes the current snapshot as one row into the caller's columns, whose order is fixed by
// position. The four level columns are replaced by new array vectors, so the caller's list is
// changed.
void StockSnapshotHandler::fillSnapshotTable(const TableSP& snapshotTable, std::vector<ConstantSP>& columns,
                                             const ExtraType::MatchTraceUserInfo* trace) {
    const HqSnapshotInfo& s = current();
    const int depth = config->depth;
    columns[0]->setString(0, symbol);
    columns[1]->setLong(0, s.timestamp);
    columns[2]->setDouble(0, 0.0);
    columns[3]->setDouble(0, 0.0);
    columns[4]->setLong(0, s.totalBidQty);
    columns[5]->setLong(0, s.totalOfferQty);
    // Exactly `depth` entries a side, nulls past the snapshot's levels.
    auto side = [&](int priceCol, int qtyCol, const PriceX1000* prices, const long long* qtys, int levels) {
        // The index vector has a single entry, the end of the only row. With a depth of 10 and 5
        // levels, entries 0 to 4 hold values and 5 to 9 are null.
        VectorSP index = Util::createVector(DT_INT, 1);
        index->setInt(0, depth);
        VectorSP p = Util::createVector(DT_DOUBLE, depth), q = Util::createVector(DT_LONG, depth);
        for (int i = 0; i < depth; ++i) {
            if (i < std::min(levels, depth)) {
                p->setDouble(i, fromPriceX1000(prices[i]));
                q->setLong(i, qtys[i]);
            } else {
                p->setNull(i);
                q->setNull(i);
            }
        }
        columns[priceCol] = new FastArrayVector(index, p);
        columns[qtyCol] = new FastArrayVector(index, q);
    };
    side(6, 7, s.bidPrice, s.bidQty, s.bidLevels);
    side(8, 9, s.offerPrice, s.offerQty, s.offerLevels);
    columns[10]->setDouble(0, fromPriceX1000(s.lastPrice));
    columns[11]->setNull(0);
    columns[12]->setNull(0);
    std::string err;
    if (!appendToOutput(snapshotTable, columns, err)) throw RuntimeException("append snapshot Table Fail for " + err);
    // Calls made for a trace do not reach the combined output. The first ten columns go there,
    // without the last price and the two nulls; the 2 marks a snapshot, as 1 marks order details.
    if (trace == nullptr && config->outputOrderDetailsAndSnapshot && !orderDetailsAndSnapshotOutput.isNull()) {
        std::vector<ConstantSP> ten(columns.begin(), columns.begin() + 10);
        fillCompositeTable(2, Util::createTable({"symbol", "time", "avgBidPrice", "avgOfferPrice", "totalBidQty",
                                                 "totalOfferQty", "bidPrice", "bidQty", "offerPrice", "offerQty"},
                                                ten));
    }
}

// ---- open orders ----

ConstantSP StockSnapshotHandler::getOpenOrders() {
    return openOrderTable([this](const UserOrderInfo& o, const OrderRemainInfo& remain, OrderLastPosition& p) {
        ExtraType::MatchTraceUserInfo trace;
        trace.isBuy = o.isBuy;
        trace.price = o.price;
        trace.dueTime = o.effectiveTime;
        getOrderPosition(p, trace);
        // A null prior quantity is reported as 0 in matching mode 2, while in other modes the
        // column itself is null.
        p.priorOpenVolumeAtOrderPrice =
            config->matchingMode == 2 ? (remain.priorQty == NULL_LONG ? 0 : std::max(0LL, remain.priorQty)) : NULL_LONG;
        return true;
    });
}

// Sums the volume on the order's own side of the latest quote. For a buy at 10.00 with bids of 300
// at 10.02, 500 at 10.00 and 200 at 9.98, the better volume is 300 at a depth of 1, the volume at
// the price 500 and the worse volume 200.
void StockSnapshotHandler::getOrderPosition(OrderLastPosition& p, const ExtraType::MatchTraceUserInfo& trace) const {
    p = OrderLastPosition();
    const HqSnapshotInfo& s = latestSnapshot;
    const PriceX1000* prices = trace.isBuy ? s.bidPrice : s.offerPrice;
    const long long* qtys = trace.isBuy ? s.bidQty : s.offerQty;
    const int levels = std::min(trace.isBuy ? s.bidLevels : s.offerLevels, ExtraType::MAX_SNAPSHOT_LEVELS);
    for (int i = 0; i < levels; ++i) {
        // A zero price marks an empty level. Without the skip it would count as a better price for
        // every sell order.
        if (prices[i] == 0) continue;
        const bool better = trace.isBuy ? prices[i] > trace.price : prices[i] < trace.price;
        if (better) {
            p.openVolumeWithBetterPrice += qtys[i];
            ++p.depthWithBetterPrice;
        } else if (prices[i] == trace.price) {
            p.openVolumeAtOrderPrice += qtys[i];
        } else {
            p.openVolumeWithWorsePrice += qtys[i];
        }
    }
}

// Returns the middle one of the three prices. For 5, 9 and 7 it takes the larger of 5 and 7, which
// is 7; with 12 as the third price the result is 9, and with 3 it is 5.
PriceX1000 StockSnapshotHandler::getFuturePrice(PriceX1000 a, PriceX1000 b, PriceX1000 c) {
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

}  // namespace MatchingEnginePlugin
}  // namespace krv
