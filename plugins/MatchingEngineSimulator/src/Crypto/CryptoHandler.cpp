#include "Crypto/CryptoHandler.h"

#include <cmath>

namespace krv {
namespace MatchingEnginePlugin {

namespace {
const int128 INT128_MAX_VALUE = static_cast<int128>(~static_cast<unsigned __int128>(0) >> 1);
}

CryptoHandler::CryptoHandler(const std::string& symbol, const std::string&, Config* config,
                             const OutputTableList& tables, int scale, ExtraType::MESExtraConfig& extraConfig)
    : HandlerBase(symbol, config, tables, extraConfig, true),
      upLimitPrice(INT128_MAX_VALUE),
      scale(scale),
      ratioPercent(std::llround(config->matchingRatio * 100)),
      orderBookRatioPercent(std::llround(config->orderBookMatchingRatio * 100)) {}

CryptoHandler::~CryptoHandler() = default;

void CryptoHandler::writeRow(const CryptoTradeDetail& d) {
    setLongCell(0, d.orderId);
    setStringCell(1, d.symbol);
    setIntCell(2, d.direction);
    setLongCell(3, d.sendTime);
    setDecimalCell(4, d.orderPrice);
    setDecimalCell(5, d.orderQty);
    setLongCell(6, d.tradeTime);
    setDecimalCell(7, d.tradePrice);
    setDecimalCell(8, d.tradeQty);
    setIntCell(9, d.orderStatus);
    setLongCell(10, d.sysReceiveTime);
    int c = 11;
    if (config->outputUserOrderId) setLongCell(c++, d.userOrderId);
    if (config->outputRejectDetails) setStringCell(c++, d.message);
    if (config->outputQueuePosition != 0) {
        setDecimalCell(c++, d.openVolumeWithBetterPrice);
        setDecimalCell(c++, d.openVolumeWithWorsePrice);
        setDecimalCell(c++, d.openVolumeAtOrderPrice);
        setDecimalCell(c++, NULL_INT128_DECIMAL);  // crypto rows carry no prior open volume
        setIntCell(c++, d.depthWithBetterPrice);
    }
    if (config->outputTradeRole) setIntCell(c++, d.tradeRole);
    if (extraConfig->outputSeqNum) setLongCell(c++, d.seqNum);
    if (config->outputTimeInfo) {
        setLongCell(c++, d.insertTime);
        setLongCell(c++, d.startMatchTime);
        setLongCell(c++, d.endMatchTime);
    }
}

void CryptoHandler::outTradeDetail() {
    flushRows(tradeDetails, [this](const CryptoTradeDetail& d) { writeRow(d); });
}

void CryptoHandler::refuse(CryptoUserOrderInfo& request, long long time, const std::string& reason) {
    clearRefused(request);
    fillMatchResultTable(symbol, request, time, 0, 0, CANCEL_REJECTED, 0, reason, true);
}

void CryptoHandler::cancelUserOrder(CryptoUserOrderInfo& request, long long time) {
    for (OrderMap* orders : {&buyOrders, &sellOrders}) {
        for (auto it = orders->begin(); it != orders->end(); ++it) {
            if (it->first.orderId != request.orderId) continue;
            if (request.timestamp > it->first.timestamp) {
                fillMatchResultTable(symbol, it->first, time, 0, it->second.remainQty, CANCELLED, it->second.priorQty,
                                     "", true);
                orders->erase(it);
            } else {
                refuse(request, time, "The cancelation of an order must be made later than the order time.");
            }
            return;
        }
    }
    refuse(request, time, "The order to be canceled does not exist or has been fully traded.");
}

}  // namespace MatchingEnginePlugin
}  // namespace krv
