#include "Crypto/CryptoHandler.h"

#include <cmath>

namespace krv {
namespace MatchingEnginePlugin {

namespace {
const int128 INT128_MAX_VALUE = static_cast<int128>(~static_cast<unsigned __int128>(0) >> 1);
}

CryptoHandler::CryptoHandler(const std::string& symbol, const std::string& exchange, Config* config,
                             const OutputTableList& tables, int scale, ExtraType::MESExtraConfig& extraConfig,
                             OrderDetailsLayoutSP layout)
    : HandlerBase(symbol, exchange, config, tables, extraConfig, true, std::move(layout)),
      orders_(INT128_MAX_VALUE),
      scale(scale),
      ratioPercent(std::llround(config->matchingRatio * 100)),
      orderBookRatioPercent(std::llround(config->orderBookMatchingRatio * 100)) {
    decimalScale_ = scale;
}

CryptoHandler::~CryptoHandler() = default;

OrderEvent CryptoHandler::eventOf(const CryptoTradeDetail& d, int scale) {
    OrderEvent e;
    e.kind = OrderEvent::kindOf(d.orderStatus);
    e.orderId = d.orderId;
    e.symbol = d.symbol;
    e.direction = d.direction;
    e.sendTime = d.sendTime;
    e.tradeTime = d.tradeTime;
    e.orderStatus = d.orderStatus;
    e.sysReceiveTime = d.sysReceiveTime;
    e.userOrderId = d.userOrderId;
    e.message = d.message;
    e.depthWithBetterPrice = d.depthWithBetterPrice;
    e.tradeRole = d.tradeRole;
    e.seqNum = d.seqNum;
    e.insertTime = d.insertTime;
    e.startMatchTime = d.startMatchTime;
    e.endMatchTime = d.endMatchTime;
    OrderEvent::Decimals& x = e.decimals;
    x.scale = scale;
    x.orderPrice = d.orderPrice;
    x.orderQty = d.orderQty;
    x.tradePrice = d.tradePrice;
    x.tradeQty = d.tradeQty;
    x.openVolumeWithBetterPrice = d.openVolumeWithBetterPrice;
    x.openVolumeWithWorsePrice = d.openVolumeWithWorsePrice;
    x.openVolumeAtOrderPrice = d.openVolumeAtOrderPrice;
    return e;
}

void CryptoHandler::outTradeDetail() {
    if (OrderEventSink* sink = eventSink()) {
        flushEvents(orders_.tradeDetails, *sink, [this](const CryptoTradeDetail& d) { return eventOf(d, scale); },
                    [](const CryptoTradeDetail&) {});
        return;
    }
    flushRows(orders_.tradeDetails, [this](const CryptoTradeDetail& d) { writeRow(d); });
}

void CryptoHandler::refuse(CryptoUserOrderInfo& request, long long time, const std::string& reason) {
    clearRefused(request);
    fillMatchResultTable(symbol, request, time, 0, 0, CANCEL_REJECTED, 0, reason, true);
}

void CryptoHandler::cancelUserOrder(CryptoUserOrderInfo& request, long long handledAt) {
    const long long time = cancelHandledAt(handledAt, request.timestamp);
    bool found = orders_.cancelResting(
        request,
        [&](const CryptoUserOrderInfo& order, const CryptoOrderRemainInfo& remain) {
            fillMatchResultTable(symbol, order, time, 0, remain.remainQty, CANCELLED, remain.priorQty, "", true);
        },
        [&] { refuse(request, time, CANCEL_MADE_TOO_EARLY); });
    if (!found) refuse(request, time, CANCEL_TARGET_NOT_FOUND);
}

}  // namespace MatchingEnginePlugin
}  // namespace krv
