#include "Stock/StockHandler.h"

#include <climits>

namespace krv {
namespace MatchingEnginePlugin {

namespace {

constexpr long long DAY_MS = 86400000;
constexpr long long T0915 = 33300000;
constexpr long long T0920 = 33600000;
constexpr long long T0925 = 33900000;
constexpr long long T1457 = 53820000;
constexpr long long T1500 = 54000000;

const char* const QTY_MESSAGE = "The order qty does not match the requirements.";
const char* const MADE_LATER = "The cancelation of an order must be made later than the order time.";
const char* const NOT_FOUND = "The order to be canceled does not exist or has been fully traded.";

bool inNoCancelWindow(long long time) {
    long long d = time % DAY_MS;
    return (d >= T0920 && d <= T0925) || (d >= T1457 && d <= T1500);
}

}  // namespace

StockHandler::StockHandler(const std::string& symbol, const std::string& exchange, Config* config,
                           const OutputTableList& tables, ExtraType::MESExtraConfig& extraConfig)
    : HandlerBase(symbol, config, tables, extraConfig, false), upLimitPrice(LLONG_MAX) {
    isDayBar = config->dataType == STOCK_DAY;
    if (config->dataType != XBOND_SNAPSHOT) {
        auto startsWith = [&](const char* p) { return symbol.compare(0, 2, p) == 0; };
        if (exchange == "XSHG")
            boardType = startsWith("68") ? 1 : startsWith("11") ? 2 : 0;
        else
            boardType = startsWith("12") ? 2 : 0;
    }
    exchangeCode = exchange == "XSHG" ? 0 : 2;
}

StockHandler::~StockHandler() = default;

void StockHandler::outTradeDetail() {
    flushRows(tradeDetails, [this](const StockTradeDetail& d) { writeStockRow(d); });
}

bool StockHandler::inTradingHours(long long time) const {
    long long d = time % DAY_MS;
    return d <= 53999999 && d > T0915;
}

std::string StockHandler::isValidUserOrder(const UserOrderInfo& order) const {
    if (!extraConfig->mutualTrigger && !isDayBar) {
        long long t = order.effectiveTime;
        if (!inTradingHours(t) || (t < lastQuoteTime && !inTradingHours(lastQuoteTime)))
            return "User orders must be placed during trading hours.";
    }
    long long qty = order.orderQty;
    if (qty <= 0) return QTY_MESSAGE;
    switch (boardType) {
        case 1: {
            long long upper = order.orderType == LIMIT_ORDER ? 100000 : 50000;
            if (qty < 200 || (config->dataType != STOCK_DAY && qty > upper)) return QTY_MESSAGE;
            break;
        }
        case 2:
            if (qty % 10 != 0) return QTY_MESSAGE;
            break;
        default:
            if (order.isBuy && qty % 100 != 0) return QTY_MESSAGE;
            break;
    }
    if (isMarketKind0To4(order.orderType)) return "";
    if (order.price > upLimitPrice || order.price < downLimitPrice)
        return "The user order price cannot be greater than upLimitPrice or less than downLimitPrice.";
    return "";
}

void StockHandler::rejectOrder(UserOrderInfo& order, long long time, int status, const std::string& reason) {
    if (order.orderType == CANCEL_ORDER) {
        order.orderQty = 0;
        order.price = 0;
        order.isBuy = true;
    } else {
        order.remainQty = 0;
        if (isMarketKind0To4(order.orderType)) order.price = 0;
    }
    fillMatchResultTable(symbol, order, time, 0.0, 0, status, 0, reason, true);
}

void StockHandler::outputEntrustInfo(UserOrderInfo& order, long long time, long long priorQty, bool withPosition) {
    if (!config->outputOrderAcknowledgement) return;
    if (!withPosition && isMarketKind0To4(order.orderType)) order.price = 0;
    if (order.acknowledged) return;
    fillMatchResultTable(symbol, order, time, 0.0, 0, ACKNOWLEDGED, priorQty, "", withPosition);
    order.acknowledged = true;
}

void StockHandler::cancelRemainQty(UserOrderInfo& order, long long time, long long priorQty, bool withPosition) {
    if (order.remainQty == 0) return;
    fillMatchResultTable(symbol, order, time, 0.0, order.remainQty, CANCELLED, priorQty, "", withPosition);
    order.remainQty = 0;
}

bool StockHandler::cancelResting(OrderMap& orders, UserOrderInfo& request, long long time) {
    for (auto it = orders.begin(); it != orders.end(); ++it) {
        if (it->first.orderId != request.orderId) continue;
        if (request.orderTime > it->first.orderTime) {
            fillMatchResultTable(symbol, it->first, time, 0.0, it->second.remainQty, CANCELLED, it->second.priorQty,
                                 "", true);
            orders.erase(it);
        } else {
            rejectOrder(request, time, CANCEL_REJECTED, MADE_LATER);
        }
        return true;
    }
    return false;
}

void StockHandler::cancelUserOrder(UserOrderInfo& request, long long time, bool allowPending) {
    if (!extraConfig->mutualTrigger && !isDayBar) {
        if (inNoCancelWindow(request.effectiveTime) ||
            (lastQuoteTime > request.effectiveTime && inNoCancelWindow(lastQuoteTime))) {
            rejectOrder(request, time, CANCEL_REJECTED, "An order cannot be canceled in [9:20, 9:25] or [14:57, 15:00].");
            return;
        }
    }
    if (cancelResting(buyOrders, request, time) || cancelResting(sellOrders, request, time)) return;
    for (auto it = pendingOrders.begin(); it != pendingOrders.end(); ++it) {
        if (it->orderId != request.orderId) continue;
        if (config->latency != INT_MAX && !allowPending && !extraConfig->mutualTrigger) break;
        if (request.orderTime <= it->orderTime) {
            rejectOrder(request, time, CANCEL_REJECTED, MADE_LATER);
            return;
        }
        UserOrderInfo& pending = *it;
        if (isMarketKind0To4(pending.orderType)) pending.price = 0;
        outputEntrustInfo(pending, time, NULL_LONG, false);
        fillMatchResultTable(symbol, pending, time, 0.0, pending.remainQty, CANCELLED, 0, "", true);
        pendingOrders.erase(it);
        return;
    }
    rejectOrder(request, time, CANCEL_REJECTED, NOT_FOUND);
}

void StockHandler::triggerMarketOrderAfter1500InMutualTrigger(long long time) {
    for (UserOrderInfo& request : pendingCancels)
        rejectOrder(request, time, CANCEL_REJECTED,
                    "In mutualTrigger mode, user orders cannot be canceled after the quote at 15:00. ");
    pendingCancels.clear();
    std::list<UserOrderInfo> pending;
    pending.swap(pendingOrders);
    for (UserOrderInfo& order : pending) {
        if (isMarketOrderType(order.orderType)) {
            if (config->outputOrderAcknowledgement) {
                if (isMarketKind0To4(order.orderType)) order.price = 0;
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
        (order.isBuy ? buyOrders : sellOrders).emplace(order, OrderRemainInfo{order.remainQty, 0});
    }
}

}  // namespace MatchingEnginePlugin
}  // namespace krv
