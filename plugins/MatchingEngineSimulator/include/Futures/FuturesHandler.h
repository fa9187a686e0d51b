// The base of the per-symbol futures handlers (snapshots and bars): the
// exchange kind with its price scale, the no-cancel windows per exchange kind
// and the cancellation of stale orders at the trading-day cut.
#pragma once

#include <string>
#include <vector>

#include "HandlerBase.h"
#include "RestingOrders.h"

namespace krv {
namespace MatchingEnginePlugin {

// One futures user order or cancel request. Prices are at the handler's
// scale (FuturesScaledPrice); 0 means no price.
struct FuturesUserOrderInfo {
    long long orderId = 0;  // a cancel request: the id of the order to cancel
    bool isBuy = false;     // direction 1 or 4
    int orderType = 0;      // 0 market, 5 limit, 6 cancel request
    long long orderQty = 0;
    long long remainQty = 0;
    FuturesScaledPrice price = 0;
    int direction = 1;    // 1 to 4 as in the user's row
    int timeInForce = 0;  // 0 rest, 1 fill or kill, other: fill and kill
    long long timestamp = 0;      // order time
    long long lastQuoteTime = 0;  // the handler's last quote time at entry
    long long activeTime = 0;     // timestamp + latency: earliest time to trade or cancel
    long long sysReceiveTime = 0;
    long long userOrderId = 0;
    FuturesScaledPrice orderPrice = 0;  // price written to order-detail rows
    // The scale whose unit the price is not a whole number of (the order is
    // refused as it arrives); 0 when the price is on the handler's grid.
    double offGridScale = 0;

    long long sendTime() const { return timestamp; }
};

// Better price first (by the first order's side), then earlier active time, then smaller id.
struct FuturesUserOrderCmp {
    bool operator()(const FuturesUserOrderInfo& a, const FuturesUserOrderInfo& b) const {
        if (a.price != b.price) return a.isBuy ? a.price > b.price : a.price < b.price;
        if (a.activeTime != b.activeTime) return a.activeTime < b.activeTime;
        return a.orderId < b.orderId;
    }
};

using FutureTradeDetail = StockTradeDetail;

class FuturesHandler : public HandlerBase {
public:
    // Waiting orders and cancels come and go all day: their nodes are pooled.
    using Orders = RestingOrders<FuturesUserOrderInfo, OrderRemainInfo, FuturesUserOrderCmp, FuturesScaledPrice,
                                 FutureTradeDetail,
                                 std::list<FuturesUserOrderInfo, PooledNodeAllocator<FuturesUserOrderInfo>>>;
    using OrderMap = Orders::OrderMap;

    FuturesHandler(const std::string& symbol, const std::string& exchange, Config* config,
                   const OutputTableList& tables, ExtraType::MESExtraConfig& extraConfig,
                   OrderDetailsLayoutSP layout = nullptr);
    ~FuturesHandler() override;

    void outTradeDetail();

protected:
    virtual void fillMatchResultTable(const std::string& symbol, const FuturesUserOrderInfo& order, long long time,
                                      double tradePrice, long long tradeQty, int status, long long priorQty,
                                      const std::string& message, bool withPosition) = 0;

    void rejectOrder(FuturesUserOrderInfo& order, long long time, int status, const std::string& reason);
    // Writes an acknowledgement row on every call.
    void outputEntrustInfo(FuturesUserOrderInfo& order, long long time, long long priorQty, bool withPosition);
    // Handles a cancel request at `handledAt`; its rows carry cancelHandledAt's time.
    void cancelUserOrder(FuturesUserOrderInfo& request, long long handledAt);
    // Cancels the orders that entered before the latest 08:55 not after
    // `time` (every order when `all`).
    void cancelAllOrders(long long time, bool all);

    Orders orders_;
    int exchangeKind;   // 1 commodity, 2 equity, 3 universal
    // PRICE_SCALE_X1000 for kinds 1 and 2, PRICE_SCALE_X100000 for kind 3 or
    // when the engine was set to fine prices.
    double priceScale;
    // The commodity day-open cancel has run since the last reset.
    bool dayOpenCancelDone = false;
};

}  // namespace MatchingEnginePlugin
}  // namespace krv
