#include "Futures/FuturesHandler.h"

#include <climits>

namespace krv {
namespace MatchingEnginePlugin {

namespace {

constexpr long long DAY_MS = 86400000;
constexpr long long DAY_CUT = 32100000;  // 08:55:00.000

bool inWindow(long long time, long long from, long long to) {
    long long d = time % DAY_MS;
    return d >= from && d <= to;
}

}  // namespace

FuturesHandler::FuturesHandler(const std::string& symbol, const std::string& exchange, Config* config,
                               const OutputTableList& tables, ExtraType::MESExtraConfig& extraConfig)
    : HandlerBase(symbol, config, tables, extraConfig, false), upLimitPrice(LLONG_MAX) {
    exchangeKind = exchange == "commodity" ? 1 : exchange == "equity" ? 2 : 3;
    priceScale = exchangeKind == 3 ? 100000.0 : 1000.0;
}

FuturesHandler::~FuturesHandler() = default;

void FuturesHandler::outTradeDetail() {
    flushRows(tradeDetails, [this](const FutureTradeDetail& d) { writeStockRow(d); });
}

void FuturesHandler::rejectOrder(FuturesUserOrderInfo& order, long long time, int status, const std::string& reason) {
    clearRefused(order);
    fillMatchResultTable(symbol, order, time, 0.0, 0, status, 0, reason, true);
}

void FuturesHandler::outputEntrustInfo(FuturesUserOrderInfo& order, long long time, long long priorQty,
                                       bool withPosition) {
    if (!config->outputOrderAcknowledgement) return;
    if (!withPosition && order.orderType == 0) order.price = 0;
    fillMatchResultTable(symbol, order, time, 0.0, 0, ACKNOWLEDGED, priorQty, "", withPosition);
}

bool FuturesHandler::cancelResting(OrderMap& orders, FuturesUserOrderInfo& request, long long time) {
    for (auto it = orders.begin(); it != orders.end(); ++it) {
        if (it->first.orderId != request.orderId) continue;
        if (request.timestamp > it->first.timestamp) {
            fillMatchResultTable(symbol, it->first, time, 0.0, it->second.remainQty, CANCELLED, it->second.priorQty,
                                 "", true);
            orders.erase(it);
        } else {
            rejectOrder(request, time, CANCEL_REJECTED,
                        "The cancelation of an order must be made later than the order time.");
        }
        return true;
    }
    return false;
}

void FuturesHandler::cancelUserOrder(FuturesUserOrderInfo& request, long long time) {
    auto refused = [&](long long from1, long long to1, long long from2, long long to2) {
        auto hit = [&](long long t) { return inWindow(t, from1, to1) || inWindow(t, from2, to2); };
        return hit(request.activeTime) || (lastQuoteTime > request.activeTime && hit(lastQuoteTime));
    };
    if (exchangeKind == 2 && refused(33600000, 33900000, 53820000, 54000000)) {
        rejectOrder(request, time, CANCEL_REJECTED, "An order cannot be canceled in [9:20, 9:25] or [14:57, 15:00].");
        return;
    }
    if (exchangeKind == 1 && refused(75540000, 75600000, 32340000, 32400000)) {
        rejectOrder(request, time, CANCEL_REJECTED, "An order cannot be canceled in [20:59, 21:00] or [08:59, 09:00].");
        return;
    }
    if (cancelResting(buyOrders, request, time) || cancelResting(sellOrders, request, time)) return;
    rejectOrder(request, time, CANCEL_REJECTED, "The order to be canceled does not exist or has been fully traded.");
}

void FuturesHandler::cancelAllOrders(long long time, bool all) {
    long long cut = (time - DAY_CUT) / DAY_MS * DAY_MS + DAY_CUT;
    for (auto it = pendingOrders.begin(); it != pendingOrders.end();) {
        if (!all && it->activeTime >= cut) {
            ++it;
            continue;
        }
        if (config->outputOrderAcknowledgement) {
            if (it->orderType == 0) it->price = 0;
            fillMatchResultTable(symbol, *it, time, 0.0, 0, ACKNOWLEDGED, NULL_LONG, "", false);
        }
        fillMatchResultTable(symbol, *it, time, 0.0, it->remainQty, CANCELLED, NULL_LONG, "", true);
        it = pendingOrders.erase(it);
    }
    for (OrderMap* orders : {&buyOrders, &sellOrders}) {
        for (auto it = orders->begin(); it != orders->end();) {
            if (!all && it->first.activeTime >= cut) {
                ++it;
                continue;
            }
            fillMatchResultTable(symbol, it->first, time, 0.0, it->second.remainQty, CANCELLED, NULL_LONG, "", true);
            it = orders->erase(it);
        }
    }
}

}  // namespace MatchingEnginePlugin
}  // namespace krv
