/*
 * Rebuilds one symbol's order book from the exchange's own orders, trades and cancellations.
 * addOrder only queues an order; quantities fall when addTrade or cancelOrder names it, and both
 * keep the best prices current. Orders and price levels sit in vectors and refer to each other by
 * index, with -1 for none, so growing a vector breaks no link. On books with the price cage, an
 * order priced too far out rests without counting for the best price until a trade moves the cage.
 * snapshot, appendSnapshot and getPosition read this state without changing the book. Orders must
 * arrive with ascending numbers, because findOrder searches by bisection.
 */
#include "Stock/StockOrderBook.h"

#include <algorithm>

#include "SimulatorPlugin.h"
#include "TradingClock.h"
#include "krv/exceptions.h"

namespace krv {
namespace MatchingEnginePlugin {

// Everything the two exchanges' books do differently.
const StockOrderBook::Rules StockOrderBook::XSHE_RULES = {
    /*limitOrdersOnly*/ false, /*priceCage*/ true, /*tradeSidesApart*/ false, /*logUnknownOrders*/ true};
// With the sides apart, a trade is applied to whichever of its two orders is known. Without that
// setting, a trade with one unknown order is dropped as a whole.
const StockOrderBook::Rules StockOrderBook::XSHG_RULES = {
    /*limitOrdersOnly*/ true, /*priceCage*/ false, /*tradeSidesApart*/ true, /*logUnknownOrders*/ false};

namespace {

constexpr int ORDER_TYPE_MARKET = 1;
constexpr int ORDER_TYPE_LIMIT = 2;
constexpr int ORDER_TYPE_OWN_BEST = 3;

// The price cage starts with continuous trading.
bool afterOpen(long long time) { return TradingClock::timeOfDay(time) >= TradingClock::STOCK_CONTINUOUS_START; }

}  // namespace

// ---- key index ----

size_t StockOrderBook::KeyIndex::slotOf(long long key) const {
    // Keeps the top bits of the product, as many as the table size needs. With 64 slots shift_ is
    // 58, which leaves 6 bits and a slot from 0 to 63.
    return static_cast<size_t>((static_cast<unsigned long long>(key) * 0x9E3779B97F4A7C15ull) >> shift_);
}

int StockOrderBook::KeyIndex::find(long long key) const {
    // Also covers a table that has no slots yet, for which the mask below would be meaningless.
    if (count_ == 0) return -1;
    const size_t mask = slots_.size() - 1;
    for (size_t i = slotOf(key);; i = (i + 1) & mask) {
        const Slot& s = slots_[i];
        // insert puts a key into the first empty slot of its probe run, so reaching an empty slot
        // proves the key absent. The table is at most half full, so the loop ends.
        if (s.pos < 0) return -1;
        if (s.key == key) return s.pos;
    }
}

// Does not look for an existing entry; the caller must know that the key is new, as levelFor does
// after its failed find.
void StockOrderBook::KeyIndex::insert(long long key, int pos) {
    // Keeps at least half of the slots empty: 32 keys fit into 64 slots, and the 33rd doubles the
    // table first.
    if ((count_ + 1) * 2 > slots_.size()) grow();
    const size_t mask = slots_.size() - 1;
    size_t i = slotOf(key);
    while (slots_[i].pos >= 0) i = (i + 1) & mask;
    slots_[i] = Slot{key, pos};
    ++count_;
}

void StockOrderBook::KeyIndex::grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    // The size must stay a power of two, because the probe wraps around with a bit mask.
    const size_t n = old.empty() ? 64 : old.size() * 2;
    slots_.assign(n, Slot{0, -1});
    // Must be set before the old entries go back in, since slotOf depends on it. For 128 slots the
    // count of trailing zeros is 7 and the shift 57.
    shift_ = 64 - __builtin_ctzll(n);
    count_ = 0;
    for (const Slot& s : old)
        if (s.pos >= 0) insert(s.key, s.pos);
}

// Empties the slots but keeps their number, so refilling the table to its former size needs no
// growth.
void StockOrderBook::KeyIndex::clear() {
    std::fill(slots_.begin(), slots_.end(), Slot{0, -1});
    count_ = 0;
}

// ---- book ----

StockOrderBook::StockOrderBook(const Rules& rules, const std::string& symbol, long long prevClose)
    : rules_(rules),
      symbol_(symbol),
      priceCageEnabled_(rules.priceCage && !symbol.empty() && symbol[0] == '3'),
      prevClose_(prevClose) {}

void StockOrderBook::clear() {
    orders_.clear();
    levels_.clear();
    orderNos_.clear();
    // The remembered positions point into the orders just dropped.
    forgetFound();
    levelIndex_.clear();
    realPrices_.clear();
    sides_.clear();
    lowest_ = highest_ = -1;
    // These values mark an empty side: any real bid is above 0 and any real ask below LLONG_MAX,
    // so the first order that counts becomes the best.
    bestBid_ = 0;
    bestAsk_ = LLONG_MAX;
    restingQty_ = 0;
    resetTradeStatistics();
}

void StockOrderBook::throwQtyOverflow(long long orderNo, long long qty) const {
    throw RuntimeException("[PLUGIN::MatchingEngineSimulator]: The quantity " + std::to_string(qty) + " of order " +
                           std::to_string(orderNo) + " would overflow the quantity total of the book of " + symbol_ +
                           ".");
}

void StockOrderBook::resetTradeStatistics() {
    buyVolume_ = sellVolume_ = 0;
    buyAmount_ = sellAmount_ = 0;
}

// Returns the order's index, which is the same in orderNos_ and orders_, or -1. Cheap guesses come
// first and the bisection last.
int StockOrderBook::findOrder(long long orderNo) const {
    const long long* nos = orderNos_.data();
    int low = 0, high = static_cast<int>(orderNos_.size()) - 1;
    // A trade usually names the order that just arrived.
    if (high >= 0 && nos[high] == orderNo) return high;
    // Exchanges number orders consecutively: the guess from the last number
    // is then exact.
    if (high >= 0 && orderNo < nos[high] && nos[high] - orderNo <= high) {
        // With numbers 101 to 105 high is 4, and order 103 lies 2 before the last, so the guess is
        // index 2. The condition above keeps the index from going negative; where numbers are
        // missing the comparison fails and the search goes on.
        const int guess = high - static_cast<int>(nos[high] - orderNo);
        if (nos[guess] == orderNo) return guess;
    }
    // The last two searched numbers are remembered, misses included. A position of -2 marks an
    // unused entry, while -1 is a remembered miss.
    for (int k = 0; k < 2; ++k)
        if (foundPos_[k] != -2 && foundNos_[k] == orderNo) return foundPos_[k];
    int found = -1;
    while (low <= high) {
        int mid = (low + high) / 2;
        if (nos[mid] == orderNo) {
            found = mid;
            break;
        }
        if (nos[mid] < orderNo)
            low = mid + 1;
        else
            high = mid - 1;
    }
    foundNos_[foundNext_] = orderNo;
    foundPos_[foundNext_] = found;
    // Alternates between the two entries, so the buy and the sell number of one trade do not push
    // each other out.
    foundNext_ ^= 1;
    return found;
}

// Tells whether a price lies more than 2% beyond its reference. The reference is the opposite best
// price, then the own best, then the last trade and finally the previous close, whichever exists
// first.
bool StockOrderBook::isTooAggressive(long long price, bool isBuy) const {
    if (!priceCageEnabled_) return false;
    // The bound is computed in 128 bits: reference +- 2% cannot overflow.
    if (isBuy) {
        const long long ref = bestAsk_ != LLONG_MAX ? bestAsk_
                              : bestBid_ != 0       ? bestBid_
                              : lastPrice_ != 0     ? lastPrice_
                                                    : prevClose_;
        // With a reference of 10000 the bound is 10200: a buy at 10200 passes and one at 10201 is
        // held back.
        return static_cast<__int128>(price) > static_cast<__int128>(ref) + ref / 50;
    }
    const long long ref = bestBid_ != 0           ? bestBid_
                          : bestAsk_ != LLONG_MAX ? bestAsk_
                          : lastPrice_ != 0       ? lastPrice_
                                                  : prevClose_;
    // The mirror case: with a reference of 10000 a sell at 9800 passes and one at 9799 does not.
    return static_cast<__int128>(price) < static_cast<__int128>(ref) - ref / 50;
}

// Returns the index of the price's level and creates the level if needed. Levels are only
// appended, so an index stays valid until clear. The append may move the vector, so callers must
// not hold a reference to a level across this call.
int StockOrderBook::levelFor(long long price) {
    int lv = levelIndex_.find(price);
    if (lv >= 0) return lv;
    lv = static_cast<int>(levels_.size());
    levels_.emplace_back();
    levels_.back().price = price;
    levelIndex_.insert(price, lv);
    // Such a level can hold orders but stays out of the price chain, so walks over the real levels
    // do not meet it.
    if (isPlaceholderPrice(price)) return lv;
    // Link the new real level between its neighbours in price order.
    auto at = std::lower_bound(realPrices_.begin(), realPrices_.end(), std::make_pair(price, -1));
    PriceLevel& l = levels_[lv];
    // For a new 10100 between 10000 and 10200, the search stops at 10200; the entry before it
    // gives the lower neighbour and the entry itself the higher one.
    l.lower = at == realPrices_.begin() ? -1 : std::prev(at)->second;
    l.higher = at == realPrices_.end() ? -1 : at->second;
    if (l.lower >= 0)
        levels_[l.lower].higher = lv;
    else
        lowest_ = lv;
    if (l.higher >= 0)
        levels_[l.higher].lower = lv;
    else
        highest_ = lv;
    // sides_ runs parallel to realPrices_, so both grow at the same rank. This insert must come
    // first, because the one into realPrices_ invalidates the iterator that the rank is computed
    // from.
    sides_.insert(sides_.begin() + (at - realPrices_.begin()), 0);
    realPrices_.insert(at, std::make_pair(price, lv));
    return lv;
}

void StockOrderBook::addOrder(long long orderNo, long long /*seq*/, long long time, long long price, long long qty,
                              int orderType, bool isBuy) {
    // Says whether the order may move the best price. It is queued at its level in either case.
    bool counts = true;
    if (rules_.limitOrdersOnly) {
        if (orderType != ORDER_TYPE_LIMIT)
            throw RuntimeException("XSHG Stock Tick Mode: the order type must be LIMIT_ORDER(2)");
    } else if (orderType == ORDER_TYPE_MARKET) {
        // A market order takes the opposite best price and an own-best order the best of its own
        // side. If that side is empty, the price is one of the empty-side marks.
        price = isBuy ? bestAsk_ : bestBid_;
    } else if (orderType == ORDER_TYPE_OWN_BEST) {
        price = isBuy ? bestBid_ : bestAsk_;
    } else if (orderType <= 0) {
        counts = false;
    } else if (orderType == ORDER_TYPE_LIMIT && priceCageEnabled_ && afterOpen(time) && isTooAggressive(price, isBuy)) {
        counts = false;  // rests, but held back by the cage
    }
    if (isPlaceholderPrice(price)) counts = false;

    // Checked before anything changes: neither the book's total nor the
    // level's may pass the largest LONG.
    long long resting;
    // The sum goes into a local variable, so the total is still untouched when the level's check
    // below throws.
    if (__builtin_add_overflow(restingQty_, qty, &resting)) throwQtyOverflow(orderNo, qty);
    const int lv = levelFor(price);
    {
        const PriceLevel& l = levels_[lv];
        long long levelQty;
        if (__builtin_add_overflow(isBuy ? l.bidQty : l.askQty, qty, &levelQty)) throwQtyOverflow(orderNo, qty);
    }
    restingQty_ = resting;
    // The order and its number are appended together, which keeps one index valid for both
    // vectors.
    const int pos = static_cast<int>(orders_.size());
    orders_.emplace_back();
    BookOrder& o = orders_.back();
    o.orderNo = orderNo;
    o.price = price;
    o.qty = qty;
    o.time = time;
    o.isBuy = isBuy;
    o.queued = true;
    o.level = lv;
    orderNos_.push_back(orderNo);
    // A search made earlier for this number would be remembered as a miss and hide the new order.
    forgetFound();

    PriceLevel& l = levels_[lv];
    int& head = isBuy ? l.bidHead : l.askHead;
    int& tail = isBuy ? l.bidTail : l.askTail;
    // New orders join at the tail, so a level's chain is in arrival order from its head.
    o.prev = tail;
    if (tail >= 0)
        orders_[tail].next = pos;
    else
        head = pos;
    tail = pos;
    // The side bits depend only on whether there is quantity, so they need an update only when the
    // side was empty before.
    const bool wasEmpty = (isBuy ? l.bidQty : l.askQty) <= 0;
    if (isBuy) {
        l.bidQty += qty;
        ++l.bidCount;
    } else {
        l.askQty += qty;
        ++l.askCount;
    }
    if (wasEmpty) noteSides(lv);

    // A held-back order is in its level by now; releaseCagedBids or releaseCagedAsks can make it
    // count later.
    if (!counts) return;
    if (isBuy) {
        if (price > bestBid_) bestBid_ = price;
    } else if (price < bestAsk_) {
        bestAsk_ = price;
    }
}

// Takes the order out of its level's chain and count but leaves its entry in orders_, so the
// indexes of later orders do not shift. Quantities are the callers' business.
void StockOrderBook::dequeue(int pos) {
    BookOrder& o = orders_[pos];
    PriceLevel& l = levels_[o.level];
    int& head = o.isBuy ? l.bidHead : l.askHead;
    int& tail = o.isBuy ? l.bidTail : l.askTail;
    if (o.prev >= 0)
        orders_[o.prev].next = o.next;
    else
        head = o.next;
    if (o.next >= 0)
        orders_[o.next].prev = o.prev;
    else
        tail = o.prev;
    o.prev = o.next = -1;
    o.queued = false;
    --(o.isBuy ? l.bidCount : l.askCount);
}

void StockOrderBook::reduceOrder(int pos, long long qty, long long seq) {
    BookOrder& o = orders_[pos];
    const long long rest = std::max(o.qty, 0LL);
    if (qty > rest)
        simulatorLogError("addTrade symbol = " + symbol_ + " seq " + std::to_string(seq) + " orderNo = " +
                          std::to_string(o.orderNo) + " qty = " + std::to_string(qty) +
                          " remainQty = " + std::to_string(rest) + " Trade exceeds the order's remaining quantity.");
    // Takes no more than the order has left: a trade of 500 against 300 is logged and takes 300.
    // The level and the book total fall by the same amount, so the three stay in step.
    const long long take = std::min(std::max(qty, 0LL), rest);
    o.qty -= take;
    restingQty_ -= take;
    PriceLevel& l = levels_[o.level];
    long long& side = o.isBuy ? l.bidQty : l.askQty;
    const bool had = side > 0;
    side -= take;
    if (had && side <= 0) noteSides(o.level);
    // The order leaves the queue once nothing is left; the flag prevents unlinking it twice.
    if (o.qty <= 0 && o.queued) dequeue(pos);
}

// Rebuilds both bits from the level's quantities, so it can be called after a change to either
// side.
void StockOrderBook::noteSides(int lv) {
    const PriceLevel& l = levels_[lv];
    if (isPlaceholderPrice(l.price)) return;
    const int rank = rankOf(l.price);
    sides_[rank] = static_cast<unsigned char>((l.bidQty > 0 ? HAS_BID : 0) | (l.askQty > 0 ? HAS_ASK : 0));
}

// The levels from `lv` down (up) are scanned in price order through the side
// bits; with none left the walk ends on the lowest (highest) real level.
int StockOrderBook::deriveBestBid(int lv) {
    // The starting level itself is tested first, so a level that still has bids stays the best.
    for (int rank = rankOf(levels_[lv].price); rank >= 0; --rank) {
        if (sides_[rank] & HAS_BID) {
            bestBid_ = realPrices_[rank].first;
            return realPrices_[rank].second;
        }
    }
    bestBid_ = 0;
    return lowest_;
}

int StockOrderBook::deriveBestAsk(int lv) {
    const int n = static_cast<int>(realPrices_.size());
    // Mirrors the bid search: ranks rise with the price, so the first level with asks is the
    // lowest one at or above the start.
    for (int rank = rankOf(levels_[lv].price); rank < n; ++rank) {
        if (sides_[rank] & HAS_ASK) {
            bestAsk_ = realPrices_[rank].first;
            return realPrices_[rank].second;
        }
    }
    bestAsk_ = LLONG_MAX;
    return highest_;
}

// Climbs from the given level while prices stay inside the cage, and each level with bids on the
// way becomes the best bid. addTrade calls this only while a best ask exists, so the reference
// does not move as the best bid rises.
void StockOrderBook::releaseCagedBids(int from) {
    for (int lv = from; lv >= 0; lv = levels_[lv].higher) {
        const PriceLevel& l = levels_[lv];
        if (isTooAggressive(l.price, true)) break;
        if (l.bidQty > 0) bestBid_ = l.price;
    }
}

// The same walk downwards for asks. Its reference is the best bid, which addTrade has made sure
// exists.
void StockOrderBook::releaseCagedAsks(int from) {
    for (int lv = from; lv >= 0; lv = levels_[lv].lower) {
        const PriceLevel& l = levels_[lv];
        if (isTooAggressive(l.price, false)) break;
        if (l.askQty > 0) bestAsk_ = l.price;
    }
}

// Reduces both orders, finds the best prices again, lets the cage release orders and then updates
// the statistics. The cage step needs the new best prices, so this order matters.
void StockOrderBook::addTrade(long long seq, long long time, long long price, long long qty, long long buyNo,
                              long long sellNo) {
    const int buyPos = findOrder(buyNo);
    const int sellPos = findOrder(sellNo);
    if (!rules_.tradeSidesApart && (buyPos < 0 || sellPos < 0)) {
        if (rules_.logUnknownOrders)
            simulatorLogError("addTrade Fail symbol = " + symbol_ + " seq " + std::to_string(seq) +
                              " buyOrderNo = " + std::to_string(buyNo) + " sellOrderNo = " + std::to_string(sellNo) +
                              " qty = " + std::to_string(qty) + " Can't find order.");
        return;
    }
    // Kept to tell, after both sides are reduced, whether a best price has really moved.
    const long long oldBid = bestBid_, oldAsk = bestAsk_;
    // Real levels of the two orders (-1 for an unknown order or a placeholder
    // price), and the levels the best-price walks ended on (-1: not walked).
    int buyLevel = -1, sellLevel = -1, bidEnd = -1, askEnd = -1;
    if (buyPos >= 0) {
        reduceOrder(buyPos, qty, seq);
        const int lv = orders_[buyPos].level;
        if (!isPlaceholderPrice(levels_[lv].price)) {
            buyLevel = lv;
            // A trade below the best bid cannot change it. One above it can raise it: with a best
            // bid of 10000, a trade that leaves 200 of an order at 10100 makes 10100 the best.
            if (levels_[lv].price >= bestBid_) bidEnd = deriveBestBid(lv);
        }
    }
    if (sellPos >= 0) {
        reduceOrder(sellPos, qty, seq);
        const int lv = orders_[sellPos].level;
        if (!isPlaceholderPrice(levels_[lv].price)) {
            sellLevel = lv;
            if (levels_[lv].price <= bestAsk_) askEnd = deriveBestAsk(lv);
        }
    }

    if (priceCageEnabled_ && afterOpen(time)) {
        // Once one best price has moved, the other side's cage reference has
        // moved with it: release what the cage held back beyond the best.
        const bool bidMoved = bidEnd >= 0 && bestBid_ != oldBid && bestBid_ != 0;
        const bool askMoved = askEnd >= 0 && bestAsk_ != oldAsk && bestAsk_ != LLONG_MAX;
        if (askMoved) {
            // Starts one level above where the bid search ended or, without a search, above the
            // buy order's level or the best bid's. If none of these exists the climb begins at the
            // lowest level.
            int from = bidEnd >= 0 ? bidEnd : buyLevel >= 0 ? buyLevel : findRealLevel(bestBid_);
            releaseCagedBids(from >= 0 ? levels_[from].higher : lowest_);
        }
        // Runs after the bids are released, so asks are tested against a best bid that may just
        // have risen.
        if (bidMoved) {
            int from = askEnd >= 0 ? askEnd : sellLevel >= 0 ? sellLevel : findRealLevel(bestAsk_);
            releaseCagedAsks(from >= 0 ? levels_[from].lower : highest_);
        }
    }

    // Volumes are held at the largest LONG rather than wrapped.
    auto addVolume = [](long long& volume, long long q) {
        if (__builtin_add_overflow(volume, q, &volume)) volume = q > 0 ? LLONG_MAX : LLONG_MIN;
    };
    // The order with the higher number arrived later and set off the trade: buy 205 against sell
    // 198 counts as buy volume.
    if (buyNo > sellNo) {
        addVolume(buyVolume_, qty);
        buyAmount_ += fromPriceX1000(price) * qty;
    } else {
        addVolume(sellVolume_, qty);
        sellAmount_ += fromPriceX1000(price) * qty;
    }
    // Also serves as the cage's reference once neither side has a best price.
    lastPrice_ = price;
    highPrice_ = std::max(highPrice_, price);
    lowPrice_ = std::min(lowPrice_, price);
}

// Removes all that the order has left; the quantity passed in appears only in the log text.
void StockOrderBook::cancelOrder(long long seq, long long /*time*/, long long qty, long long orderNo) {
    const int pos = findOrder(orderNo);
    if (pos < 0) {
        if (rules_.logUnknownOrders)
            simulatorLogError("cancelTrade Fail symbol = " + symbol_ + " seq " + std::to_string(seq) +
                              " orderNo = " + std::to_string(orderNo) + " qty = " + std::to_string(qty) +
                              " Can't find order.");
        return;
    }
    BookOrder& o = orders_[pos];
    const int lv = o.level;
    PriceLevel& l = levels_[lv];
    long long& side = o.isBuy ? l.bidQty : l.askQty;
    const bool had = side > 0;
    side -= o.qty;
    // Updates the bits only if the side changed between having quantity and having none.
    if (had != (side > 0)) noteSides(lv);
    restingQty_ -= o.qty;
    if (o.queued) dequeue(pos);
    // Cleared only after the level and the book total have given up the old quantity.
    o.qty = 0;
    if (isPlaceholderPrice(l.price)) return;
    if (o.isBuy) {
        // The best bid needs a new search only if this was its level and no bids remain there;
        // other orders at the same price keep it.
        if (l.price == bestBid_ && l.bidQty <= 0) deriveBestBid(lv);
    } else if (l.price == bestAsk_ && l.askQty <= 0) {
        deriveBestAsk(lv);
    }
}

// ---- snapshots ----

// Orders arrive in time order, so the entry of an order's time is nearly
// always the last one; an earlier time is put in its sorted place.
void StockOrderBook::collectQueue(int head, OrderBookLevel& out, long long& sum, long long maxQty) const {
    std::vector<QueueEntry>& q = out.queue;
    for (int p = head; p >= 0; p = orders_[p].next) {
        const BookOrder& o = orders_[p];
        if (q.empty() || q.back().time < o.time) {
            q.push_back(QueueEntry{o.time, o.qty});
        } else if (q.back().time == o.time) {
            // Orders of the same time share one entry: 100 and 200 at one time followed by 50 at a
            // later one give two entries, 300 and 50.
            q.back().qty += o.qty;
        } else {
            auto at = std::lower_bound(q.begin(), q.end(), o.time,
                                       [](const QueueEntry& e, long long t) { return e.time < t; });
            // The search cannot end past the last entry, because the last time is known to be
            // later than this order's.
            if (at->time == o.time)
                at->qty += o.qty;
            else
                q.insert(at, QueueEntry{o.time, o.qty});
        }
        sum += o.qty;
        // A maxQty of 0 means no limit. The order that reaches the limit is still included whole,
        // and the sum carries over from level to level.
        if (maxQty != 0 && sum >= maxQty) break;
    }
}

// Hands the queue buffers of the previous snapshot to spareQueues before the levels are dropped,
// so that the next one can reuse them.
void StockOrderBook::recycleLevels(OrderBookSnapshot& out) {
    for (std::vector<OrderBookLevel>* side : {&out.asks, &out.bids}) {
        for (OrderBookLevel& level : *side) {
            if (level.queue.capacity() == 0) continue;
            level.queue.clear();
            out.spareQueues.push_back(std::move(level.queue));
        }
        side->clear();
    }
}

// Levels outside the price cage are skipped at any time of day: before 09:30
// an order beyond the cage still counts for the best price, yet the snapshot
// leaves its level out. The collected quantity grows only with withOrders,
// so a maxQty without queues leaves the ask walk unbounded.
int StockOrderBook::snapshot(int depth, bool withOrders, OrderBookSnapshot& out, long long maxQty) const {
    recycleLevels(out);
    auto takeQueue = [&out](OrderBookLevel& level) {
        if (out.spareQueues.empty()) return;
        level.queue = std::move(out.spareQueues.back());
        out.spareQueues.pop_back();
    };

    long long sum = 0;
    int taken = 0;
    for (int lv = findRealLevel(bestAsk_); lv >= 0; lv = levels_[lv].higher) {
        if (maxQty == 0 ? taken >= depth : sum >= maxQty) break;
        const PriceLevel& l = levels_[lv];
        // A skipped level does not use up depth, so the walk goes on until enough usable levels
        // are found.
        if (l.askQty <= 0 || isTooAggressive(l.price, false)) continue;
        out.asks.emplace_back();
        OrderBookLevel& level = out.asks.back();
        level.price = l.price;
        level.qty = l.askQty;
        level.orderCount = l.askCount;
        ++taken;
        if (withOrders) {
            takeQueue(level);
            collectQueue(l.askHead, level, sum, maxQty);
        }
    }
    while (static_cast<int>(out.asks.size()) < depth) out.asks.emplace_back();

    // Each side counts from zero, so maxQty applies to the asks and the bids separately.
    sum = 0;
    taken = 0;
    for (int lv = findRealLevel(bestBid_); lv >= 0; lv = levels_[lv].lower) {
        // Unlike on the ask side, depth bounds the walk here even when maxQty is set.
        if (taken >= depth || (maxQty != 0 && sum >= maxQty)) break;
        const PriceLevel& l = levels_[lv];
        if (l.bidQty <= 0 || isTooAggressive(l.price, true)) continue;
        out.bids.emplace_back();
        OrderBookLevel& level = out.bids.back();
        level.price = l.price;
        level.qty = l.bidQty;
        level.orderCount = l.bidCount;
        ++taken;
        if (withOrders) {
            takeQueue(level);
            collectQueue(l.bidHead, level, sum, maxQty);
        }
    }
    while (static_cast<int>(out.bids.size()) < depth) out.bids.emplace_back();

    out.buyVolume = buyVolume_;
    out.sellVolume = sellVolume_;
    out.buyAmount = buyAmount_;
    out.sellAmount = sellAmount_;
    out.lastPrice = lastPrice_;
    out.highPrice = highPrice_;
    // LLONG_MAX is the start value for taking the minimum and is reported as 0.
    out.lowPrice = lowPrice_ == LLONG_MAX ? 0 : lowPrice_;
    out.bestBid = bestBid_;
    out.bestAsk = bestAsk_;
    // This is the depth asked for, not a count of filled levels: short sides were padded with
    // empty ones, and the asks may hold more when maxQty is set.
    return depth;
}

// Extends one side of a finished snapshot beyond its last level until the added levels cover qty.
// The new levels carry price, quantity and order count but no queue.
void StockOrderBook::appendSnapshot(OrderBookSnapshot& snap, long long qty, bool isBuy) const {
    std::vector<OrderBookLevel>& side = isBuy ? snap.bids : snap.asks;
    if (qty <= 0 || side.empty()) return;
    int lv = findRealLevel(side.back().price);
    if (lv < 0) return;
    long long sum = 0;
    auto next = [this, isBuy](int at) { return isBuy ? levels_[at].lower : levels_[at].higher; };
    for (lv = next(lv); lv >= 0; lv = next(lv)) {
        const PriceLevel& l = levels_[lv];
        const long long q = sideQty(l, isBuy);
        if (q > 0 && !isTooAggressive(l.price, isBuy)) {
            side.emplace_back();
            side.back().price = l.price;
            side.back().qty = q;
            side.back().orderCount = isBuy ? l.bidCount : l.askCount;
        }
        // Levels left out for the cage count as well. With qty 500 and levels of 300, 100 and 200,
        // the walk stops after the third at 600.
        sum += q;
        if (sum >= qty) break;
    }
}

// ---- queue position ----

void StockOrderBook::getPosition(const ExtraType::UserOrderInfo& order, OrderLastPosition& out,
                                 const HqTickOrderInfo& record, bool adjust, bool applied) const {
    // Sorts the quantity on the user's side into better, equal and worse than the order price,
    // then accounts for the record being processed, if that is an order.
    out = OrderLastPosition();
    const bool buy = order.isBuy;
    const bool orderRecord = record.sourceType == 0 && record.orderType != 10;
    const bool oppositeIncoming = orderRecord && adjust && record.isBuy != buy;
    const bool sameSideIncoming = orderRecord && record.isBuy == buy;
    auto isBetter = [buy, &order](long long price) { return buy ? price > order.price : price < order.price; };

    // Walk the order's own side from its best price away from the spread.
    long long rem = record.qty;
    auto away = [this, buy](int at) { return buy ? levels_[at].lower : levels_[at].higher; };
    for (int lv = findRealLevel(buy ? bestBid_ : bestAsk_); lv >= 0; lv = away(lv)) {
        const PriceLevel& l = levels_[lv];
        long long q = sideQty(l, buy);
        long long t = 0;
        // An incoming opposite order that reaches this level takes from it first.
        if (oppositeIncoming && (buy ? record.price <= l.price : record.price >= l.price)) {
            // For a user buy at 10000 and an incoming sell of 500 at 9990, a bid level of 300 at
            // 10100 is used up, and the remaining 200 come off the level at 10000.
            t = std::min(q, rem);
            rem -= t;
            q -= t;
        }
        if (l.price == order.price) {
            out.openVolumeAtOrderPrice += q;
            long long prior = 0;
            // An order with the same time as the user's order counts as ahead of it.
            for (int p = buy ? l.bidHead : l.askHead; p >= 0; p = orders_[p].next)
                if (orders_[p].time <= order.effectiveTime) prior += orders_[p].qty;
            // What the incoming order takes comes off the front of the queue, so it reduces the
            // quantity ahead, but not below 0.
            out.priorOpenVolumeAtOrderPrice += std::max(0LL, prior - t);
        } else if (isBetter(l.price)) {
            out.openVolumeWithBetterPrice += q;
            // A level that the incoming order empties adds no depth.
            if (q != 0) ++out.depthWithBetterPrice;
        } else {
            out.openVolumeWithWorsePrice += q;
        }
    }
    if (!sameSideIncoming) return;

    // What of an incoming order on the user's side would rest once it has
    // traded against the other side.
    if (record.isBuy) {
        // A buy of 1000 at 10100 against asks of 300 at 10000 and 200 at 10100 leaves 500 to rest.
        // The walk covers the real levels from the lowest price, including asks that the cage
        // holds back.
        for (int lv = lowest_; lv >= 0 && rem > 0 && levels_[lv].price <= record.price; lv = levels_[lv].higher)
            rem = std::max(0LL, rem - levels_[lv].askQty);
    } else {
        for (int lv = highest_; lv >= 0 && rem > 0 && levels_[lv].price >= record.price; lv = levels_[lv].lower)
            rem = std::max(0LL, rem - levels_[lv].bidQty);
    }

    const bool better = isBetter(record.price);
    const bool equal = record.price == order.price;
    if (better) {
        if (applied && rem == 0) {
            // The record made its own better level, which it leaves again.
            int lv = findRealLevel(record.price);
            // If the level holds exactly the record's quantity, the record alone made it, and the
            // depth counted above is taken back.
            if (lv >= 0 && sideQty(levels_[lv], buy) == record.qty) --out.depthWithBetterPrice;
        } else if (!applied && adjust && rem >= 1) {
            // The record is not in the book yet, so its remainder is counted as a further better
            // level.
            ++out.depthWithBetterPrice;
        }
    }
    // The record changes only the total that its own price belongs to.
    long long& target = better  ? out.openVolumeWithBetterPrice
                        : equal ? out.openVolumeAtOrderPrice
                                : out.openVolumeWithWorsePrice;
    setVolume(target, record.qty, rem, adjust, applied);
    // At the same price the record also affects the quantity ahead, unless it is later than the
    // user's order.
    if (equal && !(order.effectiveTime < record.timestamp))
        setVolume(out.priorOpenVolumeAtOrderPrice, record.qty, rem, adjust, applied);
}

}  // namespace MatchingEnginePlugin
}  // namespace krv
