// Stock order submission: the cash and position checks before the account
// freezes what an order may use, the hand-over to the simulator, immediate
// fills in matching mode 3, rejections and the closing child of an
// algorithm order.
#include <cstdio>

#include "Stock/StockEngine.h"
#include "krv/exceptions.h"
#include "krv/util.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// The format must take exactly one double. "%f" prints six decimals, so 1234.5 becomes
// "1234.500000"; snprintf cuts a longer text at 63 characters and still terminates it.
std::string printed(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof(text), format, value);
    return text;
}

std::string insufficientCash(double available) {
    return "Insufficient available cash. (Available cash: " + printed("%f", available) + ")";
}

// A 64-bit number takes at most 20 characters, so both quantities and the fixed text fit in the
// 160.
std::string insufficientPosition(long long qty, long long closable) {
    char text[160];
    std::snprintf(text, sizeof(text), "Insufficient position to close. (Order quantity: %lld, closable position: %lld)",
                  qty, closable);
    return text;
}

std::string noPosition(const std::string& symbol) {
    return "Symbol " + symbol + " does not have any position information.";
}

// The direction appears as its numeric code, cast because %d expects an int.
std::string algoRefused(Direction direction) {
    char text[96];
    std::snprintf(text, sizeof(text), "Algorithm orders are not supported for direction %d.", static_cast<int>(direction));
    return text;
}

}  // namespace

// Records the rejection with its reason first and then tells the strategy through onOrder. It
// gives back no cash or shares, so callers use it before they reserve anything. It does not stop a
// batch: the caller goes on to the next order. The two sequence numbers are locals that nobody
// reads afterwards.
void StockBacktestEngine::rejectUserOrder(Heap* heap, GeneralOrderInfo& order, const std::string& reason) {
    long long seqNum = 0;
    long long tradeSeqNum = 0;
    fillPriceTradeOrRejectTradeDetail(order, true, seqNum, tradeSeqNum, 0, reason, BondBilateralOrder());
    callOnOrder(heap, order);
}

// Checks a closing order for the simulator route and reserves the shares it may use. False means
// it was rejected and the strategy told; true means only that it was handed over, not that it was
// filled.
bool StockBacktestEngine::submitCloseOrder(Heap* heap, GeneralOrderInfo& order, Direction direction,
                                           bool isAlgorithmOrder) {
    if (isAlgorithmOrder) {
        rejectUserOrder(heap, order, algoRefused(direction));
        return false;
    }
    const size_t held = account_.indexOf(order.symbol);
    if (held == StockAccount::NO_INDEX) {
        rejectUserOrder(heap, order, noPosition(order.symbol));
        return false;
    }
    const bool isLong = direction == Direction::CLOSE_LONG;
    const long long closable = account_.closableQty(held, isLong);
    // Equality passes: with 300 closable, an order for 300 goes through and one for 400 is
    // rejected as a whole, not cut down to 300.
    if (closable < order.qty) {
        rejectUserOrder(heap, order, insufficientPosition(order.qty, closable));
        return false;
    }
    // The shares are reserved before the hand-over, and the lambda is the matching release for the
    // same position and side. It captures locals by reference, so it may run only during the
    // insertReservedOrder call and must not be stored.
    account_.reserveClose(order, held, isLong);
    insertReservedOrder(heap, order, toCode(direction), false, [&] { account_.releaseClose(order, held, isLong); });
    return true;
}

ConstantSP StockBacktestEngine::submitUserOrder(Heap* heap, const std::string& label, const ConstantSP& message,
                                                int algoOrderType, const std::string&) {
    const bool isAlgo = checkAlgoOrder(algoOrderType);
    // Extraction draws the order ids, so the counter before and after it gives the range: 10
    // before and 13 after means three ids starting at 10.
    const long long first = orders().nextOrderId();
    // The vector is on loan, and submitted must stay alive as long as the reference to it is used.
    // The local name hides the orders() method, hence the this-> below.
    auto submitted = lendSubmittedOrders();
    std::vector<GeneralOrderInfo>& orders = *submitted;
    extractUserOrderInfo(message, label, algoOrderType, orders);
    // Taken before the orders are placed, because placing runs strategy callbacks, and orders sent
    // from those could move the counter further.
    ConstantSP ids = submittedOrderIds(first, this->orders().nextOrderId() - first);
    placeUserOrders(heap, orders, isAlgo);
    return ids;
}

// As submitUserOrder of the tuple with algorithm type 0, which checkAlgoOrder
// passes without a check.
bool StockBacktestEngine::submitBasicOrder(Heap* heap, const std::string& label, const BasicOrderRow& row,
                                           ConstantSP* ids) {
    const long long first = orders().nextOrderId();
    auto submitted = lendSubmittedOrders();
    std::vector<GeneralOrderInfo>& orders = *submitted;
    // On false nothing is placed and *ids is left untouched. A caller that does not want the ids
    // passes null, which saves building them.
    if (!extractBasicOrder(row, label, 0, orders)) return false;
    if (ids != nullptr) *ids = submittedOrderIds(first, this->orders().nextOrderId() - first);
    placeUserOrders(heap, orders, false);
    return true;
}

