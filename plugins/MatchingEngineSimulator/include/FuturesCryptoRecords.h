// The quote records of the futures and crypto simulators: a futures snapshot,
// a crypto snapshot and a crypto bar, and the queue position of a crypto
// order with the order facts it is computed from. Futures prices are
// FuturesScaledPrice values, crypto prices and quantities ScaledDecimal values.
#pragma once

#include <vector>

#include "MESExtraType.h"

namespace krv {
namespace MatchingEnginePlugin {

namespace ExtraType {

constexpr int FUTURES_SNAPSHOT_LEVELS = 50;

// One futures snapshot. Levels beyond a side's depth are 0, and a level
// priced 0 ends its side for matching. A null high or low price is NULL_LONG.
struct FuturesSnapshotInfo {
    long long timestamp = 0;  // 0: no quote yet
    FuturesScaledPrice offerPrice[FUTURES_SNAPSHOT_LEVELS] = {};
    long long offerQty[FUTURES_SNAPSHOT_LEVELS] = {};
    FuturesScaledPrice bidPrice[FUTURES_SNAPSHOT_LEVELS] = {};
    long long bidQty[FUTURES_SNAPSHOT_LEVELS] = {};
    long long totalBidQty = 0;    // the budget of resting sells in one quote
    long long totalOfferQty = 0;  // the budget of resting buys in one quote
    FuturesScaledPrice lastPrice = 0;
    FuturesScaledPrice lowPrice = 0;
    FuturesScaledPrice highPrice = 0;
    FuturesScaledPrice upLimitPrice = 0;    // 0: none
    FuturesScaledPrice downLimitPrice = 0;  // 0: none
    int bidDepth = 0;
    int offerDepth = 0;
};

// The order facts a crypto queue position is computed from.
struct CryptoMatchTraceUserInfo {
    bool isBuy = false;
    ScaledDecimal price = 0;
    long long dueTime = 0;
    int levelTag = 0;
};

}  // namespace ExtraType

// One crypto snapshot; a side's depth is the length of its vectors, and a
// level priced 0 ends the side for matching. A null high or low price is
// NULL_INT128_DECIMAL.
struct CryptoSnapshotInfoExtra {
    long long timestamp = 0;  // 0: no quote yet
    std::vector<ScaledDecimal> offerPrice;
    std::vector<ScaledDecimal> offerQty;
    std::vector<ScaledDecimal> bidPrice;
    std::vector<ScaledDecimal> bidQty;
    ScaledDecimal totalBidQty = 0;
    ScaledDecimal totalOfferQty = 0;
    ScaledDecimal lastPrice = 0;
    ScaledDecimal lowPrice = 0;
    ScaledDecimal highPrice = 0;
    ScaledDecimal upLimitPrice = 0;    // 0: none
    ScaledDecimal downLimitPrice = 0;  // 0: none
    // Trades of the quote; no matching step reads them.
    std::vector<ScaledDecimal> tradePrice;
    std::vector<ScaledDecimal> tradeQty;
};

// One crypto minute or day bar.
struct CryptoMidFreqHqInfo {
    long long timestamp = 0;  // 0: no bar yet
    ScaledDecimal open = 0;
    ScaledDecimal low = 0;
    ScaledDecimal high = 0;
    ScaledDecimal close = 0;
    ScaledDecimal volume = 0;
    ScaledDecimal amount = 0;  // not read by matching
    ScaledDecimal upLimitPrice = 0;    // 0: no limit
    ScaledDecimal downLimitPrice = 0;  // 0: no limit
};

// Where a resting crypto order stands among the volume of its side in the
// latest snapshot (the decimal twin of OrderLastPosition).
struct CryptoOrderLastPosition {
    ScaledDecimal openVolumeWithBetterPrice = 0;
    ScaledDecimal openVolumeWithWorsePrice = 0;
    ScaledDecimal openVolumeAtOrderPrice = 0;
    ScaledDecimal priorOpenVolumeAtOrderPrice = 0;  // always 0
    int depthWithBetterPrice = 0;
};

// Why a new futures or crypto order (not a cancel request) cannot be taken
// at all, checked as it arrives: a direction outside 1 to 4 (1 and 4 buy, 2
// and 3 sell), or a limit order without a positive price (a price that was
// not a finite number reads 0), or a price with more decimals than the
// engine's price unit holds. Null when it can.
template <class Order>
const char* futuresCryptoIntakeRefusal(const Order& order) {
    if (order.direction < 1 || order.direction > 4) return FUTURES_DIRECTION_REFUSAL;
    if (order.orderType == LIMIT_ORDER && order.price <= 0) return PRICE_REFUSAL;
    if (order.orderType == LIMIT_ORDER && order.offGridScale != 0) return offGridPriceRefusal(order.offGridScale);
    return nullptr;
}

}  // namespace MatchingEnginePlugin
}  // namespace krv
