/*
 * Replays one stock's exchange order and trade records into a book and matches user orders against
 * it. A record usually goes through insertQuote in three steps: waiting user orders meet the book
 * as it stood before, the record then trades with resting user orders, and only then is it applied
 * to the book. An arriving user order is checked, then matched at once or parked until a later
 * record releases it; cancels follow the same pattern. Takers trade against currentBook, which is
 * rebuilt only while snapshotDirty is set. Result rows read the flags quoteApplied and
 * inUserOrderInsert, so these must be set before any matching starts.
 */
#include "Stock/StockTickHandler.h"

#include <algorithm>
#include <climits>

#include "SimulatorPlugin.h"
#include "TradingClock.h"
#include "krv/scalar.h"
#include "krv/table.h"
#include "krv/util.h"
#include "krv/vector.h"

namespace krv {
namespace MatchingEnginePlugin {

namespace {

using TradingClock::inStockCallAuction;
using TradingClock::timeOfDay;
using TradingClock::STOCK_CLOSE;
using TradingClock::STOCK_CLOSING_CALL_START;
using TradingClock::STOCK_CONTINUOUS_START;

const char* const TRADING_HOURS = "User orders must be placed during trading hours.";
const char* const EMPTY_SYMBOL = "The symbol for the user order must not be empty.";
// Given only when reset is called without cancelOpen; with it, waiting orders get a cancelled row
// instead of a refusal.
const char* const WAITING_AT_RESET = "The order was still waiting to be matched when the engine was reset.";

}  // namespace

// A side may hold levels and still be empty: a first level with price 0 marks the end of the
// usable levels. Checking side[0] this way also keeps callers from reading a best price that does
// not exist.
bool StockTickHandler::sideEmpty(const std::vector<OrderBookLevel>& side) {
    return side.empty() || side[0].price == 0;
}

// What sets the two exchanges apart, flag by flag (declared in Rules).
const StockTickHandler::Rules StockTickHandler::XSHE_RULES = {
    "XSHE",
    &StockOrderBook::XSHE_RULES,
    0x7f,   // supportedTypes: 0-6
    true,   // tracesMarketOrders
    true,   // pricesOwnSideBestRecords
    false,  // sweepsOnMarketOrderTrades
    false,  // cancelsSkipSweep
    false,  // dirtyBeforeApply
    false,  // insertTimeIsNow
    true,   // acknowledgesInvalidOrders
    false,  // needsQuoteToMatch
    false,  // capsBestPriceOrders
    false,  // fiveLevelMarketOrders
    true,   // fillOrKill
};
const StockTickHandler::Rules StockTickHandler::XSHG_RULES = {
    "XSHG",
    &StockOrderBook::XSHG_RULES,
    0x7ef,  // supportedTypes: 0-3, 5-10
    false,  // tracesMarketOrders
    false,  // pricesOwnSideBestRecords
    true,   // sweepsOnMarketOrderTrades
    true,   // cancelsSkipSweep
    true,   // dirtyBeforeApply
    true,   // insertTimeIsNow
    false,  // acknowledgesInvalidOrders
    true,   // needsQuoteToMatch
    true,   // capsBestPriceOrders
    true,   // fiveLevelMarketOrders
    false,  // fillOrKill
};

// Returns the refusal text, or an empty string when the depth is acceptable. A depth of 0 gives
// "depth must be at least 1, not 0.", which the constructor throws as it stands.
std::string tickDepthRefusal(int depth) {
    if (depth >= 1) return "";
    return "depth must be at least 1, not " + std::to_string(depth) + ".";
}

// The book takes its exchange behaviour from rules.bookRules, while the handler keeps rules_ for
// its own branches. A scratch pool handed in is shared with whoever else holds it; without one the
// handler makes its own, so books_ is never null.
StockTickHandler::StockTickHandler(const Rules& rules, const std::string& symbol, const std::string& exchange,
                                   Config* config, const OutputTableList& tables, PriceX1000 prevClose,
                                   ExtraType::MESExtraConfig& extraConfig, OrderDetailsLayoutSP layout,
                                   std::shared_ptr<BookSnapshotScratch> books)
    : StockHandler(symbol, exchange, config, tables, extraConfig, std::move(layout)),
      orderBook(*rules.bookRules, symbol, prevClose),
      rules_(rules),
      books_(books ? std::move(books) : std::make_shared<BookSnapshotScratch>()) {
    // The interval matters only when book snapshots are output, so a zero or negative value is
    // accepted while outputOrderBook is off.
    if (config->outputOrderBook && config->outputInterval <= 0)
        throw RuntimeException("outputInterval must be a positive number of milliseconds, not " +
                               std::to_string(config->outputInterval) + ".");
    // The depth is checked before it sizes the snapshot row buffer below.
    const std::string badDepth = tickDepthRefusal(config->depth);
    if (!badDepth.empty()) throw RuntimeException(badDepth);
    makeSnapshotRowBuffer(config->depth);
}

StockTickHandler::~StockTickHandler() = default;

// ---- small helpers ----

long long StockTickHandler::currentTime() const {
    // In mutualTrigger mode another symbol's quote can move the clock ahead of this symbol's own
    // last quote, so the later of the two counts. With own quote 1000 and latest quote 1200 the
    // result is 1200; outside that mode it is 1000.
    if (extraConfig->mutualTrigger && extraConfig->latestQuoteTime > lastQuoteTime) return extraConfig->latestQuoteTime;
    return lastQuoteTime;
}

long long StockTickHandler::clockNow() const {
    // With outputTimeInfo off the system clock is not read at all and the timing columns of fills
    // hold 0.
    return config->outputTimeInfo ? Util::getNanoEpochTime() + localTimeOffset : 0;
}

// Matching takes quantities out of currentBook itself, so two user orders between two records
// cannot both use the same liquidity. Those deductions last until a record sets snapshotDirty and
// the book is rebuilt here; rebuilding without need would give the liquidity back.
void StockTickHandler::refreshCurrentBook() {
    if (!snapshotDirty) return;
    orderBook.snapshot(config->depth, false, currentBook, 0);
    snapshotDirty = false;
}

// Equal best prices count as crossed: ask 10000 against bid 10000 is crossed, ask 10010 is not. A
// one-sided book is never crossed. User orders are held back while this is true, since the
// exchange's own orders have yet to trade with each other.
bool StockTickHandler::bookCrossed() const {
    if (sideEmpty(currentBook.bids) || sideEmpty(currentBook.asks)) return false;
    return currentBook.asks[0].price <= currentBook.bids[0].price;
}

// ---- quote intake ----

void StockTickHandler::insertQuote(const HqTickOrderInfo& record) {
    // Until the record has been applied to the book, rows written below must tell getPosition that
    // lastQuote is not yet part of it.
    quoteApplied = false;
    // Zero means that this is the first record since construction or reset, so there is no earlier
    // book for waiting orders to meet.
    const long long prev = lastQuoteTime;
    // Due snapshots go out before the record changes anything, so they show the book as it was up
    // to this time.
    checkAndOutputSnapshot(record.timestamp);
    startMatchTime = clockNow();
    lastQuote = record;

    // While an exchange market order is being traced, its trades are still arriving and the book
    // is between two states, so waiting user orders are left alone until the trace ends.
    if (!hasPendingMarketOrder) {
        if (prev != 0) {
            inUserOrderInsert = true;
            matchUnhandledOrders(record.timestamp);
        }
    } else if (record.sourceType == 0) {
        // An order record ends the trace of an exchange market order; what
        // it left unfilled trades at the last price.
        hasPendingMarketOrder = false;
        // The remainder sweeps resting user orders as makers. The traced record was stored with
        // order type 2, so this sweep does not mistake it for a new market order and start another
        // trace.
        if (pendingMarketOrder.qty > 0) {
            inUserOrderInsert = false;
            pendingMarketOrder.price = orderBook.lastPrice();
            HqTickOrderInfo traced = pendingMarketOrder;
            sweepResting(traced);
        }
        if (prev != 0 && !hasPendingMarketOrder) {
            inUserOrderInsert = true;
            matchUnhandledOrders(record.timestamp);
        }
    }

    // Must precede the sweep: maker fills take their time from currentTime(), which reads this
    // field. The passes above still needed the old value.
    lastQuoteTime = record.timestamp;
    outTradeDetail();

    inUserOrderInsert = false;
    // The sweep runs before the record enters the book, because the incoming order must meet the
    // orders that were there before it and not itself. Where cancelsSkipSweep is set, an order
    // record of type 10 is a withdrawal and cannot trade.
    if (!(rules_.cancelsSkipSweep && record.sourceType == 0 && record.orderType == 10)) sweepResting(record);

    if (rules_.dirtyBeforeApply) snapshotDirty = true;
    handleHqOrder(record);
    snapshotDirty = true;

    // Without latency, or in mutualTrigger mode, orders still waiting get a second chance against
    // the book that now includes this record. With a latency they wait for the next record.
    const bool immediate = config->latency == LATENCY_NONE || extraConfig->mutualTrigger;
    if (immediate) {
        inUserOrderInsert = true;
        quoteApplied = true;
        matchUnhandledOrders(record.timestamp);
    }
    // Orders that arrived before any quote now have a book to meet, whatever the latency.
    if (prev == 0) {
        inUserOrderInsert = true;
        quoteApplied = true;
        matchUnhandledOrders(record.timestamp);
        long long d = timeOfDay(record.timestamp);
        // If the first record already lies in the closing period, orders that the pass above has
        // just put to rest missed the earlier sweep; sweeping again lets them meet this closing
        // trade.
        if (d >= (extraConfig->mutualTrigger ? STOCK_CLOSE : STOCK_CLOSING_CALL_START)) sweepResting(record);
    }
    outTradeDetail();
}

void StockTickHandler::handleHqOrder(const HqTickOrderInfo& r) {
    // A withdrawal names its order on one side only, so the buy number is used when it is set and
    // the sell number otherwise.
    auto cancel = [&]() { orderBook.cancelOrder(r.seqNum, r.timestamp, r.qty, r.buyNo != 0 ? r.buyNo : r.sellNo); };
    // Source type 0 is an order record and 1 a trade record; type 10 of the former and type 1 of
    // the latter are both cancels. Other combinations of source type 1 leave the book unchanged.
    if (r.sourceType == 0) {
        if (r.orderType == 10) {
            cancel();
            return;
        }
        // The order is filed under its side's number, or under the sequence number when that is 0:
        // a buy with buyNo 0 and seqNum 812 is kept as 812. tradesTracedOrder repeats this rule,
        // so the two must change together.
        long long no = r.isBuy ? r.buyNo : r.sellNo;
        if (no == 0) no = r.seqNum;
        orderBook.addOrder(no, r.seqNum, r.timestamp, r.price, r.qty, r.orderType, r.isBuy);
    } else if (r.sourceType == 1) {
        if (r.orderType == 0)
            orderBook.addTrade(r.seqNum, r.timestamp, r.price, r.qty, r.buyNo, r.sellNo);
        else if (r.orderType == 1)
            cancel();
    }
}

void StockTickHandler::reset(bool cancelOpen) {
    // The time is taken now because lastQuoteTime is zeroed further down, after the rows have been
    // written.
    long long t = lastQuoteTime;
    if (extraConfig->mutualTrigger) t = std::max(t, extraConfig->latestQuoteTime);
    // Every waiting request is answered before the lists go: a cancel takes
    // effect (its order's remainder is cancelled) or is refused; a waiting
    // order is cancelled with the others when asked, refused otherwise.
    answerWaitingCancels(t);
    if (!cancelOpen) refuseWaitingOrders(t, WAITING_AT_RESET);
    if (cancelOpen) {
        for (UserOrderInfo& o : orders_.pendingOrders) {
            if (config->outputOrderAcknowledgement) {
                if (isUnpricedMarketType(o.orderType)) o.price = 0;
                // An order that was parked without confirmation gets its acknowledgement here, so
                // that its cancelled row is never the first one reported when acknowledgements are
                // output.
                if (!o.acknowledged) {
                    fillMatchResultTable(symbol, o, t, 0.0, 0, ACKNOWLEDGED, 0, "", true);
                    o.acknowledged = true;
                }
            }
            fillMatchResultTable(symbol, o, t, 0.0, o.remainQty, CANCELLED, 0, "", true);
        }
        orders_.pendingOrders.clear();
        for (OrderMap* side : {&orders_.buyOrders, &orders_.sellOrders}) {
            // The open quantity of a resting order lives in the map's value; the key keeps the
            // order as it was when it was rested.
            for (auto& kv : *side) fillMatchResultTable(symbol, kv.first, t, 0.0, kv.second.remainQty, CANCELLED, 0, "", true);
            side->clear();
        }
    }
    outTradeDetail();
    // The cancelled rows above read their queue positions from the book, so it may be emptied only
    // after they are written.
    orderBook.clear();
    orders_.clearOrders();
    // A lastQuoteTime of 0 makes insertQuote treat the next record as the first one again.
    startMatchTime = endMatchTime = lastQuoteTime = nextSnapshotTime = latestRowTime = 0;
    snapshotDirty = true;
    orders_.resetPriceBand();
    hasPendingMarketOrder = false;
    lastQuote.qty = 0;
}

void StockTickHandler::sweepResting(const HqTickOrderInfo& record) {
    // With no cancels waiting there is nobody to answer, and the bookkeeping below is skipped.
    if (orders_.pendingCancels.empty()) {
        matchRemainedOrders(record);
        return;
    }
    // A cancel waiting (behind a crossed book, say) for an order the sweep
    // fills completely is answered at once: there is nothing left to cancel.
    std::vector<long long>& open = sweptCancelTargets_;
    // Remembers which targets were open before the sweep. A cancel whose target was already
    // unknown is left waiting for its normal turn; only one that lost its target in this sweep is
    // answered here.
    open.clear();
    for (const UserOrderInfo& c : orders_.pendingCancels)
        if (isOpen(c.orderId)) open.push_back(c.orderId);
    matchRemainedOrders(record);
    for (auto c = orders_.pendingCancels.begin(); c != orders_.pendingCancels.end();) {
        if (std::find(open.begin(), open.end(), c->orderId) == open.end() || isOpen(c->orderId)) {
            ++c;
            continue;
        }
        // Copied because erase destroys the list entry, while the rejection still needs the
        // request. If order 7 had 300 left and the sweep filled all 300, its waiting cancel is
        // refused at this point.
        UserOrderInfo request = *c;
        c = orders_.pendingCancels.erase(c);
        rejectOrder(request, record.timestamp, CANCEL_REJECTED, CANCEL_TARGET_NOT_FOUND);
    }
}

// ---- user-order intake ----

void StockTickHandler::insertUserOrder(UserOrderInfo& order) {
    insertUserOrderInternal(order);
    outTradeDetail();
}

// Appends to the end, so the list keeps arrival order; the release loops look at the front and
// stop at the first order that is not due. Any acknowledgement is made first, so the parked copy
// includes whatever it changes on the order.
void StockTickHandler::park(UserOrderInfo& order, long long now, bool acknowledge) {
    if (acknowledge) outputEntrustInfo(order, now, 0, false);
    orders_.pendingOrders.push_back(order);
}

// Checks run from the most basic to the most specific, and each refusal returns at once, so an
// order reaches intakeOrder or intakeCancel only after passing them all. Cancels skip the type and
// content checks.
void StockTickHandler::insertUserOrderInternal(UserOrderInfo& order) {
    const long long now = currentTime();
    quoteApplied = true;
    inUserOrderInsert = true;
    startMatchTime = clockNow();
    order.insertQuoteTime = rules_.insertTimeIsNow ? now : lastQuoteTime;
    const bool noDelay = config->latency == LATENCY_NONE;
    // The effective time is when the order reaches the market: its own time, or that time moved on
    // by the latency. Later decisions about being due compare this value and not orderTime.
    order.effectiveTime = noDelay ? order.orderTime : TradingClock::delayedTime(order.orderTime, config->latency);
    const bool cancel = order.orderType == CANCEL_ORDER;

    if (symbol.empty()) {
        if (cancel) {
            rejectOrder(order, now, CANCEL_REJECTED, EMPTY_SYMBOL);
        } else {
            outputEntrustInfo(order, now, 0, false);
            rejectOrder(order, now, ORDER_REJECTED, EMPTY_SYMBOL);
        }
        return;
    }
    // A type the exchange does not know is refused here, so that nothing
    // unsupported is ever parked; like any invalid order, acknowledged first
    // only where the exchange acknowledges invalid orders.
    if (!cancel && !rules_.supports(order.orderType)) {
        if (rules_.acknowledgesInvalidOrders) outputEntrustInfo(order, now, 0, false);
        rejectOrder(order, now, ORDER_REJECTED,
                    "The order type " + std::to_string(order.orderType) + " is not supported for " +
                        rules_.exchange + " tick data.");
        return;
    }
    if (!cancel) {
        // A null pointer means that the order may go on; otherwise the text is the reason
        // reported.
        if (const char* refusal = intakeRefusal(order)) {
            if (rules_.acknowledgesInvalidOrders) outputEntrustInfo(order, now, 0, false);
            rejectOrder(order, now, ORDER_REJECTED, refusal);
            return;
        }
    }
    // A market order needs a quote to be priced. With no latency, or a latency of 0, it cannot
    // wait for one and is refused; with a longer latency it goes on and is parked until quotes
    // arrive.
    if (isMarketOrderType(order.orderType) && lastQuoteTime == 0) {
        if (noDelay || config->latency == 0) {
            outputEntrustInfo(order, order.effectiveTime, 0, false);
            rejectOrder(order, order.effectiveTime, ORDER_REJECTED, "No quotes are available for this market order. ");
            return;
        }
    } else if (noDelay) {
        if (!TradingClock::inStockTradingHours(order.orderTime)) {
            if (cancel) {
                rejectOrder(order, order.effectiveTime, CANCEL_REJECTED, TRADING_HOURS);
            } else {
                outputEntrustInfo(order, order.effectiveTime, 0, false);
                rejectOrder(order, order.effectiveTime, ORDER_REJECTED, TRADING_HOURS);
            }
            return;
        }
    }
    // Both intake methods ask bookCrossed(), which looks only at currentBook, so the snapshot must
    // be up to date before either is called.
    refreshCurrentBook();
    if (cancel)
        intakeCancel(order, now);
    else
        intakeOrder(order, now);
}

// Chooses between matching now and parking. Parked are orders that are not due yet, that arrive in
// a call auction, or that meet a crossed book or a traced market order; the rest trade as takers
// and leave their remainder resting.
void StockTickHandler::intakeOrder(UserOrderInfo& order, long long now) {
    const bool confirm = extraConfig->immediateOrderConfirmation;
    const bool tracing = rules_.tracesMarketOrders && hasPendingMarketOrder;
    if (config->latency == LATENCY_NONE) {
        if (lastQuoteTime == 0 || inStockCallAuction(now) || tracing || bookCrossed())
            park(order, now, confirm);
        else
            handleUserOrderAndAddRemain(currentBook, order, lastQuoteTime);
        return;
    }
    if (!extraConfig->mutualTrigger) {
        // With latency 0 an order may use a quote of the same time; with a real latency the quote
        // must be later. For a last quote and an effective time of 1000 each, latency 0 matches at
        // once and latency 50 parks.
        bool notDue = config->latency == 0 ? lastQuoteTime < order.effectiveTime : lastQuoteTime <= order.effectiveTime;
        if (notDue || inStockCallAuction(now) || tracing || bookCrossed())
            park(order, now, confirm);
        else
            handleUserOrderAndAddRemain(currentBook, order, lastQuoteTime);
        return;
    }
    const long long nowOfDay = timeOfDay(now);
    const char* late = nullptr;
    if (timeOfDay(order.effectiveTime) >= STOCK_CLOSE)
        late = "In mutualTrigger mode, user orders cannot be placed after 15:00. ";
    else if (nowOfDay >= STOCK_CLOSE)
        late = "In mutualTrigger mode, user orders cannot be placed after the quote at 15:00. ";
    if (late != nullptr) {
        long long t = std::max(now, order.effectiveTime);
        outputEntrustInfo(order, t, 0, false);
        rejectOrder(order, t, ORDER_REJECTED, late);
        return;
    }
    // Orders from the closing call are parked without acknowledgement. triggerUserOrder releases
    // nothing in that period and hands them on once the close is reached.
    if (nowOfDay >= STOCK_CLOSING_CALL_START) {
        park(order, now, false);
        return;
    }
    bool opening = TradingClock::inStockOpeningCall(now);
    // The comparison uses this symbol's own quote time, not now, which may come from another
    // symbol: the order needs a later quote of its own stock to trade against.
    if (order.effectiveTime < lastQuoteTime && !opening && !tracing && !bookCrossed()) {
        handleUserOrderAndAddRemain(currentBook, order, lastQuoteTime);
        return;
    }
    // An order that is already effective is acknowledged at once. One still in transit is
    // acknowledged by triggerUserOrder when its time comes, unless immediate confirmation is on.
    park(order, now, order.effectiveTime <= now || confirm);
}

void StockTickHandler::intakeCancel(UserOrderInfo& order, long long now) {
    if (!extraConfig->mutualTrigger) {
        // Without latency a cancel acts at once, even against a crossed book. Otherwise it waits
        // until it is effective, a quote exists and the book is no longer crossed.
        if (config->latency != LATENCY_NONE && (now < order.effectiveTime || lastQuoteTime == 0 || bookCrossed()))
            orders_.pendingCancels.push_back(order);
        else
            cancelUserOrder(order, now, TradingClock::inStockEarlyCancelWindow(now));
        return;
    }
    const char* late = nullptr;
    if (timeOfDay(order.effectiveTime) >= STOCK_CLOSE)
        late = "In mutualTrigger mode, user orders cannot be canceled after 15:00. ";
    else if (timeOfDay(now) >= STOCK_CLOSE)
        late = "In mutualTrigger mode, user orders cannot be canceled after the quote at 15:00. ";
    if (late != nullptr) {
        rejectOrder(order, std::max(now, order.effectiveTime), CANCEL_REJECTED, late);
        return;
    }
    if (timeOfDay(now) >= STOCK_CLOSING_CALL_START || now < order.effectiveTime || (lastQuoteTime != 0 && bookCrossed())) {
        orders_.pendingCancels.push_back(order);
        return;
    }
    if (lastQuoteTime != 0) {
        // The target may itself still be parked although it became effective before the cancel. It
        // is matched first, so that the cancel withdraws only what is left; pos is a throwaway
        // here because no loop is running.
        PendingIter pos = orders_.pendingOrders.begin();
        findUserOrderAndMatch(order.orderId, order.effectiveTime, now, pos);
    }
    cancelUserOrder(order, now, false);
}

// Matches one parked order out of turn and removes it. With dueBefore set, only an order effective
// strictly earlier is taken; -1 drops that test. pos is the caller's place in the list and moves
// on when its entry is the one removed, so callers must not advance it again.
void StockTickHandler::findUserOrderAndMatch(long long orderId, long long dueBefore, long long time, PendingIter& pos) {
    PendingIter e = std::find_if(orders_.pendingOrders.begin(), orders_.pendingOrders.end(),
                                 [orderId](const UserOrderInfo& o) { return o.orderId == orderId; });
    if (e == orders_.pendingOrders.end()) return;
    if (dueBefore != -1 && e->effectiveTime >= dueBefore) return;
    outputEntrustInfo(*e, time, 0, false);
    handleUserOrderAndAddRemain(currentBook, *e, time);
    // List positions stay valid across the removal of another entry.
    PendingIter next = orders_.pendingOrders.erase(e);
    if (pos == e) pos = next;
}

// Releases parked records in mutualTrigger mode, interleaving cancels and orders by effective
// time. Between the start of the closing call and the close, nothing is released.
void StockTickHandler::triggerUserOrder(long long time, bool matchDue) {
    const long long d = timeOfDay(time);
    if (d < STOCK_CLOSING_CALL_START) {
        refreshCurrentBook();
        inUserOrderInsert = true;
        auto c = orders_.pendingCancels.begin();
        PendingIter o = orders_.pendingOrders.begin();
        while (o != orders_.pendingOrders.end() && time >= o->effectiveTime) {
            // Parked cancels that became effective before the next order go first.
            bool leave = false;
            // The comparison is with the front of the list, not with o, because orders already
            // passed over stay parked. A cancel goes ahead here only if it is earlier than the
            // oldest order still listed; later ones wait for the loop at the end.
            while (!bookCrossed() && c != orders_.pendingCancels.end() && c->effectiveTime < orders_.pendingOrders.front().effectiveTime) {
                if (lastQuoteTime != 0) findUserOrderAndMatch(c->orderId, c->effectiveTime, time, o);
                cancelKeepingPosition(*c, time, o);
                c = orders_.pendingCancels.erase(c);
                // The match or the cancel may have removed the entry at o, so the outer condition
                // is tested again before o is read.
                if (o == orders_.pendingOrders.end() || time < o->effectiveTime) {
                    leave = true;
                    break;
                }
            }
            if (leave) break;
            // An order effective exactly at this time is only acknowledged and stays parked: it
            // may trade only at a strictly later time.
            if (matchDue && o->effectiveTime < time && lastQuoteTime != 0 && !bookCrossed()) {
                findUserOrderAndMatch(o->orderId, -1, time, o);
                continue;
            }
            outputEntrustInfo(*o, time, 0, false);
            ++o;
        }
        if (!bookCrossed()) {
            while (c != orders_.pendingCancels.end() && c->effectiveTime <= time) {
                if (lastQuoteTime != 0) findUserOrderAndMatch(c->orderId, c->effectiveTime, time, o);
                cancelKeepingPosition(*c, time, o);
                c = orders_.pendingCancels.erase(c);
            }
        }
    } else if (d >= STOCK_CLOSE) {
        releaseWaitingOrdersAtMutualTriggerClose(time);
    }
    outTradeDetail();
}

// ---- release of parked records at the symbol's own quotes ----

void StockTickHandler::applyDueCancels(long long time, bool checkCrossed) {
    // Stops at the first cancel that is not due. With checkCrossed the book is looked at before
    // each one, and a crossed book leaves it and those behind it waiting.
    while (!orders_.pendingCancels.empty() && orders_.pendingCancels.front().effectiveTime <= time) {
        if (checkCrossed) {
            refreshCurrentBook();
            if (bookCrossed()) return;
        }
        cancelUserOrder(orders_.pendingCancels.front(), time, TradingClock::inStockEarlyCancelWindow(time));
        orders_.pendingCancels.pop_front();
    }
}

// Releases parked orders and cancels at this symbol's own records. A crossed book ends the pass
// with everything still parked, and the next record tries again.
void StockTickHandler::matchUnhandledOrders(long long time) {
    if (extraConfig->mutualTrigger) {
        triggerUserOrder(time, true);
        return;
    }
    const long long d = timeOfDay(time);
    const bool noDelay = config->latency == LATENCY_NONE;
    // With a latency the record must be strictly later than the effective time, so an order at
    // 1000 is not due at 1000 but is at 1001.
    auto due = [&](const UserOrderInfo& o) { return noDelay || o.effectiveTime < time; };
    if (!inStockCallAuction(time)) {
        while (!orders_.pendingOrders.empty() && due(orders_.pendingOrders.front())) {
            refreshCurrentBook();
            if (bookCrossed()) return;
            // Cancels that became effective before the front order go first, which keeps the
            // sequence in which both reached the market.
            while (!orders_.pendingOrders.empty() && due(orders_.pendingOrders.front()) && !orders_.pendingCancels.empty() &&
                   orders_.pendingCancels.front().effectiveTime < orders_.pendingOrders.front().effectiveTime) {
                cancelUserOrder(orders_.pendingCancels.front(), time, TradingClock::inStockEarlyCancelWindow(time));
                orders_.pendingCancels.pop_front();
            }
            if (orders_.pendingOrders.empty()) break;
            UserOrderInfo& first = orders_.pendingOrders.front();
            if (d < STOCK_CONTINUOUS_START || timeOfDay(first.effectiveTime) >= STOCK_CONTINUOUS_START) {
                // Copied before the pop, because first refers to the list entry that the pop
                // destroys.
                UserOrderInfo o = first;
                orders_.pendingOrders.pop_front();
                handleUserOrderAndAddRemain(currentBook, o, time);
                continue;
            }
            // Continuous trading has started: the orders collected during the
            // opening call auction are matched as one batch in price priority,
            // all buys before any sell.
            std::vector<UserOrderInfo> buys, sells;
            while (!orders_.pendingOrders.empty() && timeOfDay(orders_.pendingOrders.front().effectiveTime) < STOCK_CONTINUOUS_START) {
                UserOrderInfo o = orders_.pendingOrders.front();
                orders_.pendingOrders.pop_front();
                if (isMarketOrderType(o.orderType))
                    rejectOrder(o, time, ORDER_REJECTED, "before market open, market order is not allowed. ");
                else
                    (o.isBuy ? buys : sells).push_back(o);
            }
            ExtraType::UserOrderCmp cmp;
            std::sort(buys.begin(), buys.end(), cmp);
            std::sort(sells.begin(), sells.end(), cmp);
            for (std::vector<UserOrderInfo>* batch : {&buys, &sells}) {
                for (UserOrderInfo& o : *batch) {
                    handleUserOrder(currentBook, o, time);
                    if (o.remainQty != 0) orders_.rest(o, OrderRemainInfo{o.remainQty, 0});
                }
            }
            // No crossed check is needed here, as the book was tested at the top of this round.
            applyDueCancels(time, false);
        }
    }
    applyDueCancels(time, true);
    // At the close no parked order is matched against the book any more. Limit orders go to rest
    // whatever their effective time, so that the closing trade, swept after this pass, can still
    // fill them.
    if (d >= STOCK_CLOSE) {
        while (!orders_.pendingOrders.empty()) {
            UserOrderInfo o = orders_.pendingOrders.front();
            orders_.pendingOrders.pop_front();
            if (isMarketOrderType(o.orderType)) {
                rejectOrder(o, time, ORDER_REJECTED, "after market close, market order is not allowed. ");
                continue;
            }
            std::string reason = isValidUserOrder(o);
            if (!reason.empty()) {
                outputEntrustInfo(o, time, 0, false);
                rejectOrder(o, time, ORDER_REJECTED, reason);
            }
            if (o.orderType == LIMIT_ORDER && o.remainQty != 0)
                orders_.rest(o, OrderRemainInfo{o.remainQty, 0});
        }
    }
}

// ---- results ----

ConstantSP StockTickHandler::getOpenOrders() {
    // Positions are worked out when asked for, from the book as it stands, instead of being stored
    // with the orders.
    return openOrderTable([this](const UserOrderInfo& o, const OrderRemainInfo&, OrderLastPosition& p) {
        orderBook.getPosition(o, p, lastQuote, true, true);
        return true;
    });
}

void StockTickHandler::fillMatchResultTable(const std::string& sym, const UserOrderInfo& order, long long time,
                                            double tradePrice, long long tradeQty, int status, long long /*priorQty*/,
                                            const std::string& message, bool withPosition) {
    // A row is never dated before its order took effect: with an effective time of 1050 and a
    // quote time of 1000 it shows 1050.
    StockTradeDetail& d =
        appendDetailRow(sym, order, std::max(order.effectiveTime, time), tradePrice, tradeQty, status, message);
    if (config->outputQueuePosition != 0 && withPosition &&
        (status == PARTIALLY_FILLED || status == FILLED || status == CANCELLED || status == ACKNOWLEDGED)) {
        UserOrderInfo probe;
        probe.isBuy = order.isBuy;
        probe.price = order.price;
        probe.effectiveTime = order.effectiveTime;
        OrderLastPosition p;
        // The last two arguments follow quoteApplied, because lastQuote is set before its record
        // enters the book; during that gap the position must be worked out from a book that lacks
        // it.
        orderBook.getPosition(probe, p, lastQuote, config->outputQueuePosition == 1 || quoteApplied, quoteApplied);
        d.openVolumeWithBetterPrice = p.openVolumeWithBetterPrice;
        d.openVolumeWithWorsePrice = p.openVolumeWithWorsePrice;
        d.openVolumeAtOrderPrice = p.openVolumeAtOrderPrice;
        d.priorOpenVolumeAtOrderPrice = p.priorOpenVolumeAtOrderPrice;
        d.depthWithBetterPrice = p.depthWithBetterPrice;
    }
    // Acknowledgements get 0 and rows without a fill 3. A fill gets 2 when the user order was the
    // taker and 1 when it was resting, which is why callers switch inUserOrderInsert before each
    // kind of matching.
    d.tradeRole = status == ACKNOWLEDGED ? 0
                  : (status == PARTIALLY_FILLED || status == FILLED) ? (inUserOrderInsert ? 2 : 1)
                                                                       : 3;
    d.insertTime = order.insertQuoteTime;
    const bool fill = status == PARTIALLY_FILLED || status == FILLED;
    d.startMatchTime = fill ? startMatchTime : NULL_LONG;
    d.endMatchTime = fill ? endMatchTime : NULL_LONG;
    if (extraConfig->outputSeqNum) d.seqNum = extraConfig->nextSeqNum++;
    // Restarts the measurement, so that the next fill of the same order is timed from this row and
    // not from the start of the whole match.
    startMatchTime = clockNow();
}

}  // namespace MatchingEnginePlugin
}  // namespace krv