// Common end of both submit methods. It lifts early order times and then takes one of two routes:
// immediate fills in matching mode 3, or reservation and hand-over to the simulator. A rejected
// order is skipped and the rest of the batch continues.
void StockBacktestEngine::placeUserOrders(Heap* heap, std::vector<GeneralOrderInfo>& orders, bool isAlgo) {
    // An order sent on a frequency period's snapshots is sent when that book
    // was there to see, at the period's end at the earliest: an earlier time
    // would let it claim a place in the queue, or a fill, before records the
    // strategy has already seen.
    if (snapshotBookTime != 0) {
        // With snapshotBookTime at 1000, an order of 900 gets 1000 in both time fields, while one
        // of 1000 or later keeps its own.
        for (GeneralOrderInfo& order : orders) {
            if (order.time >= snapshotBookTime) continue;
            order.time = snapshotBookTime;
            order.updateTime = snapshotBookTime;
        }
    }
    // This route books its fills itself and returns before deliverFills at the end.
    if (isMatchingModeThree()) {
        submitTradeOrder(heap, orders, isAlgo);
        return;
    }
    for (GeneralOrderInfo& order : orders) {
        const Direction direction = order.direction;
        if (direction == Direction::CLOSE_LONG || direction == Direction::CLOSE_SHORT) {
            submitCloseOrder(heap, order, direction, isAlgo);
            continue;
        }
        // An order that is not a limit order has no price of its own to rely on, so the last price
        // stands in for estimating its cost.
        const double price = order.orderType == OrderTypeCode::LIMIT ? order.price : getPriceHelper(order.symbol, lastPrices());
        const double amount = static_cast<double>(order.qty) * price;
        // For example, 1000 shares at 10.0 make 10000, and a fee of 5 gives a cost of 10005.
        // Exactly 10005 of available cash is enough, as only a higher cost is rejected. The cash
        // is read anew for each order, after earlier orders of the batch have made their
        // reservations.
        const double cost = amount + account_.fees().of(amount, Direction::OPEN_LONG);
        const double available = account_.availableCash();
        if (cost > available) {
            rejectUserOrder(heap, order, insufficientCash(available));
            continue;
        }
        std::string reason;
        // Comes after the cash check, so an order failing both is reported for cash. In
        // submitTradeOrder the two stand the other way round.
        if (isAlgo && checkInvalidAlgoSubmit(isAlgo, order, reason)) {
            rejectUserOrder(heap, order, "Invalid algorithm order: " + reason + ".");
            continue;
        }
        // Same pattern as for closing orders: reserve first, then hand over together with the
        // release, which again refers to the order by reference and must not outlive the call.
        account_.reserveCash(order, cost);
        insertReservedOrder(heap, order, toCode(direction), isAlgo, [&] { account_.releaseCash(order); });
    }
    // Runs once, after the whole batch has been handed over, closing orders included.
    this->orders().deliverFills(heap);
}

// An immediate fill reads its symbol's limit price: looking it up by symbol
// was about a sixth of the order's time in the JIT run of
// bench/backtest/bench_jit_backtest.py; the position's kept slot reads it
// without hashing.
bool StockBacktestEngine::rejectsAtLimitPrice(size_t index, const std::string& symbol, Direction direction, double price,
                                              std::string& reason) {
    // A symbol without a position has no index to keep a slot under, so it takes the general check
    // by symbol, as does tick data.
    if (index == PositionMap<StockPosition>::NO_INDEX || config().dataType == DATA_TICK)
        return checkRejectLimitPrice(symbol, direction, price, reason);
    // Opening long and closing short both buy and are held against the upper limit; the other two
    // sell and are held against the lower one.
    const bool buy = direction == Direction::OPEN_LONG || direction == Direction::CLOSE_SHORT;
    PriceBook& book = buy ? upLimitPrices() : downLimitPrices();
    // Slots are kept per position index and separately for the two books, because a slot of one
    // book means nothing in the other.
    const PriceBook::Slot slot =
        keptSlot(buy ? positionUpLimitSlots : positionDownLimitSlots, index, account_.positionCount(), book, symbol);
    // Without a limit price yet, the general check gives its refusal.
    if (slot == PriceBook::NO_SLOT) return checkRejectLimitPrice(symbol, direction, price, reason);
    return checkRejectLimitPrice(symbol, direction, price, book.at(slot), reason);
}

