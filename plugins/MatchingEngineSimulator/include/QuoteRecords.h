// Snapshot and bar quote records: one quote of one symbol, handed from the
// engine that reads a quote table to the symbol's handler. Prices are PriceX1000.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "MESExtraType.h"

namespace krv {
namespace MatchingEnginePlugin {

// One minute or day bar.
struct MidLowFreqHqInfo {
    long long tradeTime = 0;  // 0: no bar yet
    PriceX1000 open = 0;
    PriceX1000 low = 0;
    PriceX1000 high = 0;
    PriceX1000 close = 0;
    long long volume = 0;
    long long reserved = 0;
    PriceX1000 upLimitPrice = 0;  // 0: no limit
    PriceX1000 downLimitPrice = 0;
};

// Trades reported with a snapshot.
struct TradeInfo {
    std::vector<PriceX1000> tradePrice;
    std::vector<long long> tradeQty;
    std::vector<int> tradeSettlType;
    std::vector<double> tradeYield;
    uint64_t matchedCount = 0;  // leading trades already matched against
};

namespace ExtraType {

constexpr int MAX_SNAPSHOT_LEVELS = 50;

// One level-2 snapshot; only the first bidLevels / offerLevels entries of
// the level arrays are meaningful.
struct HqSnapshotInfo {
    long long timestamp = 0;
    PriceX1000 offerPrice[MAX_SNAPSHOT_LEVELS] = {};
    long long offerQty[MAX_SNAPSHOT_LEVELS] = {};
    int offerSettlType[MAX_SNAPSHOT_LEVELS] = {};
    PriceX1000 bidPrice[MAX_SNAPSHOT_LEVELS] = {};
    long long bidQty[MAX_SNAPSHOT_LEVELS] = {};
    int bidSettlType[MAX_SNAPSHOT_LEVELS] = {};
    long long totalBidQty = 0;
    long long totalOfferQty = 0;
    TradeInfo trades;
    TradeInfo extraTrades1;
    TradeInfo extraTrades2;
    PriceX1000 lastPrice = 0;
    int bidLevels = 0;
    int offerLevels = 0;
    PriceX1000 downLimitPrice = 0;  // 0: none
    PriceX1000 upLimitPrice = 0;    // 0: none
};

// Fills both sides of `snapshot` from a row's level cells (DOUBLE prices,
// quantities). A null price ends its side. A side of more than 50 cells is
// refused, naming the symbol, before anything of the row is written.
void fillSnapshotLevels(HqSnapshotInfo& snapshot, const std::string& symbol, const double* bidPrices,
                        const long long* bidQtys, int bidCount, const double* offerPrices, const long long* offerQtys,
                        int offerCount);

}  // namespace ExtraType

}  // namespace MatchingEnginePlugin
}  // namespace krv
