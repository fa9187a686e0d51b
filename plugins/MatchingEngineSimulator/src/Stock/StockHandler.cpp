/*
 * Checks, refuses, acknowledges and cancels user orders, and buffers a result row for each answer.
 * An order either waits in pendingOrders or rests in the buy and sell maps of orders_, and a
 * cancel searches the maps first and the waiting list second. Answers go through
 * fillMatchResultTable, which a concrete handler implements on top of appendDetailRow. The rows
 * gather in orders_.tradeDetails until outTradeDetail hands them to the event sink or writes them.
 * isValidUserOrder judges prices against the band that setPriceBand stored.
 */
#include "Stock/StockHandler.h"

#include <algorithm>
#include <climits>

#include "OrderDetailRow.h"
#include "TradingClock.h"
#include "krv/exceptions.h"

namespace krv {
namespace MatchingEnginePlugin {

const char* const CANCEL_MADE_TOO_EARLY = "The cancelation of an order must be made later than the order time.";
const char* const CANCEL_TARGET_NOT_FOUND = "The order to be canceled does not exist or has been fully traded.";

namespace {

const char* const QTY_MESSAGE = "The order qty does not match the requirements.";

// The refusal texts of a cancel as strings, so that refusing one builds none.
const std::string& madeTooEarly() {
    static const std::string text(CANCEL_MADE_TOO_EARLY);
    return text;
}
const std::string& inCancelWindow() {
    static const std::string text("An order cannot be canceled in [9:20, 9:25] or [14:57, 15:00].");
    return text;
}
const std::string& targetNotFound() {
    static const std::string text(CANCEL_TARGET_NOT_FOUND);
    return text;
}

// Stands in for the message when the text is filled in after the row is made. Its capacity also
// tells outTradeDetail which strings hold no larger buffer worth keeping.
const std::string NO_MESSAGE;
constexpr size_t SPARE_MESSAGES = 8;

}  // namespace

StockHandler::StockHandler(const std::string& symbol, const std::string& exchange, Config* config,
                           const OutputTableList& tables, ExtraType::MESExtraConfig& extraConfig,
                           OrderDetailsLayoutSP layout)
    : HandlerBase(symbol, exchange, config, tables, extraConfig, false, std::move(layout)), orders_(LLONG_MAX) {
    isDayBar = config->dataType == STOCK_DAY;
    if (config->dataType != XBOND_SNAPSHOT) {
        // Only the first two characters count. On XSHG "68" gives board 1 and "11" gives board 2;
        // on any other exchange "12" gives board 2; the rest is board 0. isValidUserOrder picks
        // its quantity rule by this number.
        auto startsWith = [&](const char* p) { return symbol.compare(0, 2, p) == 0; };
        if (exchange == "XSHG")
            boardType = startsWith("68") ? 1 : startsWith("11") ? 2 : 0;
        else
            boardType = startsWith("12") ? 2 : 0;
    }
    exchangeCode = exchange == "XSHG" ? 0 : 2;
    // Room for the rows of a few fills, so that buffering them allocates nothing.
    orders_.tradeDetails.reserve(8);
}

StockHandler::~StockHandler() = default;

// An upper limit of 0 means no upper limit, so it becomes LLONG_MAX and is not compared with the
// lower one. An inverted band throws before either field is assigned, which leaves the previous
// band in force.
void StockHandler::setPriceBand(PriceX1000 upper, PriceX1000 lower) {
    if (upper == 0)
        upper = LLONG_MAX;
    else if (upper < lower)
        throw RuntimeException("upLimitPrice must be not less than downLimitPrice");
    orders_.upLimitPrice = upper;
    orders_.downLimitPrice = lower;
}

void StockHandler::outTradeDetail() {
    // A written row is never read again: its message text is kept for a later row.
    auto keepMessage = [this](StockTradeDetail& d) {
        // A string no larger than an empty one has no buffer to reuse, and at most SPARE_MESSAGES
        // texts are held so that a burst of refusals does not pin memory.
        if (d.message.capacity() <= NO_MESSAGE.capacity() || spareMessages_.size() >= SPARE_MESSAGES) return;
        if (spareMessages_.capacity() == 0) spareMessages_.reserve(SPARE_MESSAGES);
        spareMessages_.push_back(std::move(d.message));
    };
    // With a sink the rows go out as events only; writeRow is not reached.
    if (OrderEventSink* sink = eventSink()) {
        flushEvents(orders_.tradeDetails, *sink, [](const StockTradeDetail& d) { return eventOf(d); }, keepMessage);
        return;
    }
    flushRows(orders_.tradeDetails, [&](StockTradeDetail& d) {
        writeRow(d);
        keepMessage(d);
    });
}

// Returns an empty string for an acceptable order and the refusal text otherwise. The checks run
// in the order hours, quantity, price, so the first failure is the one reported.
std::string StockHandler::isValidUserOrder(const UserOrderInfo& order) const {
    if (!extraConfig->mutualTrigger && !isDayBar) {
        long long t = order.effectiveTime;
        // An order stamped inside trading hours is still refused when the last quote is later than
        // it and lies outside them.
        if (!TradingClock::inStockTradingHours(t) ||
            (t < lastQuoteTime && !TradingClock::inStockTradingHours(lastQuoteTime)))
            return "User orders must be placed during trading hours.";
    }
    long long qty = order.orderQty;
    if (qty <= 0) return QTY_MESSAGE;
    switch (boardType) {
        case 1: {
            // Board 1 has a minimum of 200 but no step, so 201 passes and 150 does not. The upper
            // bound depends on the order type and is not applied to day bars.
            long long upper = order.orderType == LIMIT_ORDER ? 100000 : 50000;
            if (qty < 200 || (config->dataType != STOCK_DAY && qty > upper)) return QTY_MESSAGE;
            break;
        }
        case 2:
            if (qty % 10 != 0) return QTY_MESSAGE;
            break;
        default:
            // Only buys need whole hundreds here: a buy of 150 is refused, while a sell of 150
            // passes.
            if (order.isBuy && qty % 100 != 0) return QTY_MESSAGE;
            break;
    }
    // These types carry no price of their own, so the band has nothing to check.
    if (isUnpricedMarketType(order.orderType)) return "";
    if (order.price > orders_.upLimitPrice || order.price < orders_.downLimitPrice)
        return "The user order price cannot be greater than upLimitPrice or less than downLimitPrice.";
    return "";
}

// Returns null when the order may go on. The tests run from direction to price to price grid, and
// the first hit decides the text.
const char* StockHandler::intakeRefusal(const UserOrderInfo& order) const {
    if (!order.directionValid) return STOCK_DIRECTION_REFUSAL;
    // A price that was not a finite number reads 0 here.
    if (!isUnpricedMarketType(order.orderType) && order.price <= 0) return PRICE_REFUSAL;
    if (order.priceOffGrid) return offGridPriceRefusal(PRICE_SCALE_X1000);
    return nullptr;
}

// Changes the order before writing its row, so the row shows the cleared values. A refused cancel
// gets quantity 0, price 0 and the buy side; any other order loses its remaining quantity.
void StockHandler::rejectOrder(UserOrderInfo& order, long long time, int status, const std::string& reason) {
    if (order.orderType == CANCEL_ORDER) {
        order.orderQty = 0;
        order.price = 0;
        order.isBuy = true;
    } else {
        order.remainQty = 0;
        if (isUnpricedMarketType(order.orderType)) order.price = 0;
    }
    fillMatchResultTable(symbol, order, time, 0.0, 0, status, 0, reason, true);
}

void StockHandler::outputEntrustInfo(UserOrderInfo& order, long long time, long long priorQty, bool withPosition) {
    if (!config->outputOrderAcknowledgement) return;
    if (!withPosition && isUnpricedMarketType(order.orderType)) order.price = 0;
    // The flag limits an order to one acknowledgement, so callers may ask again. The price above
    // is cleared even when the row was already written.
    if (order.acknowledged) return;
    fillMatchResultTable(symbol, order, time, 0.0, 0, ACKNOWLEDGED, priorQty, "", withPosition);
    order.acknowledged = true;
}

void StockHandler::cancelRemainQty(UserOrderInfo& order, long long time, long long priorQty, bool withPosition) {
    if (order.remainQty == 0) return;
    // The row must be written before the remainder is cleared, since it reports that quantity. A
    // second call then finds 0 and writes nothing.
    fillMatchResultTable(symbol, order, time, 0.0, order.remainQty, CANCELLED, priorQty, "", withPosition);
    order.remainQty = 0;
}

// Tries the no-cancel window, the resting orders and the waiting orders in that sequence, and
// refuses the request as not found when none of them settles it.
void StockHandler::cancelUserOrder(UserOrderInfo& request, long long handledAt, bool allowPending) {
    const long long time = cancelHandledAt(handledAt, request.orderTime);
    if (!extraConfig->mutualTrigger && !isDayBar) {
        if (TradingClock::inStockNoCancelWindow(request.effectiveTime) ||
            (lastQuoteTime > request.effectiveTime && TradingClock::inStockNoCancelWindow(lastQuoteTime))) {
            rejectOrder(request, time, CANCEL_REJECTED, inCancelWindow());
            return;
        }
    }
    bool found = orders_.cancelResting(
        request,
        [&](const UserOrderInfo& order, const OrderRemainInfo& remain) {
            fillMatchResultTable(symbol, order, time, 0.0, remain.remainQty, CANCELLED, remain.priorQty, "", true);
        },
        [&] { rejectOrder(request, time, CANCEL_REJECTED, madeTooEarly()); });
    if (found) return;
    Orders::OrderList& pendingOrders = orders_.pendingOrders;
    for (auto it = pendingOrders.begin(); it != pendingOrders.end(); ++it) {
        if (it->orderId != request.orderId) continue;
        // Unless latency is INT_MAX, a waiting order can be canceled only with allowPending or
        // mutualTrigger. Leaving the loop here ends in the not-found refusal below.
        if (config->latency != INT_MAX && !allowPending && !extraConfig->mutualTrigger) break;
        // Equal times count as too early: the cancel must be strictly later than the order.
        if (request.orderTime <= it->orderTime) {
            rejectOrder(request, time, CANCEL_REJECTED, madeTooEarly());
            return;
        }
        UserOrderInfo& pending = *it;
        if (isUnpricedMarketType(pending.orderType)) pending.price = 0;
        // The acknowledgement comes first so that the cancellation row follows it. The element is
        // erased last because both rows read from it.
        outputEntrustInfo(pending, time, NULL_LONG, false);
        fillMatchResultTable(symbol, pending, time, 0.0, pending.remainQty, CANCELLED, 0, "", true);
        pendingOrders.erase(it);
        return;
    }
    rejectOrder(request, time, CANCEL_REJECTED, targetNotFound());
}

// Scans both sides and the waiting orders by id, so the cost grows with the number of open orders.
bool StockHandler::isOpen(long long orderId) const {
    for (const OrderMap* side : {&orders_.buyOrders, &orders_.sellOrders})
        for (const auto& kv : *side)
            if (kv.first.orderId == orderId) return true;
    return std::any_of(orders_.pendingOrders.begin(), orders_.pendingOrders.end(),
                       [orderId](const UserOrderInfo& o) { return o.orderId == orderId; });
}

void StockHandler::answerWaitingCancels(long long time) {
    Orders::OrderList cancels;
    // The list is emptied before the first request is handled, so the loop runs over a local list
    // that no callee can change.
    cancels.swap(orders_.pendingCancels);
    for (UserOrderInfo& request : cancels) cancelUserOrder(request, time, true);
}

void StockHandler::refuseWaitingOrders(long long time, const char* reason) {
    Orders::OrderList waiting;
    waiting.swap(orders_.pendingOrders);
    for (UserOrderInfo& order : waiting) {
        if (config->outputOrderAcknowledgement) {
            if (isUnpricedMarketType(order.orderType)) order.price = 0;
            outputEntrustInfo(order, time, NULL_LONG, false);
        }
        rejectOrder(order, time, ORDER_REJECTED, reason);
    }
}

// Settles what still waits in three ways: cancels are refused, market orders are acknowledged and
// refused, and the others are checked and then rest in the book.
void StockHandler::releaseWaitingOrdersAtMutualTriggerClose(long long time) {
    for (UserOrderInfo& request : orders_.pendingCancels)
        rejectOrder(request, time, CANCEL_REJECTED,
                    "In mutualTrigger mode, user orders cannot be canceled after the quote at 15:00. ");
    orders_.pendingCancels.clear();
    Orders::OrderList pending;
    pending.swap(orders_.pendingOrders);
    for (UserOrderInfo& order : pending) {
        if (isMarketOrderType(order.orderType)) {
            if (config->outputOrderAcknowledgement) {
                if (isUnpricedMarketType(order.orderType)) order.price = 0;
                outputEntrustInfo(order, time, NULL_LONG, false);
            }
            rejectOrder(order, time, ORDER_REJECTED,
                        "In mutualTrigger mode, market orders cannot be handled after the quote at 15:00. ");
            continue;
        }
        outputEntrustInfo(order, time, NULL_LONG, false);
        std::string reason = isValidUserOrder(order);
        if (!reason.empty()) {
            rejectOrder(order, time, ORDER_REJECTED, reason);
            continue;
        }
        orders_.rest(order, OrderRemainInfo{order.remainQty, 0});
    }
}

// Lets a caller that is walking pendingOrders cancel an order without losing its place, even if
// the canceled order is the one pos points to.
void StockHandler::cancelKeepingPosition(UserOrderInfo& cancel, long long time, PendingIter& pos) {
    if (pos == orders_.pendingOrders.end() || pos->orderId != cancel.orderId) {
        cancelUserOrder(cancel, time, false);
        return;
    }
    const long long id = pos->orderId;
    // Taken before the cancel, which may erase the element at pos. This relies on the list keeping
    // its other iterators valid after an erase.
    PendingIter next = std::next(pos);
    cancelUserOrder(cancel, time, false);
    bool stays = std::any_of(orders_.pendingOrders.begin(), orders_.pendingOrders.end(),
                             [id](const UserOrderInfo& o) { return o.orderId == id; });
    // The order is still there if the request was refused, for example as too early; pos then
    // stays on it.
    if (!stays) pos = next;
}

StockTradeDetail& StockHandler::appendDetailRow(const std::string& symbol, const UserOrderInfo& order,
                                                long long tradeTime, double tradePrice, long long tradeQty,
                                                int status, const std::string& message) {
    // The text goes into a kept string of an earlier row when there is one;
    // appendOrderDetail gets it itself only where it logs refusals with it.
    const bool direct = message.empty() || spareMessages_.empty() || PluginMatchingEngineSimulatorPLUGIN_LOG_LEVEL <= 0;
    // An order refused for its direction reports the direction it gave.
    const int direction = order.directionValid ? (order.isBuy ? 1 : 2) : order.givenDirection;
    noteRowTime(tradeTime);
    // The row reports origPrice, because order.price may have been set to 0 on the way here. A
    // price off the grid is reported as it was given.
    StockTradeDetail& d =
        appendOrderDetail(orders_.tradeDetails, symbol, order, direction, order.orderTime, tradeTime,
                          order.priceOffGrid ? order.givenPrice : fromPriceX1000(order.origPrice), tradePrice, tradeQty, status, direct ? message : NO_MESSAGE);
    if (!direct) {
        // Swapping in the kept string and then assigning reuses its buffer, so a text that fits
        // needs no allocation.
        d.message.swap(spareMessages_.back());
        spareMessages_.pop_back();
        d.message.assign(message);
    }
    return d;
}

}  // namespace MatchingEnginePlugin
}  // namespace krv