// Fills each order at once at its own limit price or the last price. The sequence per order is
// fixed: checks, onOrder, booking in the account, trade callback, algorithm details. Rejected
// orders leave the pass before the booking.
void StockBacktestEngine::submitTradeOrder(Heap* heap, std::vector<GeneralOrderInfo>& orders, bool isAlgorithmOrder) {
    for (GeneralOrderInfo& order : orders) {
        // Drawn before the checks, so a rejected order uses up a number too.
        order.tradeSeqNum = this->orders().nextTradeSeqNum();
        const Direction direction = order.direction;
        const double price = order.orderType == OrderTypeCode::LIMIT ? order.price : getPriceHelper(order.symbol, lastPrices());
        const long long qty = order.qty;
        const double amount = static_cast<double>(qty) * price;
        std::string reason;
        if (direction == Direction::OPEN_LONG || direction == Direction::OPEN_SHORT) {
            const double fee = account_.fees().of(amount, direction);
            if (isAlgorithmOrder && checkInvalidAlgoSubmit(isAlgorithmOrder, order, reason)) {
                rejectUserOrder(heap, order, "Invalid algorithm order: " + reason + ".");
                continue;
            }
            const double available = account_.availableCash();
            // Amount and fee together must be covered, and an exact match passes. Closing orders
            // below have no cash check; for them the closable quantity is the limit.
            if (amount + fee > available) {
                rejectUserOrder(heap, order, insufficientCash(available));
                continue;
            }
            // May be NO_INDEX for a new symbol, which the limit check accepts. The position is
            // created only once all checks have passed, so a rejected order leaves no empty
            // position behind.
            size_t held = account_.indexOf(order.symbol);
            if (rejectsAtLimitPrice(held, order.symbol, direction, price, reason)) {
                rejectUserOrder(heap, order, reason);
                continue;
            }
            // The position is there, empty, when onOrder runs.
            if (held == StockAccount::NO_INDEX) held = account_.ensurePosition(order.symbol);
            // The strategy hears of the order before the account books the trade, so during
            // onOrder the cash and the position do not yet contain it.
            callOnOrder(heap, order);
            ledger().summary().totalFee += account_.tradeAtOnce(held, order.symbol, direction, qty, price).fee;
        } else if (direction == Direction::CLOSE_LONG || direction == Direction::CLOSE_SHORT) {
            const bool isLong = direction == Direction::CLOSE_LONG;
            if (isAlgorithmOrder) {
                rejectUserOrder(heap, order, algoRefused(direction));
                continue;
            }
            const size_t held = account_.indexOf(order.symbol);
            if (held == StockAccount::NO_INDEX) {
                rejectUserOrder(heap, order, noPosition(order.symbol));
                continue;
            }
            const long long closable = account_.closableQty(held, isLong);
            if (closable < qty) {
                rejectUserOrder(heap, order, insufficientPosition(qty, closable));
                continue;
            }
            if (rejectsAtLimitPrice(held, order.symbol, direction, price, reason)) {
                rejectUserOrder(heap, order, reason);
                continue;
            }
            callOnOrder(heap, order);
            ledger().summary().totalFee += account_.tradeAtOnce(held, order.symbol, direction, qty, price).fee;
        } else {
            // Ends the whole batch: orders before this one stay traded, and those after it are not
            // reached.
            char text[96];
            std::snprintf(text, sizeof(text), "[PLUGIN::BACKTEST] Invalid order direction %d", static_cast<int>(direction));
            throw RuntimeException(text);
        }
        // Reached only by orders that were traded, since every rejection continues with the next
        // one. The account is already updated when the trade callback runs.
        triggerTradeOrderCallBack(heap, order, price, 0);
        filldAlgoInfoPriceTrade(isAlgorithmOrder, order);
    }
}

// Closes what the mother order has filled; with no filled quantity there is nothing to close. The
// child goes in as a plain order, because both routes reject closing orders flagged as algorithm
// orders.
void StockBacktestEngine::submitAlgoSubOrder(Heap* heap, const AlgorithmOrder& algo, const GeneralOrderInfo& mother,
                                             long long timestamp) {
    if (mother.tradeQty <= 0) return;
    GeneralOrderInfo child = submitAlgoSubOrderHelper(algo, mother, timestamp);
    if (isMatchingModeThree()) {
        std::vector<GeneralOrderInfo> orders{child};
        submitTradeOrder(heap, orders, false);
        return;
    }
    // A mother that opened long is closed with CLOSE_LONG; any other direction leads to
    // CLOSE_SHORT.
    submitCloseOrder(heap, child, mother.direction == Direction::OPEN_LONG ? Direction::CLOSE_LONG : Direction::CLOSE_SHORT, false);
}

void StockBacktestEngine::monitorAlgorithmOrder(Heap* heap, const std::string& symbol, long long timestamp,
                                                double price) {
    if (!config().enableAlgoOrder) return;
    monitorAlgorithmOrderHelper(heap, symbol, timestamp, price);
    // The helper must run first, as the ids cancelled here are read from the triggered list after
    // it has looked at the new price.
    for (long long id : triggeredAlgoOrders()) orders().cancel(heap, id);
}

}  // namespace BacktestPlugin
}  // namespace krv
