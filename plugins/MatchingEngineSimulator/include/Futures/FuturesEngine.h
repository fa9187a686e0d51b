// What the futures snapshot and bar engines share: the exchange kind and the
// price scale the exchange name sets, the price band scaled by that scale,
// and the settings the futures and options backtests build handlers with.
#pragma once

#include <string>

#include "krv/exceptions.h"

#include "FuturesCryptoEngine.h"

namespace krv {
namespace MatchingEnginePlugin {

template <class Handler>
class FuturesEngine : public FuturesCryptoEngine<Handler> {
public:
    // The band is scaled by the price scale and checked before it is stored.
    void setLimitDataWithSymbol(const std::string& symbol, double up, double down) override {
        this->setPriceBand(symbol, scalePrice(up, priceScale_), scalePrice(down, priceScale_));
    }

    // A typed order or cancel request takes the path of one row of a
    // user-order message; the price is scaled by the engine's price scale.
    long long submit(const UserOrder& u) override {
        OutputsThenEngine hold(*this);
        typename Handler::Order order;
        order.orderType = u.orderType;
        order.timestamp = u.time;
        order.direction = u.direction;
        if (order.orderType == CANCEL_ORDER) {
            order.orderId = u.userOrderId;
        } else {
            order.orderId = this->nextOrderId++;
            if (this->getArgument().config.outputUserOrderId) order.userOrderId = u.userOrderId;
        }
        priceOrder(order, u.price, priceScale_);
        order.orderQty = u.qty;
        if (takesTimeInForce_) order.timeInForce = u.timeInForce;
        const long long id = order.orderId;
        this->submitOrder(u.symbol, order);
        return id;
    }

    // Prices held at 1/100000 from now on, whatever the exchange kind: for a
    // backtest whose price ticks need more decimals than 1/1000 holds. Only
    // before the engine has its first handler.
    bool useFinePrices() override {
        if (this->handlerCount() != 0)
            throw RuntimeException("The price unit of the engine " + this->getEngineName() +
                                   " can change only before its first symbol.");
        priceScale_ = PRICE_SCALE_X100000;
        this->extraConfig.priceScale = priceScale_;
        return true;
    }

    // 1 "commodity", 2 "equity", 3 "universal".
    int exchangeKind() const { return exchangeKind_; }
    const std::string& exchange() { return this->getArgument().exchange; }
    double priceScale() const { return priceScale_; }
    Config& config() { return this->getArgument().config; }
    const OutputTableList& outputTables() { return this->getArgument().outputTables; }
    ExtraType::MESExtraConfig& extraSettings() { return this->extraConfig; }

protected:
    FuturesEngine(const std::string& engineType, EngineBuildContext& c, const EngineTexts& texts)
        : FuturesCryptoEngine<Handler>(engineType, c, texts),
          exchangeKind_(kindOf(this->getArgument().exchange)),
          priceScale_(exchangeKind_ == 3 ? PRICE_SCALE_X100000 : PRICE_SCALE_X1000) {}

    // The price of an order at `scale`; a price with more decimals than the
    // scale's unit holds marks the order for refusal (a limit order's).
    static void priceOrder(typename Handler::Order& order, double price, double scale) {
        order.price = scalePrice(price, scale);
        order.offGridScale = onPriceGrid(price, scale) ? 0 : scale;
    }

    const int exchangeKind_;
    double priceScale_;
    // Whether the engine's user orders carry a time in force (snapshot engines).
    bool takesTimeInForce_ = false;

private:
    static int kindOf(const std::string& exchange) {
        return exchange == "commodity" ? 1 : exchange == "equity" ? 2 : 3;
    }
};

}  // namespace MatchingEnginePlugin
}  // namespace krv
