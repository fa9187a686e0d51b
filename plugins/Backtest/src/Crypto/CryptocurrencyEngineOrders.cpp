// The crypto account's orders: checks, reservation, the matching engine's
// reports (fills, cancels, rejections) and the close-out at the end.
#include <algorithm>

#include "Crypto/CryptoMidLowSnapshotEngine.h"
#include "Crypto/CryptoSnapshotEngine.h"
#include "Crypto/CryptocurrencyEngine.h"
#include "core/OrderCodes.h"
#include "core/PriceBook.h"
#include "krv/exceptions.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// Hands an order or a cancel request to the account's bar or snapshot engine
// (made with the first quotation table: an order before it finds no market to
// go to, and is refused as unpriced).
class OrderSink {
public:
    // submit() only tests bar_, so it relies on refuseUnpriced not returning: with both pointers
    // null it would call through a null snapshot_.
    OrderSink(const ConstantSP& engine, MatchingEnginePlugin::CryptoSnapshotEngine* snapshot, bool bar,
              const std::string& symbol) {
        if (bar) {
            bar_ = dynamic_cast<MatchingEnginePlugin::CryptoMidLowSnapshotEngine*>(engine.get());
            if (bar_ == nullptr) refuseUnpriced(symbol);
        } else {
            snapshot_ = snapshot;
            if (snapshot_ == nullptr) refuseUnpriced(symbol);
        }
    }
    void submit(const std::string& symbol, MatchingEnginePlugin::CryptoUserOrderInfo& order) {
        if (bar_ != nullptr)
            bar_->submitOrder(symbol, order);
        else
            snapshot_->submitOrder(symbol, order);
    }

private:
    MatchingEnginePlugin::CryptoMidLowSnapshotEngine* bar_ = nullptr;
    MatchingEnginePlugin::CryptoSnapshotEngine* snapshot_ = nullptr;
};

}  // namespace

// Row size_ splits into block and offset: with 8192 rows per block, row 8191 is the last of block
// 0 and row 8192 is offset 0 of block 1, which is allocated at that moment.
void OrderEventLog::append(long long id, const OrderInfo& o) {
    const size_t at = size_ % BLOCK_ROWS;
    if (at == 0 && size_ / BLOCK_ROWS == blocks_.size()) blocks_.emplace_back(new Event[BLOCK_ROWS]);
    Event& e = blocks_[size_ / BLOCK_ROWS][at];
    e.orderId = id;
    e.symbol = textOf(o.symbol, lastSymbol_);
    e.direction = o.direction;
    e.timestamp = o.timestamp;
    e.price = o.price;
    e.orderQty = o.orderQty;
    e.updateTime = o.updateTime;
    e.tradePrice = o.tradePrice;
    e.tradeQty = o.tradeQty;
    e.status = o.status;
    e.label = textOf(o.label, lastLabel_);
    // Counted last, so a row whose texts could not be stored stays outside size() and the next
    // append writes over it, in the block already allocated.
    ++size_;
}

// Consecutive rows often repeat a symbol or label, so the position used last is compared first and
// the hash lookup is skipped on a match. Positions stay valid because texts_ only grows, and each
// return path leaves `last` at the position found.
int OrderEventLog::textOf(const std::string& text, int& last) {
    if (last >= 0 && texts_[static_cast<size_t>(last)] == text) return last;
    auto found = positions_.find(text);
    if (found != positions_.end()) return last = found->second;
    const int position = static_cast<int>(texts_.size());
    texts_.push_back(text);
    positions_.emplace(text, position);
    return last = position;
}

