#include "Stock/MidLowSnapshotHandler.h"

#include <algorithm>
#include <climits>

#include "SimulatorPlugin.h"
#include "TradingClock.h"
#include "krv/exceptions.h"
#include "krv/util.h"

namespace krv {
namespace MatchingEnginePlugin {

namespace {

const char* const PRICE_BAND =
    "The user order price cannot be greater than upLimitPrice or less than downLimitPrice.";
const char* const EMPTY_SYMBOL = "The symbol for the user order must not be empty.";

// A price the order gives itself: neither a market buy's nor a market sell's.
bool priced(PriceX1000 price) { return price != 0 && price != LLONG_MAX; }

}  // namespace

MidLowSnapshotHandler::MidLowSnapshotHandler(const std::string& symbol, const std::string& exchange, Config* config,
                                             const OutputTableList& tables, ExtraType::MESExtraConfig& extraConfig,
                                             OrderDetailsLayoutSP layout)
    : StockHandler(symbol, exchange, config, tables, extraConfig, std::move(layout)),
      dayMode(config->dataType != STOCK_MINUTE) {}

MidLowSnapshotHandler::~MidLowSnapshotHandler() = default;

long long MidLowSnapshotHandler::clockNow() const {
    return config->outputTimeInfo ? Util::getNanoEpochTime() + localTimeOffset : 0;
}

// ---- bars ----

void MidLowSnapshotHandler::insertQuote(MidLowFreqHqInfo& bar) {
    startMatchTime = clockNow();
    const long long t = bar.tradeTime;
    if (dayMode) {
        // Waiting day orders fill against the new bar itself.
        currentBar = bar;
        lastQuoteTime = t;
    }
    matchUnhandledOrders(t);
    outTradeDetail();
    previousBar = currentBar;
    currentBar = bar;
    lastQuoteTime = t;
    matchRemainedOrders(t);
    outTradeDetail();
}

void MidLowSnapshotHandler::matchUnhandledOrders(long long t) {
    std::list<UserOrderInfo>& pending = orders_.pendingOrders;
    std::list<UserOrderInfo>& cancels = orders_.pendingCancels;
    if (dayMode) {
        while (!pending.empty()) {
            UserOrderInfo o = pending.front();
            pending.pop_front();
            handleDayUserOrder(currentBar, o, t);
        }
        return;
    }
    // An order waits for the first bar after its time and is then matched
    // against the bar before it (currentBar still holds that one).
    while (!pending.empty() && pending.front().effectiveTime < t) {
        if (!cancels.empty() && cancels.front().effectiveTime < pending.front().effectiveTime) {
            UserOrderInfo request = cancels.front();
            cancels.pop_front();
            cancelUserOrder(request, t, false);
            continue;
        }
        UserOrderInfo o = pending.front();
        pending.pop_front();
        if (o.orderType != LIMIT_ORDER) {
            handleMinuteMarketUserOrder(currentBar, o, t, t);
            continue;
        }
        outputEntrustInfo(o, t, 0, false);
        if (o.effectiveTime == lastQuoteTime && config->matchingMode == 2) matchUserOrder(currentBar, o, currentBar.close, t);
        rest(o);
    }
    while (!cancels.empty() && cancels.front().effectiveTime <= t) {
        UserOrderInfo request = cancels.front();
        cancels.pop_front();
        cancelUserOrder(request, t, false);
    }
}

void MidLowSnapshotHandler::matchRemainedOrders(long long t) {
    matchRemainedOrders(orders_.sellOrders, t);
    matchRemainedOrders(orders_.buyOrders, t);
}

void MidLowSnapshotHandler::matchRemainedOrders(OrderMap& orders, long long t) {
    for (auto it = orders.begin(); it != orders.end();) {
        if (it->second.remainQty == 0) {
            it = orders.erase(it);
            continue;
        }
        if (dayMode || it->first.effectiveTime >= lastQuoteTime) {
            ++it;
            continue;
        }
        UserOrderInfo copy = it->first;
        copy.remainQty = it->second.remainQty;
        matchUserOrder(currentBar, copy, copy.isBuy ? currentBar.low : currentBar.high, t);
        it->second.remainQty = copy.remainQty;
        if (copy.remainQty == 0)
            it = orders.erase(it);
        else
            ++it;
    }
}

void MidLowSnapshotHandler::rest(const UserOrderInfo& order) {
    if (order.remainQty <= 0) {
        freshOrderIds.erase(order.orderId);
        return;
    }
    (order.isBuy ? orders_.buyOrders : orders_.sellOrders).emplace(order, OrderRemainInfo{order.remainQty, 0});
}

// ---- matching one order against one bar ----

void MidLowSnapshotHandler::matchUserOrder(const MidLowFreqHqInfo& bar, UserOrderInfo& order, PriceX1000 m,
                                           long long time) {
    std::string reason = isValidUserOrder(order);
    if (!reason.empty()) {
        rejectOrder(order, time, ORDER_REJECTED, reason);
        return;
    }
    if (order.orderType != 0 && order.orderType != LIMIT_ORDER)
        throw RuntimeException("appendMsg:: UserOrder wrong order Type" + std::to_string(order.orderType));
    const PriceX1000 up = orders_.upLimitPrice;
    const PriceX1000 down = orders_.downLimitPrice;
    const bool ownPrice = priced(order.price);
    if (ownPrice && (order.price > up || order.price < down || (bar.upLimitPrice != 0 && order.price > bar.upLimitPrice) ||
                     (bar.downLimitPrice != 0 && order.price < bar.downLimitPrice))) {
        rejectOrder(order, time, ORDER_REJECTED, PRICE_BAND);
        return;
    }
    if (priced(m)) {
        // A bar at its upper limit cannot be bought, one at its lower limit not sold.
        if (m > up || m < down || (bar.upLimitPrice != 0 && m > bar.upLimitPrice) ||
            (bar.downLimitPrice != 0 && m < bar.downLimitPrice))
            return;
        if (order.isBuy && ((bar.upLimitPrice != 0 && m == bar.upLimitPrice) || m == up)) return;
        if (!order.isBuy && ((bar.downLimitPrice != 0 && m == bar.downLimitPrice) || m == down)) return;
    }
    if (order.isBuy ? order.price < m : order.price > m) return;
    // A null or negative volume offers nothing.
    const long long volume = std::max(0LL, bar.volume);
    long long q = std::min<long long>(order.remainQty, static_cast<long long>(volume * config->orderBookMatchingRatio));
    if (boardType == 2)
        q -= q % 10;
    else if (boardType != 1 && order.isBuy)
        q -= q % 100;
    if (q <= 0) return;
    const int status = q == order.remainQty ? FILLED : PARTIALLY_FILLED;
    order.remainQty -= q;
    endMatchTime = clockNow();
    const PriceX1000 tradePrice = ownPrice ? order.price : m;
    fillMatchResultTable(symbol, order, time, fromPriceX1000(tradePrice), q, status, 0, "", true);
}

void MidLowSnapshotHandler::handleMinuteMarketUserOrder(const MidLowFreqHqInfo& bar, UserOrderInfo& order,
                                                        long long time, long long quoteTime) {
    outputEntrustInfo(order, time, 0, false);
    if (quoteTime == 0) {
        rejectOrder(order, time, ORDER_REJECTED,
                    "There are no available quotes earlier than the market order time when dataType is 4.");
        return;
    }
    order.price = order.isBuy ? LLONG_MAX : 0;
    if (order.origPrice == 0) order.origPrice = bar.close;
    matchUserOrder(bar, order, bar.close, time);
    // A market order never rests.
    cancelRemainQty(order, time, 0, true);
}

void MidLowSnapshotHandler::handleDayUserOrder(const MidLowFreqHqInfo& bar, UserOrderInfo& order, long long time) {
    outputEntrustInfo(order, time, 0, false);
    if (lastQuoteTime == 0) {
        rejectOrder(order, time, ORDER_REJECTED,
                    "There are no available quotes earlier than the user order time when dataType is 0 or 1.");
        return;
    }
    const PriceX1000 m = config->matchingMode == 1 ? currentBar.close : currentBar.open;
    if (order.orderType == 0) {
        order.price = order.isBuy ? LLONG_MAX : 0;
        if (order.origPrice == 0) order.origPrice = m;
    }
    matchUserOrder(bar, order, m, time);
    // A day order fills at most once and never rests.
    cancelRemainQty(order, time, 0, true);
}

// ---- user orders ----

void MidLowSnapshotHandler::insertUserOrder(UserOrderInfo& order) {
    insertUserOrderInternal(order);
    outTradeDetail();
}

void MidLowSnapshotHandler::insertUserOrderInternal(UserOrderInfo& order) {
    startMatchTime = clockNow();
    order.insertQuoteTime = lastQuoteTime;
    order.effectiveTime = config->latency == LATENCY_NONE
                              ? order.orderTime
                              : TradingClock::delayedTime(order.orderTime, static_cast<unsigned>(config->latency));
    const bool cancel = order.orderType == CANCEL_ORDER;
    if (symbol.empty()) {
        if (!cancel) outputEntrustInfo(order, lastQuoteTime, 0, false);
        rejectOrder(order, lastQuoteTime, cancel ? CANCEL_REJECTED : ORDER_REJECTED, EMPTY_SYMBOL);
        return;
    }
    if (order.orderType != 0 && order.orderType != LIMIT_ORDER && !cancel) {
        outputEntrustInfo(order, lastQuoteTime, 0, false);
        rejectOrder(order, lastQuoteTime, ORDER_REJECTED, "order type must be 0, 5 or 6.");
        return;
    }
    if (cancel) {
        if ((lastQuoteTime != 0 && lastQuoteTime >= order.effectiveTime) || isDayBar)
            cancelUserOrder(order, lastQuoteTime, false);
        else
            orders_.pendingCancels.push_back(order);
        return;
    }
    if (dayMode) {
        if (lastQuoteTime != 0)
            handleDayUserOrder(currentBar, order, lastQuoteTime);
        else
            orders_.pendingOrders.push_back(order);
        return;
    }
    if (config->outputTradeRole) freshOrderIds.insert(order.orderId);
    if (order.orderType == 0) {
        handleMinuteMarketUserOrder(currentBar, order, lastQuoteTime, lastQuoteTime);
        return;
    }
    bool now = false;
    if (lastQuoteTime != 0) {
        if (config->matchingMode == 1)
            now = currentBar.tradeTime > order.effectiveTime;
        else if (config->matchingMode == 2)
            now = currentBar.tradeTime >= order.effectiveTime;
    }
    if (!now) {
        orders_.pendingOrders.push_back(order);
        return;
    }
    outputEntrustInfo(order, lastQuoteTime, 0, false);
    PriceX1000 m = order.isBuy ? currentBar.low : currentBar.high;
    if (order.effectiveTime == lastQuoteTime && config->matchingMode == 2) m = currentBar.close;
    matchUserOrder(currentBar, order, m, lastQuoteTime);
    rest(order);
}

// ---- results ----

ConstantSP MidLowSnapshotHandler::getOpenOrders() {
    // A bar has no book to place an order in.
    return openOrderTable([](const UserOrderInfo&, const OrderRemainInfo&, OrderLastPosition&) { return false; });
}

// The engine restarts the sequence numbers before it resets its handlers, so
// that the cancellation rows of all symbols take consecutive numbers.
void MidLowSnapshotHandler::reset(bool cancelOpen) {
    if (cancelOpen) {
        for (UserOrderInfo& o : orders_.pendingOrders) {
            outputEntrustInfo(o, lastQuoteTime, 0, false);
            fillMatchResultTable(symbol, o, lastQuoteTime, 0.0, o.remainQty, CANCELLED, 0, "", true);
        }
        orders_.pendingOrders.clear();
        for (OrderMap* side : {&orders_.buyOrders, &orders_.sellOrders})
            for (auto& kv : *side)
                fillMatchResultTable(symbol, kv.first, lastQuoteTime, 0.0, kv.second.remainQty, CANCELLED, 0, "", true);
    }
    outTradeDetail();
    orders_.clearOrders();
    freshOrderIds.clear();
    startMatchTime = endMatchTime = lastQuoteTime = 0;
    currentBar.tradeTime = previousBar.tradeTime = 0;
    orders_.resetPriceBand();
}

void MidLowSnapshotHandler::fillMatchResultTable(const std::string& sym, const UserOrderInfo& order, long long time,
                                                 double tradePrice, long long tradeQty, int status,
                                                 long long /*priorQty*/, const std::string& message,
                                                 bool /*withPosition*/) {
    if ((status == ORDER_REJECTED || status == CANCEL_REJECTED) && PluginMatchingEngineSimulatorPLUGIN_LOG_LEVEL <= 0)
        simulatorLogInfo((status == ORDER_REJECTED ? "reject user order: " : "reject cancel user order: ") + message);
    orders_.tradeDetails.emplace_back();
    StockTradeDetail& d = orders_.tradeDetails.back();
    d.orderId = order.orderId;
    d.symbol = sym;
    d.direction = order.isBuy ? 1 : 2;
    d.sendTime = order.orderTime;
    const bool keepsPrice = status == ORDER_REJECTED || status == PARTIALLY_FILLED || status == FILLED ||
                            status == CANCELLED || status == ACKNOWLEDGED;
    d.orderPrice = keepsPrice ? fromPriceX1000(order.origPrice) : 0.0;
    d.orderQty = order.orderQty;
    d.tradeTime = time;
    d.tradePrice = tradePrice;
    d.tradeQty = tradeQty;
    d.orderStatus = status;
    d.sysReceiveTime = order.sysReceiveTime;
    d.userOrderId = order.userOrderId;
    d.message = message;
    // A bar has no queue: the position columns read 0.
    d.openVolumeWithBetterPrice = d.openVolumeWithWorsePrice = d.openVolumeAtOrderPrice = 0;
    d.priorOpenVolumeAtOrderPrice = 0;
    d.depthWithBetterPrice = 0;
    const bool fill = status == PARTIALLY_FILLED || status == FILLED;
    if (status == ACKNOWLEDGED) {
        d.tradeRole = 0;
    } else if (fill) {
        d.tradeRole = dayMode || freshOrderIds.erase(order.orderId) != 0 ? 2 : 1;
    } else {
        d.tradeRole = 3;
        freshOrderIds.erase(order.orderId);
    }
    d.insertTime = order.insertQuoteTime;
    d.startMatchTime = fill ? startMatchTime : NULL_LONG;
    d.endMatchTime = fill ? endMatchTime : NULL_LONG;
    if (extraConfig->outputSeqNum) d.seqNum = extraConfig->nextSeqNum++;
    startMatchTime = clockNow();
}

}  // namespace MatchingEnginePlugin
}  // namespace krv
