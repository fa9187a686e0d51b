// The records of the interbank bond path: the quote channel, one bond quote,
// one bond order leg with its priority, one buffered order-detail row and
// the facts a queue-position query takes. Prices are llround(price x 100000).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "MESExtraType.h"
#include "QuoteRecords.h"
#include "krv/types.h"

namespace krv {
namespace MatchingEnginePlugin {

// The channel of a bond quote or order; the engine keeps one handler map per
// value 0 to 3, and no text maps to 0.
enum SourceTypeExtra : int {
    SOURCE_NONE = 0,
    X_BOND = 1,
    ESP = 2,
    CFFEX_BOND = 3,
};
constexpr int BOND_CHANNELS = 4;

// The channel of a text: exactly "X_BOND", "ESP" or "CFFEX_BOND"; else SOURCE_NONE.
inline SourceTypeExtra bondChannelOf(const std::string& text) {
    if (text == "X_BOND") return X_BOND;
    if (text == "ESP") return ESP;
    if (text == "CFFEX_BOND") return CFFEX_BOND;
    return SOURCE_NONE;
}

inline PriceX100000 toPriceX100000(double price) { return scalePrice(price, PRICE_SCALE_X100000); }
inline double fromPriceX100000(PriceX100000 price) { return price / PRICE_SCALE_X100000; }

// One bond quote. The offer side comes before the bid side; within a side the
// vectors are parallel, best level first (the parties only for "CFFEX").
struct XBondSnapshotExtraInfo {
    long long timestamp = 0;
    std::vector<PriceX100000> askPrices;  // 0 for a missing price
    std::vector<long long> askQtys;
    std::vector<int> askSettlTypes;
    std::vector<KalvString> askParties;
    std::vector<PriceX100000> bidPrices;
    std::vector<long long> bidQtys;
    std::vector<int> bidSettlTypes;
    std::vector<KalvString> bidParties;
    TradeInfo trades;

    // Empties every list, keeping its storage.
    void clear() {
        timestamp = 0;
        askPrices.clear();
        askQtys.clear();
        askSettlTypes.clear();
        askParties.clear();
        bidPrices.clear();
        bidQtys.clear();
        bidSettlTypes.clear();
        bidParties.clear();
        trades.tradePrice.clear();
        trades.tradeQty.clear();
        trades.tradeSettlType.clear();
        trades.tradeYield.clear();
        trades.matchedCount = 0;
    }
};

// One bond order, or one leg of a two-sided quote, or a cancel request.
struct XBondUserOrderExtraInfo {
    long long orderId = 0;
    bool isBuy = false;
    int orderType = 0;
    long long qty = 0;
    long long remainingQty = 0;
    PriceX100000 price = 0;
    int settlType = 0;
    long long timestamp = 0;
    long long marketTime = 0;
    long long effectiveTime = 0;
    long long receiveTime = 0;
    bool isTwoSided = false;
    bool isBidLeg = false;
    long long userOrderId = 0;
    PriceX100000 orderPrice = 0;
    // Set by the intake when the message's row cannot be taken (its
    // direction or a price): the order is refused with this text as it arrives.
    const char* refusal = nullptr;

    long long sendTime() const { return timestamp; }
};

// Priority of the resting legs of one side: better price, then earlier
// effective time, then smaller id. The side is taken from the first leg.
struct XBondUserOrderExtraCmp {
    bool operator()(const XBondUserOrderExtraInfo& a, const XBondUserOrderExtraInfo& b) const {
        if (a.price != b.price) return a.isBuy ? a.price > b.price : a.price < b.price;
        if (a.effectiveTime != b.effectiveTime) return a.effectiveTime < b.effectiveTime;
        return a.orderId < b.orderId;
    }
};

// One buffered order-detail row of a bond handler. The queue-position fields
// are null unless queue positions are written; seqNum is set with outputSeqNum.
struct BondTradeDetail {
    long long orderId = 0;
    KalvString symbol;
    int direction = 1;  // 1 buy, 2 sell
    long long sendingTime = 0;
    double limitPrice = 0;
    long long volumeTotalOriginal = 0;
    long long tradeTime = 0;
    double tradePrice = 0;
    long long volumeTraded = 0;
    int orderStatus = 0;
    long long orderReceiveTime = 0;
    long long userOrderId = 0;
    KalvString rejectInfo;
    long long openVolumeWithBetterPrice = NULL_LONG;
    long long openVolumeWithWorsePrice = NULL_LONG;
    long long openVolumeAtOrderPrice = NULL_LONG;
    long long priorOpenVolumeAtOrderPrice = NULL_LONG;
    long long depthWithBetterPrice = NULL_INT;
    int orderTradeFlag = 0;
    long long insertTime = 0;
    long long startMatchTime = NULL_LONG;
    long long endMatchTime = NULL_LONG;
    double yield = NULL_DOUBLE;
    KalvString quoteParty;
    long long seqNum = 0;
};

// The facts of a bond order that its queue position takes.
struct XBondExtraMatchTraceUserInfo {
    bool isBuy = false;
    PriceX100000 price = 0;
    long long time = 0;
    int settlType = 0;
};

}  // namespace MatchingEnginePlugin
}  // namespace krv