// Invalid input throws before anything is reserved. An order the account cannot take is instead
// recorded as rejected, and the return value is 0 in that case too, so callers learn of it from
// the order's status or the onOrder callback.
int CryptocurrencyEngine::submitOrder(long long orderId, OrderInfo& order) {
    if (!account_->hasSecurity(order.symbol))
        throw IllegalArgumentException("submitOrder", "[PLUGIN::BACKTEST] unknown symbol " + order.symbol + " in " +
                                                          accountName() + " account");
    order.timestamp = currentTime;
    SecurityOrder security;
    const Direction direction = static_cast<Direction>(order.direction);
    security.longSide = isLongSide(direction);
    security.opening = isOpeningDirection(direction);
    if (!security.longSide && accountName() == "spot")
        throw IllegalArgumentException("submitOrder", "[PLUGIN::BACKTEST] spot does not support sell_open/buy_close");
    // An opening market order is priced at the last price, so that the account has a figure to
    // check and reserve against. A closing market order keeps the price it came with, which must
    // therefore also pass the checks below.
    if (security.opening && order.orderType == toCode(OrderTypeCode::MARKET))
        order.price = account_->security(order.symbol).lastPrice;
    security.quantity = order.orderQty;
    security.price = order.price;
    // As every account kind words it.
    if (order.price < Dec(0))
        throw IllegalArgumentException("submitOrder", "[PLUGIN::BACKTEST] Order price can't less than zero.");
    // Negative prices are already gone, so this catches zero, including an opening market order on
    // a symbol whose last price is still zero.
    if (!(order.price > Dec(0)))
        throw IllegalArgumentException("submitOrder", order.orderType == toCode(OrderTypeCode::LIMIT)
                                                          ? "[PLUGIN::BACKTEST] Order price of a limit order must be greater than zero."
                                                          : "[PLUGIN::BACKTEST] Order price must be greater than zero.");
    // Resolved before anything is reserved, so a missing engine changes nothing.
    const bool bar = quotationType == QUOTE_BAR;
    OrderSink sink(matchEngine, bar ? nullptr : snapshotEngine(), bar, order.symbol);
    if (!account_->prepareOrder(order.symbol, security)) {
        rejectUserOrder(orderId, order);
        return 0;
    }
    // The entry and the reservation must exist before the order reaches the engine: onOrderEvent
    // drops reports for ids it does not find here. The map holds its own copy, so later fills
    // update that and not the caller's `order`.
    accountOpenOrders.emplace(orderId, order);
    account_->commitOrder(orderId, order.symbol, security);

    MatchingEnginePlugin::CryptoUserOrderInfo user;
    user.orderId = orderId;
    user.orderType = order.orderType;
    user.orderQty = order.orderQty.raw();
    user.price = order.price.raw();
    user.direction = order.direction;
    user.timeInForce = order.timeInForce;
    user.timestamp = order.timestamp;
    sink.submit(order.symbol, user);
    return 0;
}

// The order never entered accountOpenOrders, so there is nothing to erase or release. The shared
// message is refreshed before the callback that passes it on.
void CryptocurrencyEngine::rejectUserOrder(long long orderId, OrderInfo& order) {
    order.status = OS_REJECTED;
    order.updateTime = currentTime;
    orderHistory.append(orderId, order);
    appendTradeDetailRealtimeTable(orderId, order);
    orderTradeDict.setValues(orderId, order);
    if (policy()) policy()->onOrder(callbackHeap(), orderTradeDict.orderMsg);
}

// An empty symbol or label matches every order, and an empty id list means all open orders. Given
// ids are still filtered: id 7 with symbol "A" is cancelled only if order 7 is open and on "A".
void CryptocurrencyEngine::cancelOrder(const std::vector<long>& orderIds, const std::string& symbol,
                                       const std::string& label) {
    auto matches = [&](const OrderInfo& o) {
        return (label.empty() || label == o.label) && (symbol.empty() || symbol == o.symbol);
    };
    if (orderIds.size() == 1) {
        auto it = accountOpenOrders.find(orderIds[0]);
        if (it != accountOpenOrders.end() && matches(it->second)) cancelOrder(orderIds[0]);
        return;
    }
    // Ids are collected first because a cancel report erases from accountOpenOrders, which would
    // break a loop running over the map.
    std::vector<long long> selected;
    if (!orderIds.empty()) {
        for (long id : orderIds) {
            auto it = accountOpenOrders.find(id);
            if (it != accountOpenOrders.end() && matches(it->second)) selected.push_back(id);
        }
    } else {
        for (const auto& entry : accountOpenOrders)
            if (matches(entry.second)) selected.push_back(entry.first);
        // The hash map has no defined order; sorting makes the cancel sequence repeatable.
        std::sort(selected.begin(), selected.end());
    }
    for (long long id : selected) cancelOrder(id);
}

// Only sends the request. The order stays open, with its reservation, until the engine's report
// comes back through onOrderEvent.
void CryptocurrencyEngine::cancelOrder(long long orderId) {
    auto it = accountOpenOrders.find(orderId);
    if (it == accountOpenOrders.end()) return;
    // Copied, since the entry may be erased if the report arrives during submit.
    const std::string symbol = it->second.symbol;
    MatchingEnginePlugin::CryptoUserOrderInfo cancel;
    cancel.orderId = orderId;
    cancel.orderType = toCode(OrderTypeCode::CANCEL);
    cancel.direction = toCode(Direction::NONE);
    cancel.timestamp = currentTime;
    const bool bar = quotationType == QUOTE_BAR;
    OrderSink(matchEngine, bar ? nullptr : snapshotEngine(), bar, symbol).submit(symbol, cancel);
}

