// What the futures snapshot and bar engines share: the exchange kind and the
// price scale the exchange name sets, the price band scaled by that scale,
// and the settings the futures and options backtests build handlers with.
#pragma once

#include <string>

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
        order.price = scalePrice(u.price, priceScale_);
        order.orderQty = u.qty;
        if (takesTimeInForce_) order.timeInForce = u.timeInForce;
        const long long id = order.orderId;
        this->submitOrder(u.symbol, order);
        return id;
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

    const int exchangeKind_;
    const double priceScale_;
    // Whether the engine's user orders carry a time in force (snapshot engines).
    bool takesTimeInForce_ = false;

private:
    static int kindOf(const std::string& exchange) {
        return exchange == "commodity" ? 1 : exchange == "equity" ? 2 : 3;
    }
};

}  // namespace MatchingEnginePlugin
}  // namespace krv
