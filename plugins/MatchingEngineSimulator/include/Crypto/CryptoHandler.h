// The base of the per-symbol crypto handlers (snapshots and bars). Prices and
// quantities are fixed-point decimals: signed 128-bit integers at the
// handler's decimal scale, written into DECIMAL128 columns at that scale.
#pragma once

#include <list>
#include <map>
#include <string>
#include <vector>

#include "HandlerBase.h"

namespace krv {
namespace MatchingEnginePlugin {

// One crypto user order or cancel request; quantities and prices are
// unscaled decimals at the engine's scale.
struct CryptoUserOrderInfo {
    long long orderId = 0;
    bool isBuy = false;
    int orderType = 0;  // 0 market, 5 limit, 6 cancel request
    int128 orderQty = 0;
    int128 remainQty = 0;
    int128 price = 0;  // 0 when the input is null
    int direction = 1;
    int timeInForce = 0;
    long long timestamp = 0;
    long long lastQuoteTime = 0;
    long long activeTime = 0;
    long long sysReceiveTime = 0;
    long long userOrderId = 0;
    int128 orderPrice = 0;
};

struct CryptoOrderRemainInfo {
    int128 remainQty = 0;
    int128 priorQty = 0;
};

struct CryptoUserOrderCmp {
    bool operator()(const CryptoUserOrderInfo& a, const CryptoUserOrderInfo& b) const {
        if (a.price != b.price) return a.isBuy ? a.price > b.price : a.price < b.price;
        if (a.activeTime != b.activeTime) return a.activeTime < b.activeTime;
        return a.orderId < b.orderId;
    }
};

struct CryptoTradeDetail {
    long long orderId = 0;
    std::string symbol;
    int direction = 1;
    long long sendTime = 0;
    int128 orderPrice = 0;
    int128 orderQty = 0;
    long long tradeTime = 0;
    int128 tradePrice = 0;
    int128 tradeQty = 0;
    int orderStatus = 0;
    long long sysReceiveTime = 0;
    long long userOrderId = 0;
    std::string message;
    int128 openVolumeWithBetterPrice = NULL_INT128_DECIMAL;
    int128 openVolumeWithWorsePrice = NULL_INT128_DECIMAL;
    int128 openVolumeAtOrderPrice = NULL_INT128_DECIMAL;
    int128 priorOpenVolumeAtOrderPrice = NULL_INT128_DECIMAL;
    int depthWithBetterPrice = NULL_INT;
    int tradeRole = 0;
    long long seqNum = 0;
    long long insertTime = 0;
    long long startMatchTime = 0;
    long long endMatchTime = 0;
};

class CryptoHandler : public HandlerBase {
public:
    using OrderMap = std::map<CryptoUserOrderInfo, CryptoOrderRemainInfo, CryptoUserOrderCmp>;

    CryptoHandler(const std::string& symbol, const std::string& exchange, Config* config,
                  const OutputTableList& tables, int scale, ExtraType::MESExtraConfig& extraConfig);
    ~CryptoHandler() override;

    virtual void fillMatchResultTable(const std::string& symbol, const CryptoUserOrderInfo& order, long long time,
                                      int128 tradePrice, int128 tradeQty, int status, int128 priorQty,
                                      const std::string& message, bool withPosition) = 0;

    void outTradeDetail();
    void cancelUserOrder(CryptoUserOrderInfo& request, long long time);

    OrderMap buyOrders;
    OrderMap sellOrders;
    std::list<CryptoUserOrderInfo> pendingOrders;
    std::list<CryptoUserOrderInfo> pendingCancels;
    int128 upLimitPrice;
    int128 downLimitPrice = 0;
    int scale;
    // 100 x matchingRatio and 100 x orderBookMatchingRatio, rounded half away from zero.
    long long ratioPercent;
    long long orderBookRatioPercent;
    std::vector<CryptoTradeDetail> tradeDetails;

private:
    void refuse(CryptoUserOrderInfo& request, long long time, const std::string& reason);
    void writeRow(const CryptoTradeDetail& d);
};

}  // namespace MatchingEnginePlugin
}  // namespace krv
