// The crypto account's orders: checks, reservation, the matching engine's
// reports (fills, cancels, rejections) and the close-out at the end.
#include <algorithm>

#include "Crypto/CryptoMidLowSnapshotEngine.h"
#include "Crypto/CryptoSnapshotEngine.h"
#include "Crypto/CryptocurrencyEngine.h"
#include "krv/exceptions.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// The trade-table fields the fill path reads, by their position in tradeColumns_.
enum TradeField { T_ORDER_ID = 0, T_TRADE_TIME = 6, T_TRADE_PRICE = 7, T_TRADE_QTY = 8, T_STATUS = 9, T_FLAG = 11 };

Dec decimalAt(const ConstantSP& column, INDEX row) {
    int128 raw = 0;
    static_cast<Vector*>(column.get())->getDecimal128(row, 1, 8, &raw);
    return Dec::fromRaw(raw);
}

// The account's matching engine is made with the first quotation table: an
// order before it finds no market to go to.
[[noreturn]] void noMarketData(const std::string& symbol) {
    throw RuntimeException("[PLUGIN::BACKTEST] Market data for symbol " + symbol +
                           " has not been received yet, and its last price is unavailable.");
}

}  // namespace

namespace {

// Hands an order or a cancel request to the account's bar or snapshot engine.
class OrderSink {
public:
    OrderSink(const ConstantSP& engine, MatchingEnginePlugin::CryptoSnapshotEngine* snapshot, bool bar,
              const std::string& symbol) {
        if (bar) {
            bar_ = dynamic_cast<MatchingEnginePlugin::CryptoMidLowSnapshotEngine*>(engine.get());
            if (bar_ == nullptr) noMarketData(symbol);
        } else {
            snapshot_ = snapshot;
            if (snapshot_ == nullptr) noMarketData(symbol);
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
    ++size_;
}

int OrderEventLog::textOf(const std::string& text, int& last) {
    if (last >= 0 && texts_[static_cast<size_t>(last)] == text) return last;
    auto found = positions_.find(text);
    if (found != positions_.end()) return last = found->second;
    const int position = static_cast<int>(texts_.size());
    texts_.push_back(text);
    positions_.emplace(text, position);
    return last = position;
}

int CryptocurrencyEngine::submitOrder(long long orderId, OrderInfo& order) {
    if (!manager->hasSecurity(order.symbol))
        throw IllegalArgumentException("submitOrder", "[PLUGIN::BACKTEST] unknown symbol " + order.symbol + " in " +
                                                          accountName + " account");
    order.timestamp = currentTime;
    SecurityOrder security;
    security.longSide = order.direction == 1 || order.direction == 3;
    security.opening = order.direction == 1 || order.direction == 2;
    if (!(order.direction == 1 || order.direction == 3) && accountName == "spot")
        throw IllegalArgumentException("submitOrder", "[PLUGIN::BACKTEST] spot does not support sell_open/buy_close");
    if (security.opening && order.orderType == 0) order.price = manager->security(order.symbol).lastPrice;
    security.quantity = order.orderQty;
    security.price = order.price;
    if (!(order.price > Dec(0)))
        throw IllegalArgumentException("submitOrder", "[PLUGIN::BACKTEST] order price should greater than zero.");
    // Resolved before anything is reserved, so a missing engine changes nothing.
    const bool bar = quotationType == QUOTE_BAR;
    OrderSink sink(matchEngine, bar ? nullptr : snapshotEngine(), bar, order.symbol);
    if (!manager->prepareOrder(order.symbol, security)) {
        rejectUserOrder(orderId, order);
        return 0;
    }
    accountOpenOrders.emplace(orderId, order);
    manager->commitOrder(orderId, order.symbol, security);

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

void CryptocurrencyEngine::rejectUserOrder(long long orderId, OrderInfo& order) {
    order.status = OS_REJECTED;
    order.updateTime = currentTime;
    orderHistory.append(orderId, order);
    appendTradeDetailRealtimeTable(orderId, order);
    orderTradeDict.setValues(orderId, order);
    if (policy) policy->onOrder(callbackHeap, orderTradeDict.orderMsg);
}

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
    std::vector<long long> selected;
    if (!orderIds.empty()) {
        for (long id : orderIds) {
            auto it = accountOpenOrders.find(id);
            if (it != accountOpenOrders.end() && matches(it->second)) selected.push_back(id);
        }
    } else {
        for (const auto& entry : accountOpenOrders)
            if (matches(entry.second)) selected.push_back(entry.first);
        std::sort(selected.begin(), selected.end());
    }
    for (long long id : selected) cancelOrder(id);
}

void CryptocurrencyEngine::cancelOrder(long long orderId) {
    auto it = accountOpenOrders.find(orderId);
    if (it == accountOpenOrders.end()) return;
    const std::string symbol = it->second.symbol;
    MatchingEnginePlugin::CryptoUserOrderInfo cancel;
    cancel.orderId = orderId;
    cancel.orderType = 6;
    cancel.direction = 0;
    cancel.timestamp = currentTime;
    const bool bar = quotationType == QUOTE_BAR;
    OrderSink(matchEngine, bar ? nullptr : snapshotEngine(), bar, symbol).submit(symbol, cancel);
}

void CryptocurrencyEngine::closeOrders() {
    std::vector<long long> ids;
    ids.reserve(accountOpenOrders.size());
    for (const auto& entry : accountOpenOrders) ids.push_back(entry.first);
    std::sort(ids.begin(), ids.end());
    for (long long id : ids) {
        OrderInfo& order = accountOpenOrders.at(id);
        order.status = OS_CLOSED_AT_END;
        order.tradeQty = order.orderQty - order.totalVolume;
        order.updateTime = currentTime;
        orderHistory.append(id, order);
        appendTradeDetailRealtimeTable(id, order);
        manager->cancelOrder(id, order.symbol);
    }
    accountOpenOrders.clear();
    // Entries of filled orders: an opening one gives back what its fills left reserved.
    manager->releaseOrders();
}

void CryptocurrencyEngine::onTrade(std::vector<ConstantSP>& columns) {
    if (columns.empty() || tradeColumns_.empty()) return;
    const INDEX rows = columns[0]->size();
    auto column = [&](int field) -> const ConstantSP& { return columns[tradeColumns_[field]]; };
    auto read = [&](INDEX i) {
        return TradeRow{column(T_ORDER_ID)->getLong(i), column(T_TRADE_TIME)->getLong(i),
                        column(T_STATUS)->getInt(i), column(T_FLAG)->getInt(i) == 2,
                        SecurityData{decimalAt(column(T_TRADE_QTY), i), decimalAt(column(T_TRADE_PRICE), i)}};
    };
    if (rows == 1) {
        applyTradeRow(read(0));
        return;
    }
    // A callback may trade and so append to this table again before the
    // rows below are read: take them all first.
    std::vector<TradeRow> block;
    block.reserve(static_cast<size_t>(rows));
    for (INDEX i = 0; i < rows; ++i) block.push_back(read(i));
    for (const TradeRow& row : block) applyTradeRow(row);
}

void CryptocurrencyEngine::onTradeDetail(const MatchingEnginePlugin::CryptoTradeDetail& d) {
    applyTradeRow(TradeRow{d.orderId, d.tradeTime, d.orderStatus, d.tradeRole == 2,
                           SecurityData{Dec::fromRaw(d.tradeQty), Dec::fromRaw(d.tradePrice)}});
}

void CryptocurrencyEngine::applyTradeRow(const TradeRow& row) {
    // A report for an order the account no longer holds changes nothing and calls nothing.
    auto it = accountOpenOrders.find(row.orderId);
    if (it == accountOpenOrders.end()) return;
    const bool filled = row.status == OS_PARTIAL || row.status == OS_FILLED;
    updatePosition(row.orderId, it->second, row.time, row.status, filled, row.fill, row.taker);
    if (row.status == OS_FILLED || row.status == OS_CANCELLED || row.status == OS_REJECTED)
        accountOpenOrders.erase(row.orderId);
    if (policy) {
        policy->onOrder(callbackHeap, orderTradeDict.orderMsg);
        if (filled) policy->onTrade(callbackHeap, orderTradeDict.newTradeMsg());
    }
}

void CryptocurrencyEngine::updatePosition(long long orderId, OrderInfo& order, long long time, int state, bool filled,
                                          const SecurityData& fill, bool taker) {
    order.status = state;
    order.updateTime = time;
    if (filled) {
        filledToday = true;
        order.tradePrice = fill.price;
        order.tradeQty = fill.qty;
        FillResult result;
        if (order.direction == 1 || order.direction == 2) {
            result = manager->openPosition(orderId, order.symbol, fill, taker);
            if (!result.cashOk)
                throw RuntimeException("run out of cash when opening position at timestamp " +
                                       std::to_string(currentTime));
            updateMaxMarginRatio();
        } else {
            result = manager->closePosition(orderId, order.symbol, fill, taker);
        }
        order.totalVolume = order.totalVolume + fill.qty;
        order.totalFee = order.totalFee + result.fee;
        order.totalValue = order.totalValue + fill.price * fill.qty;
        // A filled order's entry goes; what it still holds reserved stays counted.
        if (state == OS_FILLED) manager->retireOrder(orderId, order.symbol);
    } else if (state == OS_CANCELLED || state == OS_REJECTED) {
        // A cancelled or rejected order gives back what it still holds reserved.
        manager->cancelOrder(orderId, order.symbol);
    }
    orderHistory.append(orderId, order);
    appendTradeDetailRealtimeTable(orderId, order);
    orderTradeDict.setValues(orderId, order);
    checkMaintenanceMargin();
    appendPositionRealtimeTable();
    appendTotalPortfoliosRealtimeTable();
}

}  // namespace BacktestPlugin
}  // namespace krv
