#include "Stock/MidLowSnapshotHandler.h"

#include <algorithm>
#include <climits>

#include "SimulatorPlugin.h"
#include "TradingClock.h"
#include "krv/exceptions.h"
#include "krv/util.h"

namespace krv {
namespace MatchingEnginePlugin {

MidLowSnapshotHandler::MidLowSnapshotHandler(const std::string& symbol, const std::string& exchange, Config* config,
                                             const OutputTableList& tables, ExtraType::MESExtraConfig& extraConfig,
                                             OrderDetailsLayoutSP layout)
    : StockHandler(symbol, exchange, config, tables, extraConfig, std::move(layout)),
      dayMode(config->dataType != STOCK_MINUTE) {}

MidLowSnapshotHandler::~MidLowSnapshotHandler() = default;

long long MidLowSnapshotHandler::clockNow() const {
    return config->outputTimeInfo ? Util::getNanoEpochTime() + localTimeOffset : 0;
}

// ---- bars and user orders: the bar core ----

void MidLowSnapshotHandler::insertQuote(MidLowFreqHqInfo& bar) { Core::insertQuote(*this, bar); }

void MidLowSnapshotHandler::insertUserOrder(UserOrderInfo& order) {
    Core::insertUserOrder(*this, order);
    outTradeDetail();
}

MidLowSnapshotHandler::Qty MidLowSnapshotHandler::fillFor(const Bar& bar, const Order& order) const {
    // A null or negative volume offers nothing.
    long long q = std::min(order.remainQty, ratioShare(bar.volume, config->orderBookMatchingRatio));
    if (boardType == 2)
        q -= q % 10;
    else if (boardType != 1 && order.isBuy)
        q -= q % 100;
    return q;
}

// ---- results ----

ConstantSP MidLowSnapshotHandler::getOpenOrders() {
    // A bar has no book to place an order in.
    return openOrderTable([](const UserOrderInfo&, const OrderRemainInfo&, OrderLastPosition&) { return false; });
}

// The engine restarts the sequence numbers before it resets its handlers, so
// that the cancellation rows of all symbols take consecutive numbers.
void MidLowSnapshotHandler::reset(bool cancelOpen) { Core::reset(*this, cancelOpen); }

void MidLowSnapshotHandler::fillMatchResultTable(const std::string& sym, const UserOrderInfo& order, long long time,
                                                 double tradePrice, long long tradeQty, int status,
                                                 long long /*priorQty*/, const std::string& message,
                                                 bool /*withPosition*/) {
    StockTradeDetail& d = appendDetailRow(sym, order, time, tradePrice, tradeQty, status, message);
    // A bar has no queue: the position columns read 0.
    d.openVolumeWithBetterPrice = d.openVolumeWithWorsePrice = d.openVolumeAtOrderPrice = 0;
    d.priorOpenVolumeAtOrderPrice = 0;
    d.depthWithBetterPrice = 0;
    const bool fill = status == PARTIALLY_FILLED || status == FILLED;
    if (status == ACKNOWLEDGED) {
        d.tradeRole = 0;
    } else if (fill) {
        d.tradeRole = dayMode || freshOrderIds.erase(order.orderId) != 0 ? 2 : 1;
    } else {
        d.tradeRole = 3;
        freshOrderIds.erase(order.orderId);
    }
    d.insertTime = order.insertQuoteTime;
    d.startMatchTime = fill ? startMatchTime : NULL_LONG;
    d.endMatchTime = fill ? endMatchTime : NULL_LONG;
    if (extraConfig->outputSeqNum) d.seqNum = extraConfig->nextSeqNum++;
    startMatchTime = clockNow();
}

}  // namespace MatchingEnginePlugin
}  // namespace krv
