// The start of an order-detail row, alike in the stock, futures and crypto
// handlers: a refused order or cancel is logged, then the row is appended
// with the order's fields and the trade's. The caller fills the queue
// position and trade-role columns.
#pragma once

#include <string>
#include <vector>

#include "MESExtraType.h"
#include "SimulatorPlugin.h"

namespace krv {
namespace MatchingEnginePlugin {

// `orderPrice` is the order's price as the rows hold it; rows of a status
// that does not keep the price show 0.
template <class Detail, class Order, class RowPrice, class Qty>
Detail& appendOrderDetail(std::vector<Detail>& details, const std::string& symbol, const Order& order, int direction,
                          long long sendTime, long long tradeTime, RowPrice orderPrice, RowPrice tradePrice,
                          Qty tradeQty, int status, const std::string& message) {
    if ((status == ORDER_REJECTED || status == CANCEL_REJECTED) && PluginMatchingEngineSimulatorPLUGIN_LOG_LEVEL <= 0)
        simulatorLogInfo((status == ORDER_REJECTED ? "reject user order: " : "reject cancel user order: ") + message);
    details.emplace_back();
    Detail& d = details.back();
    d.orderId = order.orderId;
    d.symbol = symbol;
    d.direction = direction;
    d.sendTime = sendTime;
    const bool keepsPrice = status == ORDER_REJECTED || status == PARTIALLY_FILLED || status == FILLED ||
                            status == CANCELLED || status == ACKNOWLEDGED;
    d.orderPrice = keepsPrice ? orderPrice : RowPrice(0);
    d.orderQty = order.orderQty;
    d.tradeTime = tradeTime;
    d.tradePrice = tradePrice;
    d.tradeQty = tradeQty;
    d.orderStatus = status;
    d.sysReceiveTime = order.sysReceiveTime;
    d.userOrderId = order.userOrderId;
    d.message = message;
    return d;
}

}  // namespace MatchingEnginePlugin
}  // namespace krv
