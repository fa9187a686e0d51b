// The base of the per-symbol crypto handlers (snapshots and bars). Prices and
// quantities are fixed-point decimals: signed 128-bit integers at the
// handler's decimal scale, written into DECIMAL128 columns at that scale.
#pragma once

#include <string>
#include <vector>

#include "HandlerBase.h"
#include "RestingOrders.h"

namespace krv {
namespace MatchingEnginePlugin {

// One crypto user order or cancel request; quantities and prices are
// unscaled decimals at the engine's scale (ScaledDecimal).
struct CryptoUserOrderInfo {
    long long orderId = 0;
    bool isBuy = false;
    int orderType = 0;  // 0 market, 5 limit, 6 cancel request
    ScaledDecimal orderQty = 0;
    ScaledDecimal remainQty = 0;
    ScaledDecimal price = 0;  // 0 when the input is null
    int direction = 1;
    int timeInForce = 0;
    long long timestamp = 0;
    long long lastQuoteTime = 0;
    long long activeTime = 0;
    long long sysReceiveTime = 0;
    long long userOrderId = 0;
    ScaledDecimal orderPrice = 0;
    // Crypto prices are decimals at the engine's own scale: always 0.
    double offGridScale = 0;

    long long sendTime() const { return timestamp; }
};

struct CryptoOrderRemainInfo {
    ScaledDecimal remainQty = 0;
    ScaledDecimal priorQty = 0;
};

struct CryptoUserOrderCmp {
    bool operator()(const CryptoUserOrderInfo& a, const CryptoUserOrderInfo& b) const {
        if (a.price != b.price) return a.isBuy ? a.price > b.price : a.price < b.price;
        if (a.activeTime != b.activeTime) return a.activeTime < b.activeTime;
        return a.orderId < b.orderId;
    }
};

struct CryptoTradeDetail {
    // Crypto rows carry no prior open volume: its column is null.
    static constexpr bool CARRIES_PRIOR_OPEN_VOLUME = false;

    long long orderId = 0;
    std::string symbol;
    int direction = 1;
    long long sendTime = 0;
    ScaledDecimal orderPrice = 0;
    ScaledDecimal orderQty = 0;
    long long tradeTime = 0;
    ScaledDecimal tradePrice = 0;
    ScaledDecimal tradeQty = 0;
    int orderStatus = 0;
    long long sysReceiveTime = 0;
    long long userOrderId = 0;
    std::string message;
    ScaledDecimal openVolumeWithBetterPrice = NULL_INT128_DECIMAL;
    ScaledDecimal openVolumeWithWorsePrice = NULL_INT128_DECIMAL;
    ScaledDecimal openVolumeAtOrderPrice = NULL_INT128_DECIMAL;
    ScaledDecimal priorOpenVolumeAtOrderPrice = NULL_INT128_DECIMAL;
    int depthWithBetterPrice = NULL_INT;
    int tradeRole = 0;
    long long seqNum = 0;
    long long insertTime = 0;
    long long startMatchTime = 0;
    long long endMatchTime = 0;
};

class CryptoHandler : public HandlerBase {
public:
    using Orders =
        RestingOrders<CryptoUserOrderInfo, CryptoOrderRemainInfo, CryptoUserOrderCmp, ScaledDecimal, CryptoTradeDetail>;
    using OrderMap = Orders::OrderMap;

    CryptoHandler(const std::string& symbol, const std::string& exchange, Config* config,
                  const OutputTableList& tables, int scale, ExtraType::MESExtraConfig& extraConfig,
                  OrderDetailsLayoutSP layout = nullptr);
    ~CryptoHandler() override;

    // Hands the buffered order-detail records to the engine's event sink,
    // or writes them to the order-detail table when it has none.
    void outTradeDetail();
    // The event of a record at `scale`: prices and quantities exact in its
    // decimals.
    static OrderEvent eventOf(const CryptoTradeDetail& detail, int scale);

protected:
    virtual void fillMatchResultTable(const std::string& symbol, const CryptoUserOrderInfo& order, long long time,
                                      ScaledDecimal tradePrice, ScaledDecimal tradeQty, int status,
                                      ScaledDecimal priorQty, const std::string& message, bool withPosition) = 0;

    // Handles a cancel request at `handledAt`; its rows carry cancelHandledAt's time.
    void cancelUserOrder(CryptoUserOrderInfo& request, long long handledAt);

    Orders orders_;
    int scale;  // the decimal scale of every price and quantity of the handler
    // 100 x matchingRatio and 100 x orderBookMatchingRatio, rounded half away from zero.
    long long ratioPercent;
    long long orderBookRatioPercent;

private:
    void refuse(CryptoUserOrderInfo& request, long long time, const std::string& reason);
};

}  // namespace MatchingEnginePlugin
}  // namespace krv
