/*
 * Writes the results of futures matching for one symbol and carries out cancellations, either of a
 * single order or of many at once. Orders live in orders_, split into pending orders not yet in
 * the book and the buy and sell maps, so a bulk cancel has to visit all three. Trade details are
 * buffered there as well and leave through outTradeDetail, to an event sink if one is attached and
 * to table rows otherwise.
 */
#include "Futures/FuturesHandler.h"

#include <climits>

#include "TradingClock.h"

namespace krv {
namespace MatchingEnginePlugin {

FuturesHandler::FuturesHandler(const std::string& symbol, const std::string& exchange, Config* config,
                               const OutputTableList& tables, ExtraType::MESExtraConfig& extraConfig,
                               OrderDetailsLayoutSP layout)
    : HandlerBase(symbol, exchange, config, tables, extraConfig, false, std::move(layout)), orders_(LLONG_MAX) {
    // Every name other than commodity and equity falls into kind 3, which has no cancel window
    // below and a finer default price scale. A positive configured scale overrides both defaults.
    exchangeKind = exchange == "commodity" ? 1 : exchange == "equity" ? 2 : 3;
    priceScale = extraConfig.priceScale > 0 ? extraConfig.priceScale
                 : exchangeKind == 3             ? PRICE_SCALE_X100000
                                                 : PRICE_SCALE_X1000;
}

FuturesHandler::~FuturesHandler() = default;

void FuturesHandler::outTradeDetail() {
    // The sink replaces the table output: returning here keeps a trade from being reported twice.
    if (OrderEventSink* sink = eventSink()) {
        flushEvents(orders_.tradeDetails, *sink, [](const FutureTradeDetail& d) { return eventOf(d); }, [](const FutureTradeDetail&) {});
        return;
    }
    flushRows(orders_.tradeDetails, [this](const FutureTradeDetail& d) { writeRow(d); });
}

void FuturesHandler::rejectOrder(FuturesUserOrderInfo& order, long long time, int status, const std::string& reason) {
    clearRefused(order);
    fillMatchResultTable(symbol, order, time, 0.0, 0, status, 0, reason, true);
}

void FuturesHandler::outputEntrustInfo(FuturesUserOrderInfo& order, long long time, long long priorQty,
                                       bool withPosition) {
    if (!config->outputOrderAcknowledgement) return;
    // The order is passed by reference, so for type 0 the zero price stays in the caller's order
    // after the row is written. With withPosition set the price is left alone.
    if (!withPosition && order.orderType == 0) order.price = 0;
    fillMatchResultTable(symbol, order, time, 0.0, 0, ACKNOWLEDGED, priorQty, "", withPosition);
}

void FuturesHandler::cancelUserOrder(FuturesUserOrderInfo& request, long long handledAt) {
    const long long time = cancelHandledAt(handledAt, request.timestamp);
    // Tests the request's own time and, if the latest quote is later, that time too. A request
    // active at 14:56:59 is thus refused for equity once a quote of 14:57:03 has been seen.
    auto refusedBy = [&](bool (*inWindow)(long long)) {
        return inWindow(request.activeTime) || (lastQuoteTime > request.activeTime && inWindow(lastQuoteTime));
    };
    if (exchangeKind == 2 && refusedBy(TradingClock::inStockNoCancelWindow)) {
        rejectOrder(request, time, CANCEL_REJECTED, "An order cannot be canceled in [9:20, 9:25] or [14:57, 15:00].");
        return;
    }
    if (exchangeKind == 1 && refusedBy(TradingClock::inCommodityNoCancelWindow)) {
        rejectOrder(request, time, CANCEL_REJECTED, "An order cannot be canceled in [20:59, 21:00] or [08:59, 09:00].");
        return;
    }
    // The first callback reports the quantity still open, the second a cancel that came too early;
    // the message for a missing order is written only when the result is false.
    bool found = orders_.cancelResting(
        request,
        [&](const FuturesUserOrderInfo& order, const OrderRemainInfo& remain) {
            fillMatchResultTable(symbol, order, time, 0.0, remain.remainQty, CANCELLED, remain.priorQty, "", true);
        },
        [&] { rejectOrder(request, time, CANCEL_REJECTED, CANCEL_MADE_TOO_EARLY); });
    if (!found) rejectOrder(request, time, CANCEL_REJECTED, CANCEL_TARGET_NOT_FOUND);
}

// Cancels the orders that became active before the latest day cut, or all of them when the flag is
// set. An order active exactly at the cut is kept.
void FuturesHandler::cancelAllOrders(long long time, bool all) {
    const long long cut = TradingClock::latestFuturesDayCut(time);
    Orders::OrderList& pendingOrders = orders_.pendingOrders;
    for (auto it = pendingOrders.begin(); it != pendingOrders.end();) {
        if (!all && it->activeTime >= cut) {
            ++it;
            continue;
        }
        // Pending orders get their acknowledgement row first, so that it precedes the
        // cancellation. Setting the price to 0 changes the stored order, so the cancel row shows 0
        // too.
        if (config->outputOrderAcknowledgement) {
            if (it->orderType == 0) it->price = 0;
            fillMatchResultTable(symbol, *it, time, 0.0, 0, ACKNOWLEDGED, NULL_LONG, "", false);
        }
        fillMatchResultTable(symbol, *it, time, 0.0, it->remainQty, CANCELLED, NULL_LONG, "", true);
        // Erasing returns the next element, so the iterator must not be advanced as well, or an
        // order would be skipped.
        it = pendingOrders.erase(it);
    }
    for (OrderMap* orders : {&orders_.buyOrders, &orders_.sellOrders}) {
        for (auto it = orders->begin(); it != orders->end();) {
            if (!all && it->first.activeTime >= cut) {
                ++it;
                continue;
            }
            // In the maps the order is the key and its open quantity is in the value, so the
            // quantity is taken from there and not from the order.
            fillMatchResultTable(symbol, it->first, time, 0.0, it->second.remainQty, CANCELLED, NULL_LONG, "", true);
            it = orders->erase(it);
        }
    }
}

}  // namespace MatchingEnginePlugin
}  // namespace krv
