// The interbank bond snapshot feed: each cached snapshot row fills the bond
// simulator's quote record straight from the source's blocks, with prices
// scaled by 100000, and hands the row's trade prices and yields back to the
// bond engine.
#pragma once

#include <string>
#include <vector>

#include "XBond/XBondRecords.h"
#include "feed/DataSourceSources.h"
#include "krv/vector.h"

namespace krv {
namespace MatchingEnginePlugin {
class XSHEXBondSnapshotEngine;
}

namespace BacktestPlugin {

// The array columns of an interbank bond snapshot the feed reads (bidYield and
// askYield are not read), with their positions in the snapshot schema.
enum CfetsArrayColumn : int {
    CFETS_BID_SETTL_TYPE,
    CFETS_BID_QTY,
    CFETS_BID_PRICE,
    CFETS_ASK_SETTL_TYPE,
    CFETS_ASK_QTY,
    CFETS_ASK_PRICE,
    CFETS_TRADE_PRICE,
    CFETS_TRADE_QTY,
    CFETS_SETTL_TYPE,
    CFETS_YIELD,
    CFETS_ARRAY_COUNT
};
extern const int cfetsArrayPositions[CFETS_ARRAY_COUNT];

// The array columns of a bound snapshot table, block by block: per column its
// value vector, the cached block's row-end offsets, and the row-end offset of
// the last row cached so far together with its value before the current block.
// Every column keeps its own offsets, so arrays of unequal lengths are each
// read where their own values lie.
struct CfetsArrayBlock {
    VectorSP values[CFETS_ARRAY_COUNT];
    VectorSP indexes[CFETS_ARRAY_COUNT];
    std::vector<int> endBufs[CFETS_ARRAY_COUNT];
    const int* ends[CFETS_ARRAY_COUNT] = {};
    int lastOffset[CFETS_ARRAY_COUNT] = {};
    int prevOffset[CFETS_ARRAY_COUNT] = {};

    // Takes the array columns of a table bound in schema order; offsets start at 0.
    void bind(const std::vector<ConstantSP>& cols);
    // Reads the row-end offsets of rows first .. first + count - 1 (count <= 1024).
    void cache(int first, int count);
    // First value offset and value count of the block's row at `position` in a column.
    int begin(int col, int position) const { return position == 0 ? prevOffset[col] : ends[col][position - 1]; }
    int count(int col, int position) const { return ends[col][position] - begin(col, position); }
};

// The quotation source of the bond engine: exchange quotes, or interbank
// snapshots (with their array columns) and trades, by block.
class BondQuotationSource : public QuotationSource {
public:
    void setDataSource(const BacktestConfig& config, const SnapshotMode& mode, const TableSP& table,
                       QuotationBuffer& buffer) override;
    int cacheDataFromSource(const BacktestConfig& config, const SnapshotMode& mode) override;
    void cacheCffexDataFromSource();
    void cacheCfetsDataFromSource(int dataType);

    // The running offsets of tradePrice, bidPrice and askPrice (and of every
    // other array column the snapshot feed reads), before and after this block.
    int lastTradeOffset() const { return arrays.lastOffset[CFETS_TRADE_PRICE]; }
    int lastBidOffset() const { return arrays.lastOffset[CFETS_BID_PRICE]; }
    int lastAskOffset() const { return arrays.lastOffset[CFETS_ASK_PRICE]; }
    CfetsArrayBlock arrays;

private:
    bool snapshotArraysBound_ = false;
};

// The bond engine's reused read buffers and its per-row trade outputs.
struct CfetsVecBuffer {
    std::vector<double> tradePriceBuf;
    std::vector<long long> tradeQtyBuf;
    std::vector<int> settlTypeBuf;
    std::vector<double> yieldBuf;
    std::vector<double> bidPriceBuf;
    std::vector<double> askPriceBuf;
    std::vector<long long> bidQtyBuf;
    std::vector<long long> askQtyBuf;
    std::vector<int> bidSettlTypeBuf;
    std::vector<int> askSettlTypeBuf;
    // The row's trade prices (a null price as 0.0) and yields as read.
    std::vector<double> tradePrices;
    std::vector<double> tradeYields;
};

// Fills `record` from the row at `position` of the bond source's current block
// and returns its channel (1 X_BOND, 2 ESP, 3 CFFEX_BOND). The party lists are
// sized only for a "CFFEX" simulator engine.
int parseCfetsSnapshotMatchingEngine(MatchingEnginePlugin::XSHEXBondSnapshotEngine* engine,
                                     BondQuotationSource& source,
                                     MatchingEnginePlugin::XBondSnapshotExtraInfo& record, CfetsVecBuffer& buffer,
                                     int position);

// The same over the pieces of a source: the block's timestamps, the
// symbolSource column, the block's first table row and its array offsets.
int feedCfetsSnapshot(bool cffex, const CfetsArrayBlock& arrays, const long long* timestamps,
                      const Constant& symbolSource, int batchStart,
                      MatchingEnginePlugin::XBondSnapshotExtraInfo& record, CfetsVecBuffer& buffer, int position);

}  // namespace BacktestPlugin
}  // namespace krv
