// The base of every per-symbol stock handler (tick, snapshot and bar): resting
// and pending user orders, the price band, board rules, the validity check of
// new orders, cancellation with its no-cancel windows, and the order-detail
// rows that wait to be written.
#pragma once

#include <list>
#include <map>
#include <string>
#include <vector>

#include "HandlerBase.h"

namespace krv {
namespace MatchingEnginePlugin {

class StockHandler : public HandlerBase {
public:
    using UserOrderInfo = ExtraType::UserOrderInfo;
    using OrderMap = std::map<UserOrderInfo, OrderRemainInfo, ExtraType::UserOrderCmp>;

    StockHandler(const std::string& symbol, const std::string& exchange, Config* config,
                 const OutputTableList& tables, ExtraType::MESExtraConfig& extraConfig);
    ~StockHandler() override;

    // Appends one row for the order to tradeDetails. `withPosition` says
    // whether the queue-position fields are computed or left null.
    virtual void fillMatchResultTable(const std::string& symbol, const UserOrderInfo& order, long long time,
                                      double tradePrice, long long tradeQty, int status, long long priorQty,
                                      const std::string& message, bool withPosition) = 0;

    // Writes the buffered rows to orderDetailsOutput and empties the buffer.
    void outTradeDetail();
    // "" when the order passes, else the reason.
    std::string isValidUserOrder(const UserOrderInfo& order) const;
    void rejectOrder(UserOrderInfo& order, long long time, int status, const std::string& reason);
    // The acknowledgement row, at most once per order.
    void outputEntrustInfo(UserOrderInfo& order, long long time, long long priorQty, bool withPosition);
    void cancelRemainQty(UserOrderInfo& order, long long time, long long priorQty, bool withPosition);
    void cancelUserOrder(UserOrderInfo& request, long long time, bool allowPending);
    // At the 15:00 quote in mutual-trigger mode: pending cancels are refused,
    // pending market orders refused, pending limit orders checked and rested.
    void triggerMarketOrderAfter1500InMutualTrigger(long long time);

    OrderMap buyOrders;
    OrderMap sellOrders;
    std::list<UserOrderInfo> pendingOrders;
    std::list<UserOrderInfo> pendingCancels;
    long long upLimitPrice;
    long long downLimitPrice = 0;
    bool quoteApplied = false;
    int boardType = 0;     // 0 ordinary, 1 XSHG "68", 2 XSHG "11" / XSHE "12"
    int exchangeCode = 2;  // 0 XSHG, 2 others
    bool isDayBar;
    bool inUserOrderInsert = false;
    std::vector<StockTradeDetail> tradeDetails;

private:
    // Searches one side for the request's id; true when found.
    bool cancelResting(OrderMap& orders, UserOrderInfo& request, long long time);
    bool inTradingHours(long long time) const;
};

}  // namespace MatchingEnginePlugin
}  // namespace krv
