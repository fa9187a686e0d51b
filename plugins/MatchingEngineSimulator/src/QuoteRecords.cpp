/*
 * Copies the two sides of a market snapshot from plain arrays into the fixed-size level arrays of
 * a snapshot record, turning prices into scaled integers. Both sides are checked for size before
 * either is written, so an oversized one leaves the record untouched.
 */
#include "QuoteRecords.h"

#include "MESExtraType.h"
#include "krv/exceptions.h"

namespace krv {
namespace MatchingEnginePlugin {
namespace ExtraType {

namespace {

void checkSide(int count, const std::string& symbol, const char* side) {
    if (count > MAX_SNAPSHOT_LEVELS)
        throw RuntimeException("[PLUGIN::MatchingEngineSimulator]: The snapshot of " + symbol + " has " +
                               std::to_string(count) + " " + side + " levels; at most " +
                               std::to_string(MAX_SNAPSHOT_LEVELS) + " are supported.");
}

// Returns the number of levels filled, stopping at the first null or NaN price: prices 10.0, 9.9,
// null, 9.7 give 2, and the 9.7 is dropped. Entries past that number keep their old contents.
int fillSide(long long* prices, long long* qtys, int* settl, const double* rowPrices, const long long* rowQtys,
             int count) {
    int n = 0;
    for (; n < count; ++n) {
        double p = rowPrices[n];
        // NaN is the one value that differs from itself.
        if (p == NULL_DOUBLE || p != p) break;
        prices[n] = toPriceX1000(p);
        // A null quantity offers nothing.
        qtys[n] = rowQtys[n] == NULL_LONG ? 0 : rowQtys[n];
        settl[n] = 0;
    }
    return n;
}

}  // namespace

void fillSnapshotLevels(HqSnapshotInfo& snapshot, const std::string& symbol, const double* bidPrices,
                        const long long* bidQtys, int bidCount, const double* offerPrices, const long long* offerQtys,
                        int offerCount) {
    checkSide(bidCount, symbol, "bid");
    checkSide(offerCount, symbol, "offer");
    snapshot.bidLevels = fillSide(snapshot.bidPrice, snapshot.bidQty, snapshot.bidSettlType, bidPrices, bidQtys, bidCount);
    snapshot.offerLevels =
        fillSide(snapshot.offerPrice, snapshot.offerQty, snapshot.offerSettlType, offerPrices, offerQtys, offerCount);
}

}  // namespace ExtraType
}  // namespace MatchingEnginePlugin
}  // namespace krv
