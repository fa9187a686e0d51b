// The base of every per-symbol stock handler (tick, snapshot and bar): resting
// and pending user orders, the price band, board rules, the validity check of
// new orders, cancellation with its no-cancel windows, and the order-detail
// rows that wait to be written.
#pragma once

#include <string>
#include <vector>

#include "HandlerBase.h"
#include "RestingOrders.h"

namespace krv {
namespace MatchingEnginePlugin {

class StockHandler : public HandlerBase {
public:
    using UserOrderInfo = ExtraType::UserOrderInfo;
    using Orders = RestingOrders<UserOrderInfo, OrderRemainInfo, ExtraType::UserOrderCmp, PriceX1000, StockTradeDetail>;
    using OrderMap = Orders::OrderMap;

    StockHandler(const std::string& symbol, const std::string& exchange, Config* config,
                 const OutputTableList& tables, ExtraType::MESExtraConfig& extraConfig,
                 OrderDetailsLayoutSP layout = nullptr);
    ~StockHandler() override;

    // Sets the symbol's price band; an upper limit of 0 means none.
    // Throws when the upper limit is below the lower one, leaving the band as it was.
    void setPriceBand(PriceX1000 upLimitPrice, PriceX1000 downLimitPrice);
    // Writes the buffered rows to orderDetailsOutput and empties the buffer.
    void outTradeDetail();

protected:
    // Appends one row for the order to the buffered rows. `withPosition`
    // says whether the queue-position fields are computed or left null.
    virtual void fillMatchResultTable(const std::string& symbol, const UserOrderInfo& order, long long time,
                                      double tradePrice, long long tradeQty, int status, long long priorQty,
                                      const std::string& message, bool withPosition) = 0;

    // "" when the order passes, else the reason.
    std::string isValidUserOrder(const UserOrderInfo& order) const;
    void rejectOrder(UserOrderInfo& order, long long time, int status, const std::string& reason);
    // The acknowledgement row, at most once per order.
    void outputEntrustInfo(UserOrderInfo& order, long long time, long long priorQty, bool withPosition);
    void cancelRemainQty(UserOrderInfo& order, long long time, long long priorQty, bool withPosition);
    void cancelUserOrder(UserOrderInfo& request, long long time, bool allowPending);
    // At the 15:00 quote in mutual-trigger mode: waiting cancels are refused,
    // waiting market orders refused, waiting limit orders checked and rested.
    void releaseWaitingOrdersAtMutualTriggerClose(long long time);

    Orders orders_;
    bool quoteApplied = false;
    int boardType = 0;     // 0 ordinary, 1 XSHG "68", 2 XSHG "11" / XSHE "12"
    int exchangeCode = 2;  // 0 XSHG, 2 others
    bool isDayBar;
    bool inUserOrderInsert = false;
};

}  // namespace MatchingEnginePlugin
}  // namespace krv
