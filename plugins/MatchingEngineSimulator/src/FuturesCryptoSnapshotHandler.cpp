/*
 * Matches futures and crypto orders against order book snapshots. A new order either trades at
 * once with the current snapshot or waits in a queue; what is left of it then rests in the buy or
 * sell book. Each quote first lets waiting orders meet the previous snapshot, then swaps the two
 * snapshots and matches the resting orders against the new one. Fills reduce the quantities stored
 * in the snapshots, so orders compete for the same volume. Rows collect in orders_.tradeDetails
 * until outTradeDetail flushes them.
 */
#include "FuturesCryptoSnapshotHandler.h"

#include "FuturesCryptoOpenOrders.h"
#include "OrderDetailRow.h"

#include "SimulatorPlugin.h"
#include "TradingClock.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "krv/vector.h"

namespace krv {
namespace MatchingEnginePlugin {

namespace {

const char* const EMPTY_SYMBOL = "The symbol for the user order must not be empty.";
const char* const PRICE_BAND = "The user order price cannot be greater than upLimitPrice or less than downLimitPrice.";

// The median of three values: the last price held between a level's price and the order's.
template <class T>
T median(T a, T b, T c) {
    // After the first swap a is not above b, and after the second c is the largest, so the larger
    // of a and b is the middle. For 105, 100, 103 the steps give 100, 105, 103, then 100, 103,
    // 105, and 103 is returned.
    if (a > b) std::swap(a, b);
    if (b > c) std::swap(b, c);
    return a > b ? a : b;
}

bool isMarket(int type) { return type == 0; }

}  // namespace

template <class P>
SnapshotMatchingHandler<P>::~SnapshotMatchingHandler() = default;

template <class P>
long long SnapshotMatchingHandler<P>::clockNow() const {
    return this->config->outputTimeInfo ? Util::getNanoEpochTime() + this->localTimeOffset : 0;
}

template <class P>
typename P::RowPrice SnapshotMatchingHandler<P>::rowPrice(Price p) const {
    if constexpr (P::FUTURES)
        return p / this->priceScale;
    else
        return p;
}

template <class P>
void SnapshotMatchingHandler<P>::row(const Order& order, long long time, Price price, Qty qty, int status,
                                     const std::string& message, bool withPosition) {
    fillMatchResultTable(this->symbol, order, time, rowPrice(price), qty, status, 0, message, withPosition);
}

template <class P>
void SnapshotMatchingHandler<P>::acknowledge(Order& order, long long time, bool withPosition) {
    if (!this->config->outputOrderAcknowledgement) return;
    // Callers pass false for an order that has not been priced yet, so a market order is
    // acknowledged with price 0 and not with whatever the user sent.
    if (!withPosition && isMarket(order.orderType)) order.price = 0;
    row(order, time, 0, 0, ACKNOWLEDGED, "", withPosition);
}

template <class P>
void SnapshotMatchingHandler<P>::reject(Order& order, long long time, int status, const std::string& reason) {
    this->clearRefused(order);
    row(order, time, 0, 0, status, reason, true);
}

template <class P>
void SnapshotMatchingHandler<P>::cancelRequest(Order& request, long long time) {
    this->cancelUserOrder(request, time);
}

template <class P>
void SnapshotMatchingHandler<P>::rest(const Order& order) {
    // Both callers run this right after handleUserOrder, so an order that must not enter the book
    // has to leave that method with remainQty 0.
    if (order.remainQty == 0) return;
    this->orders_.rest(order, typename P::Remain{order.remainQty, 0});
}

template <class P>
void SnapshotMatchingHandler<P>::setPriceBand(Price up, Price down) {
    // An upper limit of 0 stands for no limit. The stored marker is tested again when a market buy
    // gets its price.
    if (up == 0)
        up = P::NO_UPPER_LIMIT;
    else if (up < down)
        throw RuntimeException("upLimitPrice must be not less than downLimitPrice");
    this->orders_.upLimitPrice = up;
    this->orders_.downLimitPrice = down;
}

// ---- user orders ----

template <class P>
void SnapshotMatchingHandler<P>::insertUserOrder(Order& order) {
    insertUserOrderInternal(order);
    this->outTradeDetail();
}

// Decides whether an order is refused, trades now or waits. Checks that need no quote come first;
// the rest is left to handleUserOrder, which also runs for waiting orders.
template <class P>
void SnapshotMatchingHandler<P>::insertUserOrderInternal(Order& o) {
    this->startMatchTime = clockNow();
    const long long lastQuoteTime = this->lastQuoteTime;
    const int latency = this->config->latency;
    o.lastQuoteTime = lastQuoteTime;
    // The active time is the order time plus the latency. Waiting, cancelling and row times all
    // use it.
    o.activeTime =
        latency == LATENCY_NONE ? o.timestamp : TradingClock::delayedTime(o.timestamp, static_cast<unsigned>(latency));
    // Marks fills from here on as those of an incoming order, which gives their rows trade role 2.
    activeFlag_ = true;
    const bool cancel = o.orderType == CANCEL_ORDER;
    if (this->symbol.empty()) {
        if (!cancel) acknowledge(o, lastQuoteTime, false);
        reject(o, lastQuoteTime, cancel ? CANCEL_REJECTED : ORDER_REJECTED, EMPTY_SYMBOL);
        return;
    }
    // Refused at entry, before it could wait or rest with a type no step knows.
    if (!cancel && o.orderType != 0 && o.orderType != LIMIT_ORDER) {
        acknowledge(o, lastQuoteTime, false);
        reject(o, lastQuoteTime, ORDER_REJECTED, "order type must be 0, 5 or 6.");
        return;
    }
    if (!cancel) {
        if (const char* refusal = futuresCryptoIntakeRefusal(o)) {
            acknowledge(o, lastQuoteTime, false);
            reject(o, lastQuoteTime, ORDER_REJECTED, refusal);
            return;
        }
    }
    if (cancel) {
        // Without latency a cancel runs at once, even before the first quote. With latency it
        // waits until a quote has reached its active time.
        if (latency == LATENCY_NONE || (lastQuoteTime != 0 && lastQuoteTime >= o.activeTime))
            cancelRequest(o, std::max(lastQuoteTime, o.activeTime));
        else
            this->orders_.pendingCancels.push_back(o);
        return;
    }
    // In this mode a market order does not wait for a first quote; it is refused instead.
    if (isMarket(o.orderType) && lastQuoteTime == 0 && this->zeroLatency) {
        acknowledge(o, o.activeTime, false);
        reject(o, o.activeTime, ORDER_REJECTED, "No quotes are available for this market order. ");
        return;
    }
    // An order due at 1000 with the last quote at 1000 trades now under zeroLatency but waits
    // otherwise, because then the quote has to be strictly later. Without a quote nothing can
    // trade yet.
    bool now;
    if (lastQuoteTime == 0)
        now = false;
    else if (latency == LATENCY_NONE)
        now = true;
    else if (this->zeroLatency)
        now = lastQuoteTime >= o.activeTime;
    else
        now = lastQuoteTime > o.activeTime;
    if (!now) {
        this->orders_.pendingOrders.push_back(o);
        return;
    }
    handleUserOrder(*snapshot_, o, lastQuoteTime, lastQuoteTime);
    rest(o);
}

// Checks an order that is due, gives a market order its price, then matches it. Each refusal
// writes the acknowledgement first, so the rows keep the order acknowledged, then rejected.
template <class P>
void SnapshotMatchingHandler<P>::handleUserOrder(Snapshot& quote, Order& o, long long t, long long sessionTime) {
    const bool market = isMarket(o.orderType);
    const char* reason = nullptr;
    if (o.orderQty <= 0)
        reason = "The order qty does not match the requirements.";
    else if (!market && (o.price > this->orders_.upLimitPrice || o.price < this->orders_.downLimitPrice))
        reason = PRICE_BAND;
    if (reason != nullptr) {
        acknowledge(o, t, false);
        reject(o, t, ORDER_REJECTED, reason);
        return;
    }
    // Until the day session has cleared older orders, an order active no later than the night
    // auction time is turned away.
    if constexpr (P::FUTURES) {
        if (P::RULES.sessionRules && this->exchangeKind == 1 && !this->dayOpenCancelDone &&
            o.activeTime <= TradingClock::commodityNightAuctionOf(sessionTime)) {
            acknowledge(o, t, false);
            reject(o, t, ORDER_REJECTED, "User orders must be placed during trading hours.");
            return;
        }
    }
    // The quote carries its own daily limits besides the configured band; 0 means that the quote
    // sets no limit on that side.
    if (!market && ((quote.upLimitPrice != 0 && o.price > quote.upLimitPrice) ||
                    (quote.downLimitPrice != 0 && o.price < quote.downLimitPrice))) {
        acknowledge(o, t, false);
        reject(o, t, ORDER_REJECTED, PRICE_BAND);
        return;
    }
    this->startMatchTime = clockNow();
    // The timestamp is 0 while no snapshot has been stored, and reset puts it back to 0, so stale
    // levels are not traded.
    if (quote.timestamp == 0) {
        acknowledge(o, t, false);
        reject(o, t, ORDER_REJECTED,
               "There are no available quotes earlier than the user order time when dataType is 0 or 1.");
        return;
    }
    if (!market && o.orderType != LIMIT_ORDER)
        throw RuntimeException("appendMsg:: UserOrder wrong order Type " + std::to_string(o.orderType));
    // A market order becomes a limit order at the outer limit: the configured band first, then the
    // quote's own limit. With neither, a buy may use ten times the last price, so a last price of
    // 100 gives 1000. A sell falls back to 0, which accepts every priced bid.
    if (market) {
        Price p;
        if (o.isBuy) {
            if (this->orders_.upLimitPrice != P::NO_UPPER_LIMIT)
                p = this->orders_.upLimitPrice;
            else if (quote.upLimitPrice != 0 || !P::RULES.marketBuyAtTenTimesLast)
                p = quote.upLimitPrice;
            else
                p = quote.lastPrice * 10;
        } else {
            p = this->orders_.downLimitPrice != 0 ? this->orders_.downLimitPrice : quote.downLimitPrice;
        }
        // Both fields are set because matching compares price while the output row shows
        // orderPrice.
        o.price = o.orderPrice = p;
    }
    bool matched = false;
    if (o.timeInForce == 1) {
        // Fill or kill: a trial on scratch copies decides whether the order trades in full.
        acknowledge(o, t, true);
        // The trial reduces quantities, so it needs its own quote and order. Run on the real ones,
        // a failed trial would use up volume without a trade.
        P::copy(trialQuote_, quote);
        Order trial = o;
        matchLimitOrderByCurrentBook(trialQuote_, t, trial, matched, false);
        if (trial.remainQty == 0) {
            matchLimitOrderByCurrentBook(quote, t, o, matched, true);
        } else {
            // An order for 100 against 80 reachable lots trades nothing: the full 100 is
            // cancelled, and the zero keeps it out of the book.
            row(o, t, 0, o.remainQty, CANCELLED);
            o.remainQty = 0;
        }
        return;
    }
    acknowledge(o, t, true);
    matchLimitOrderByCurrentBook(quote, t, o, matched, true);
    // A time in force other than 0 or 1 keeps the fills made so far and cancels the remainder; 0
    // leaves the remainder for the caller to rest.
    if (o.timeInForce != 0 && o.remainQty != 0) {
        row(o, t, 0, o.remainQty, CANCELLED);
        o.remainQty = 0;
    }
}

// Walks the opposite side from its best level while the order's price reaches it, and takes volume
// from the quote itself. With writeRows false the quantities still change but no row is written.
template <class P>
void SnapshotMatchingHandler<P>::matchLimitOrderByCurrentBook(Snapshot& quote, long long t, Order& o, bool& matched,
                                                              bool writeRows) {
    typename P::Side side = o.isBuy ? P::offers(quote) : P::bids(quote);
    if (side.depth <= 0 || o.remainQty == 0 || side.price[0] == 0) return;
    auto reaches = [&](Price level) { return o.isBuy ? o.price >= level : o.price <= level; };
    if (!reaches(side.price[0])) return;
    for (int i = 0;; ++i) {
        Qty& levelQty = side.qty[i];
        const Qty fill = std::min(o.remainQty, levelQty);
        if (fill > 0) {
            matched = true;
            if (writeRows) {
                // The trade price is the last price held between level and limit. For a buy at 105
                // with an offer at 101, a last price of 103 trades at 103, one of 99 at 101 and
                // one of 110 at 105.
                const Price price = median(o.price, quote.lastPrice, side.price[i]);
                this->endMatchTime = clockNow();
                // The status compares with the quantity still open before this fill, so the
                // subtraction has to stay below.
                row(o, t, price, fill, fill == o.remainQty ? FILLED : PARTIALLY_FILLED);
            }
            o.remainQty -= fill;
            levelQty -= fill;
        }
        if (i + 1 >= side.depth || o.remainQty == 0) break;
        // Depth, an exhausted order, an unpriced level or a price out of reach ends the walk. A
        // level with quantity 0 is passed over and the walk goes on.
        const Price next = side.price[i + 1];
        if (next == 0 || !reaches(next)) break;
    }
}

// ---- quotes ----

template <class P>
bool SnapshotMatchingHandler<P>::inAuction(long long t) const {
    if constexpr (P::FUTURES) {
        // Where no session rules apply, and for crypto, there is no auction and waiting orders are
        // never held back for one.
        if (!P::RULES.sessionRules) return false;
        if (this->exchangeKind == 1) return TradingClock::inCommodityAuction(t);
        if (this->exchangeKind == 2) return TradingClock::inEquityFuturesAuction(t);
    }
    return false;
}

// The order of steps matters: day-open cancels, waiting orders on the old snapshot, swap, resting
// orders on the new one. Swapping earlier would let waiting orders trade with a quote that came
// after they were due.
template <class P>
void SnapshotMatchingHandler<P>::insertQuote(const Snapshot& q) {
    if constexpr (P::FUTURES) {
        if (P::RULES.sessionRules && this->exchangeKind == 1 && !this->dayOpenCancelDone &&
            TradingClock::inCommodityDaySession(q.timestamp)) {
            this->dayOpenCancelDone = true;
            this->cancelAllOrders(q.timestamp, false);
        }
    }
    activeFlag_ = true;
    // Queue positions use a separate copy, since matching takes volume out of the working
    // snapshot.
    if (this->config->outputQueuePosition != 0) P::copy(queueSnapshot_, q);
    this->startMatchTime = clockNow();
    const bool first = this->lastQuoteTime == 0;
    if (!first) {
        // Waiting orders meet the previous snapshot.
        matchUnhandledOrders(q.timestamp);
    }
    this->outTradeDetail();
    // Rows still to come belong to resting orders and get trade role 1. The flush above has
    // already sent off the rows of the waiting orders.
    activeFlag_ = false;
    // Swapping avoids one copy: the old snapshot, with its volume already reduced, becomes the
    // previous one and its buffer takes the new quote.
    std::swap(snapshot_, prevSnapshot_);
    P::copy(*snapshot_, q);
    this->lastQuoteTime = q.timestamp;
    // On the first quote both books are empty, because orders wait as long as lastQuoteTime is 0;
    // the waiting ones are then handled below.
    matchWithDurationData(true, *snapshot_, q.timestamp);
    matchWithDurationData(false, *snapshot_, q.timestamp);
    if (first) {
        // Before the first snapshot every order waits: it meets this one.
        activeFlag_ = true;
        matchUnhandledOrders(q.timestamp);
    }
    this->outTradeDetail();
}

// Replays due orders and cancels in time order. With a quote at 1000, orders due at 900 and 950
// and a cancel due at 920, the cancel runs between the two orders.
template <class P>
void SnapshotMatchingHandler<P>::matchUnhandledOrders(long long t) {
    auto& pending = this->orders_.pendingOrders;
    auto& cancels = this->orders_.pendingCancels;
    // During an auction waiting orders stay queued, while due cancels are still carried out by the
    // last loop.
    if (!inAuction(t)) {
        const bool noLatency = this->config->latency == LATENCY_NONE;
        while (!pending.empty()) {
            const long long due = pending.front().activeTime;
            if (due < t) {
                // The comparison is strict, so an order due at the same time as a cancel goes
                // first and the cancel can still find it.
                while (!cancels.empty() && cancels.front().activeTime < due) {
                    Order request = cancels.front();
                    cancels.pop_front();
                    cancelRequest(request, t);
                }
            } else if (!noLatency) {
                // The queue is read from the front, so the first order not yet due ends the loop.
                // Without latency due times do not hold orders back.
                break;
            }
            // The order is copied before it is removed, as a reference to the front would dangle.
            Order o = pending.front();
            pending.pop_front();
            handleUserOrder(*snapshot_, o, t, t);
            rest(o);
        }
    }
    // Covers cancels after the last handled order, including those due exactly at the quote time.
    while (!cancels.empty() && cancels.front().activeTime <= t) {
        Order request = cancels.front();
        cancels.pop_front();
        cancelRequest(request, t);
    }
}

// Fills one resting order from a volume budget shared with the orders after it. True means the
// iterator already points to the next order or the end, so the caller must not advance it; false
// means the order is still open.
template <class P>
bool SnapshotMatchingHandler<P>::matchWithQty(bool levelBudget, Qty& budget, Price price,
                                              typename OrderMap::iterator& it, OrderMap& orders, bool& matched,
                                              long long t) {
    if (it == orders.end()) return true;
    const Config& c = *this->config;
    // The share of the budget that one order may take comes from one of two ratios, depending on
    // whether the budget is a level's volume or the side's total.
    Qty cap;
    if constexpr (P::FUTURES)
        cap = P::cap(budget, levelBudget ? c.matchingRatio : c.orderBookMatchingRatio, 0);
    else
        cap = P::cap(budget, 0, levelBudget ? this->ratioPercent : this->orderBookRatioPercent);
    Qty& open = it->second.remainQty;
    const Qty fill = std::min(cap, open);
    if (fill <= 0) return false;
    matched = true;
    open -= fill;
    budget -= fill;
    this->endMatchTime = clockNow();
    row(it->first, t, price, fill, open == 0 ? FILLED : PARTIALLY_FILLED);
    // With a cap of 30 and 50 open, 30 trade, the budget drops by 30 and the order stays with 20
    // as partially filled.
    if (open != 0) return false;
    // Erasing returns the following element; the old iterator is invalid afterwards.
    it = orders.erase(it);
    return true;
}

// Tries several ways to fill each resting order of one side: last price, the bar's range, the
// opposite book, a new extreme and the previous best level. A full fill moves on to the next order
// at once; a partial one goes on to the next step.
template <class P>
void SnapshotMatchingHandler<P>::matchWithDurationData(bool buySide, Snapshot& s, long long t) {
    OrderMap& orders = buySide ? this->orders_.buyOrders : this->orders_.sellOrders;
    // Resting buys draw on the total offer volume and resting sells on the total bid volume, and
    // the reductions stay in the snapshot.
    Qty& budget = buySide ? s.totalOfferQty : s.totalBidQty;
    const int mode = this->config->matchingMode;
    const bool byMode = P::RULES.modeSelectsRestingSteps;
    // The range step and the new extreme step exclude each other. Where the traits ignore the
    // mode, the new extreme step applies.
    const bool rangeFill = byMode && mode == 3;
    const bool newExtreme = !byMode || mode == 1;
    typename P::Side prevSide = buySide ? P::bids(*prevSnapshot_) : P::offers(*prevSnapshot_);
    typename P::Side curSide = buySide ? P::bids(s) : P::offers(s);
    // An empty side (or one whose first level has no price) has best price 0.
    const Price prevBest = prevSide.depth > 0 ? prevSide.price[0] : 0;
    const bool prevHasLevel = prevBest != 0;
    const Price curBest = curSide.depth > 0 ? curSide.price[0] : 0;
    // A null low or high (no trade yet) never makes a new extreme.
    const Price extreme = buySide ? s.lowPrice : s.highPrice;
    const Price prevExtreme = buySide ? prevSnapshot_->lowPrice : prevSnapshot_->highPrice;
    const bool extremeKnown = extreme != P::NULL_PRICE;
    // Both snapshots need a known extreme, otherwise there is nothing to compare: a low of 98
    // after 99 is new for buys, a low of 99 after 99 is not.
    const bool newExtremeMade = extremeKnown && prevExtreme != P::NULL_PRICE &&
                                (buySide ? extreme < prevExtreme : extreme > prevExtreme);
    for (auto it = orders.begin(); it != orders.end();) {
        bool matched = false;
        const Price price = it->first.price;
        auto atOrBetter = [&](Price p) { return buySide ? price >= p : price <= p; };
        // This step trades at the last price, whereas the range and extreme steps below trade at
        // the order's own price.
        if (atOrBetter(s.lastPrice) && matchWithQty(false, budget, s.lastPrice, it, orders, matched, t)) continue;
        if (rangeFill && extremeKnown && atOrBetter(extreme) && matchWithQty(false, budget, price, it, orders, matched, t))
            continue;
        {
            // The order is the map's key and cannot be changed in place, so a copy is matched and
            // its open quantity written back.
            Order copy = it->first;
            copy.remainQty = it->second.remainQty;
            matchLimitOrderByCurrentBook(s, t, copy, matched, true);
            it->second.remainQty = copy.remainQty;
            if (copy.remainQty == 0) {
                it = orders.erase(it);
                continue;
            }
        }
        if (newExtreme && newExtremeMade && atOrBetter(extreme) &&
            matchWithQty(false, budget, price, it, orders, matched, t))
            continue;
        // The previous best level of the order's own side traded through.
        const bool tradedThrough = buySide ? (prevBest <= price && prevBest > curBest)
                                           : (prevBest >= price && prevBest < curBest);
        // For a buy at 100, a best bid that falls from 100 to 99 means the level was used up, so
        // the order may share in that level's former volume.
        if (prevHasLevel && tradedThrough && matchWithQty(true, prevSide.qty[0], price, it, orders, matched, t))
            continue;
        // The first order that no step could fill ends the pass, and those behind it are not tried
        // with this snapshot.
        if (!matched) break;
        ++it;
    }
}

// ---- queue positions and open orders ----

template <class P>
void SnapshotMatchingHandler<P>::getOrderPosition(typename P::Position& position,
                                                  const typename P::Trace& trace) const {
    // Starting from a fresh value matters because the loop adds up volumes and the caller may
    // reuse the object.
    position = typename P::Position();
    // The side accessors take a mutable snapshot; the loop below reads it and changes nothing.
    Snapshot& q = const_cast<Snapshot&>(queueSnapshot_);
    typename P::Side side = trace.isBuy ? P::bids(q) : P::offers(q);
    for (int i = 0; i < side.depth; ++i) {
        const Price p = side.price[i];
        if (p == 0) continue;
        // For a buy at 100 with bids 101 for 5, 100 for 7 and 99 for 4, the better volume is 5 at
        // depth 1, the volume at the price is 7 and the worse volume is 4.
        if (p == trace.price) {
            position.openVolumeAtOrderPrice += side.qty[i];
        } else if (trace.isBuy ? p > trace.price : p < trace.price) {
            position.openVolumeWithBetterPrice += side.qty[i];
            ++position.depthWithBetterPrice;
        } else {
            position.openVolumeWithWorsePrice += side.qty[i];
        }
    }
    position.priorOpenVolumeAtOrderPrice = 0;
}

template <class P>
ConstantSP SnapshotMatchingHandler<P>::getOpenOrders() {
    double priceScale = 1;
    if constexpr (P::FUTURES) priceScale = this->priceScale;
    const bool withPosition = this->config->outputQueuePosition != 0;
    return futuresCryptoOpenOrders<P>(
        this->openOrderColumnNames, this->openOrderColumnTypes, this->orders_, this->symbol, priceScale,
        this->decimalScale_, withPosition, this->lastQuoteTime, P::RULES.nullUpdateTimeBeforeQuote,
        [this](const Order& o, typename P::Position& p) {
            // An open order is placed in the queue snapshot by side and price, the same way as for
            // the detail rows.
            typename P::Trace trace;
            trace.isBuy = o.isBuy;
            trace.price = o.price;
            trace.dueTime = o.activeTime;
            getOrderPosition(p, trace);
        });
}

// ---- reset ----

template <class P>
void SnapshotMatchingHandler<P>::reset(bool cancelOpen) {
    auto& orders = this->orders_;
    // The time is saved first, since the rows below need it and the field is set to 0 later.
    const long long t = this->lastQuoteTime;
    // A waiting cancel request is answered, not dropped.
    auto cancels = std::move(orders.pendingCancels);
    // A moved-from queue has no guaranteed content, so it is emptied explicitly. The requests run
    // before the orders are cleared, so they can still find their targets.
    orders.pendingCancels.clear();
    for (Order& request : cancels) cancelRequest(request, t);
    if (cancelOpen) {
        // Waiting orders have not been acknowledged yet, so that row comes before the cancel;
        // resting orders already passed that step.
        for (Order& o : orders.pendingOrders) {
            acknowledge(o, t, false);
            row(o, t, 0, o.remainQty, CANCELLED);
        }
        for (OrderMap* side : {&orders.buyOrders, &orders.sellOrders})
            for (auto& kv : *side) row(kv.first, t, 0, kv.second.remainQty, CANCELLED);
    }
    this->outTradeDetail();
    orders.clearOrders();
    this->startMatchTime = this->endMatchTime = 0;
    // Zero makes the next quote count as the first one, and new orders wait for it.
    this->lastQuoteTime = 0;
    this->latestRowTime = 0;
    snapshot_->timestamp = 0;
    orders.resetPriceBand();
    if constexpr (P::FUTURES) this->dayOpenCancelDone = false;
}

// ---- rows ----

template <class P>
void SnapshotMatchingHandler<P>::fillMatchResultTable(const std::string& sym, const Order& order, long long time,
                                                      RowPrice tradePrice, Qty tradeQty, int status,
                                                      Qty /*priorQty*/, const std::string& message,
                                                      bool withPosition) {
    // A row is not dated before its order became active: an order active at 1000 handled on a
    // quote of 900 gets 1000.
    const long long tradeTime = std::max(time, order.activeTime);
    this->noteRowTime(tradeTime);
    typename P::Detail& d = appendOrderDetail(this->orders_.tradeDetails, sym, order, order.direction,
                                              order.timestamp, tradeTime,
                                              rowPrice(order.orderPrice), tradePrice, tradeQty, status, message);
    if (this->config->outputQueuePosition != 0) {
        const bool positioned = status == PARTIALLY_FILLED || status == FILLED || status == CANCELLED ||
                                status == ACKNOWLEDGED;
        // Traits that ignore withPosition fill these columns for each row. Otherwise a rejection,
        // or an acknowledgement made before pricing, leaves them unset.
        if (!P::RULES.positionHonoursWithPosition || (withPosition && positioned)) {
            typename P::Position p;
            typename P::Trace trace;
            trace.isBuy = order.isBuy;
            trace.price = order.price;
            getOrderPosition(p, trace);
            d.openVolumeWithBetterPrice = p.openVolumeWithBetterPrice;
            d.openVolumeWithWorsePrice = p.openVolumeWithWorsePrice;
            d.openVolumeAtOrderPrice = p.openVolumeAtOrderPrice;
            d.depthWithBetterPrice = p.depthWithBetterPrice;
        }
    }
    if (status == ACKNOWLEDGED)
        d.tradeRole = 0;
    else if (status == PARTIALLY_FILLED || status == FILLED)
        d.tradeRole = activeFlag_ ? 2 : 1;
    else
        d.tradeRole = 3;
    if (this->extraConfig->outputSeqNum) d.seqNum = this->extraConfig->nextSeqNum++;
    d.insertTime = order.lastQuoteTime;
    // Match times are given for fills; other rows get null so that they are not read as a
    // duration.
    const bool fill = status == PARTIALLY_FILLED || status == FILLED;
    d.startMatchTime = fill ? this->startMatchTime : NULL_LONG;
    d.endMatchTime = fill ? this->endMatchTime : NULL_LONG;
    // The composite row is built from the finished detail, so it has to stay after the fields
    // above are set.
    if constexpr (P::RULES.compositeRows)
        if (this->config->outputOrderDetailsAndSnapshot && !this->orderDetailsAndSnapshotOutput.isNull())
            this->fillCompositeTable(1, this->compositeDetailTable(d));
    // Starts the clock for the next row, so several fills of one order each show their own span.
    this->startMatchTime = clockNow();
}

template class SnapshotMatchingHandler<FuturesSnapshotNumbers>;
template class SnapshotMatchingHandler<CryptoSnapshotNumbers>;

}  // namespace MatchingEnginePlugin
}  // namespace krv