// Closes the orders in the account alone: no request goes to the matching engine and no strategy
// callback runs.
void CryptocurrencyEngine::closeOrders() {
    std::vector<long long> ids;
    ids.reserve(accountOpenOrders.size());
    for (const auto& entry : accountOpenOrders) ids.push_back(entry.first);
    std::sort(ids.begin(), ids.end());
    for (long long id : ids) {
        OrderInfo& order = accountOpenOrders.at(id);
        order.status = OS_CLOSED_AT_END;
        // Here tradeQty carries the unfilled remainder: an order for 10 with 4 filled records 6.
        order.tradeQty = order.orderQty - order.totalVolume;
        order.updateTime = currentTime;
        orderHistory.append(id, order);
        appendTradeDetailRealtimeTable(id, order);
        account_->cancelOrder(id, order.symbol);
    }
    accountOpenOrders.clear();
    // Entries of filled orders: an opening one gives back what its fills left reserved.
    account_->releaseOrders();
}

void CryptocurrencyEngine::onOrderEvent(const MatchingEnginePlugin::OrderEvent& event) {
    // A report for an order the account no longer holds changes nothing and calls nothing.
    auto it = accountOpenOrders.find(event.orderId);
    if (it == accountOpenOrders.end()) return;
    const int status = event.orderStatus;
    const bool filled = status == OS_PARTIAL || status == OS_FILLED;
    // Prices and quantities are read exactly from the engine's decimals.
    if (filled && event.decimals.scale < 0)
        throw RuntimeException("[PLUGIN::BACKTEST] The matching engine reported a fill without its decimals.");
    fill_.assign(event);
    bookFill(event.orderId, it->second, fill_);
    // Erased only after bookFill, which works on the entry by reference, and before the callbacks,
    // so a strategy looking at its open orders no longer sees a finished one. Partly filled orders
    // stay.
    if (status == OS_FILLED || status == OS_CANCELLED || status == OS_REJECTED) accountOpenOrders.erase(event.orderId);
    if (policy()) {
        policy()->onOrder(callbackHeap(), orderTradeDict.orderMsg);
        if (filled) policy()->onTrade(callbackHeap(), orderTradeDict.newTradeMsg());
    }
}

// checkFill must come first, while order and account are both untouched. The account then books,
// and the order takes its figures from lastBooking(), so nothing may book in between.
void CryptocurrencyEngine::bookFill(long long orderId, OrderInfo& order, const Fill& fill) {
    // The account refuses a fill it cannot book before anything changes.
    account_->checkFill(fill, nullptr, true);
    order.status = static_cast<int>(fill.orderStatus);
    order.updateTime = fill.tradeTime;
    const bool filled = fill.isTrade();
    if (filled) filledToday = true;
    account_->bookFill(fill, unreadOrder_);
    if (filled) {
        const SecurityData& trade = account_->lastBooking().trade;
        const FillResult& result = account_->lastBooking().result;
        order.tradePrice = trade.price;
        order.tradeQty = trade.qty;
        // Only opening fills are stopped for lack of cash and only they update the maximum margin
        // ratio; closing fills skip both.
        if (isOpeningDirection(static_cast<Direction>(order.direction))) {
            if (!result.cashOk)
                throw RuntimeException("run out of cash when opening position at timestamp " +
                                       std::to_string(currentTime));
            updateMaxMarginRatio();
        }
        // Totals accumulate while tradePrice and tradeQty hold the latest fill: 2 at 100, then 3
        // at 110, gives volume 5, value 530, price 110 and quantity 3.
        order.totalVolume = order.totalVolume + trade.qty;
        order.totalFee = order.totalFee + result.fee;
        order.totalValue = order.totalValue + trade.price * trade.qty;
    }
    // Runs for cancels and rejections too, whose rows keep the figures of the order's last fill,
    // if it had one.
    orderHistory.append(orderId, order);
    appendTradeDetailRealtimeTable(orderId, order);
    orderTradeDict.setValues(orderId, order);
    checkMaintenanceMargin();
    appendPositionRealtimeTable();
    appendTotalPortfoliosRealtimeTable();
}

}  // namespace BacktestPlugin
}  // namespace krv
