/*
 * Loads bond quotations in blocks and turns interbank snapshot rows into the record the matching
 * simulator takes. Binding a table picks out its array columns, and each block load reads their
 * row-end offsets, by which a row's levels and trades are later found. For one row, the parse
 * function hands the current block to feedCfetsSnapshot, which checks the array lengths, fills
 * both book sides and the trades, and returns the channel. Record and buffers are reused between
 * rows, so the lists are resized on each call. Exchange quotes and interbank trades need only the
 * plain block load.
 */
#include "Bond/DataSourceBond.h"

#include <cmath>

#include "XBond/XSHEXBondSnapshotEngine.h"
#include "feed/DataSourceSources.h"
#include "krv/array_vector.h"
#include "krv/exceptions.h"

namespace krv {
namespace BacktestPlugin {

using MatchingEnginePlugin::XBondSnapshotExtraInfo;

// Indexed by CfetsArrayColumn, so the entries must stay in the order of that enum:
// CFETS_TRADE_PRICE is 6 and maps to schema column 11. Columns 6 and 10 are left out.
const int cfetsArrayPositions[CFETS_ARRAY_COUNT] = {3, 4, 5, 7, 8, 9, 11, 12, 13, 14};

// Resets all offsets, so a newly bound table is read from its first value. A column that is not an
// array vector stops the binding with an exception.
void CfetsArrayBlock::bind(const std::vector<ConstantSP>& cols) {
    for (int c = 0; c < CFETS_ARRAY_COUNT; ++c) {
        const auto* av = dynamic_cast<const FastArrayVector*>(cols[cfetsArrayPositions[c]].get());
        if (av == nullptr) throw RuntimeException("[PLUGIN::BACKTEST] The bond snapshot needs array vector columns.");
        values[c] = av->getValueVector();
        indexes[c] = av->getIndexVector();
        endBufs[c].resize(1024);
        ends[c] = nullptr;
        lastOffset[c] = prevOffset[c] = 0;
    }
}

// Row-end offsets are cumulative over the table. Rows with 2, 0 and 3 values end at 2, 2 and 5, so
// the second row starts at 2 with count 0 and the third at 2 with count 3. The next block's first
// row then starts at prevOffset, which is 5.
void CfetsArrayBlock::cache(int first, int count) {
    for (int c = 0; c < CFETS_ARRAY_COUNT; ++c) {
        // Moved forward even when there are no rows to read, so an empty block leaves both offsets
        // equal.
        prevOffset[c] = lastOffset[c];
        if (count <= 0) continue;
        // The returned pointer may refer to the column's own memory and not to the buffer, so it
        // is the pointer that must be kept and read.
        ends[c] = indexes[c]->getIntConst(first, count, endBufs[c].data());
        lastOffset[c] = ends[c][count - 1];
    }
}

namespace {

// Prices go to the simulator as llround(price x 100000); a null price is 0.
inline long long scaledPrice(double price) { return price == NULL_DOUBLE ? 0 : std::llround(price * 100000.0); }
inline long long plainQty(long long qty) { return qty == NULL_LONG ? 0 : qty; }

// The values [begin, begin + n) of a column, read through `buf`.
const double* readRange(const VectorSP& v, int begin, int n, std::vector<double>& buf) {
    // The buffer must have its full size before the read, which may write n values into it. Use
    // the returned pointer, not the buffer, since the values may stay in the column's memory.
    buf.resize(n);
    return n == 0 ? buf.data() : v->getDoubleConst(begin, n, buf.data());
}
const long long* readRange(const VectorSP& v, int begin, int n, std::vector<long long>& buf) {
    buf.resize(n);
    return n == 0 ? buf.data() : v->getLongConst(begin, n, buf.data());
}
const int* readRange(const VectorSP& v, int begin, int n, std::vector<int>& buf) {
    buf.resize(n);
    return n == 0 ? buf.data() : v->getIntConst(begin, n, buf.data());
}

void fail(const char* message) { throw RuntimeException(message); }

// One side of the book: prices, quantities and settlement types, n levels.
void fillSide(const CfetsArrayBlock& a, int position, int priceCol, int qtyCol, int settlCol, int n,
              std::vector<double>& priceBuf, std::vector<long long>& qtyBuf, std::vector<int>& settlBuf,
              std::vector<long long>& prices, std::vector<long long>& qtys, std::vector<int>& settls) {
    // Each column has its own start offset, because earlier rows may have given the columns
    // different numbers of values.
    const double* p = readRange(a.values[priceCol], a.begin(priceCol, position), n, priceBuf);
    const long long* q = readRange(a.values[qtyCol], a.begin(qtyCol, position), n, qtyBuf);
    const int* s = readRange(a.values[settlCol], a.begin(settlCol, position), n, settlBuf);
    prices.resize(n);
    qtys.resize(n);
    settls.resize(n);
    for (int i = 0; i < n; ++i) {
        prices[i] = scaledPrice(p[i]);
        qtys[i] = plainQty(q[i]);
        // Settlement types are copied as read, while null prices and quantities become 0.
        settls[i] = s[i];
    }
}

}  // namespace

// The position counts within the block, not the table. The length checks come before any list is
// filled, so a bad row throws with only the timestamp of the record changed.
int feedCfetsSnapshot(bool cffex, const CfetsArrayBlock& a, const long long* timestamps, const Constant& symbolSource,
                      int batchStart, XBondSnapshotExtraInfo& record, CfetsVecBuffer& buffer, int position) {
    record.timestamp = timestamps[position];
    const int nBid = a.count(CFETS_BID_PRICE, position);
    const int nAsk = a.count(CFETS_ASK_PRICE, position);
    // Equal lengths matter because fillSide reads the same n from all three columns; a shorter one
    // would supply values of the next row.
    if (nBid != a.count(CFETS_BID_QTY, position)) fail("the number of bidPrice and bidQty must be equal. ");
    if (nAsk != a.count(CFETS_ASK_QTY, position)) fail("the number of offerPrice and offerQty must be equal. ");
    if (nBid != a.count(CFETS_BID_SETTL_TYPE, position)) fail("the number of bidPrice and bidSettlType must be equal. ");
    if (nAsk != a.count(CFETS_ASK_SETTL_TYPE, position))
        fail("the number of offerPrice and offerSettlType must be equal. ");
    // Exactly 1024 levels on a side still pass and 1025 are refused. The trade arrays have no such
    // limit.
    if (nBid > 1024 || nAsk > 1024)
        throw RuntimeException(std::string("the number of bidPrice, offerPrice, bidQty, offerQty must be less than ") +
                               "1024");
    const int nTrade = a.count(CFETS_TRADE_PRICE, position);
    if (nTrade != a.count(CFETS_TRADE_QTY, position)) fail("the number of tradePrice and tradeQty must be equal. ");
    if (nTrade != a.count(CFETS_SETTL_TYPE, position)) fail("the number of tradePrice and settlType must be equal. ");
    if (nTrade != a.count(CFETS_YIELD, position)) fail("the number of tradePrice and yield must be equal. ");

    fillSide(a, position, CFETS_BID_PRICE, CFETS_BID_QTY, CFETS_BID_SETTL_TYPE, nBid, buffer.bidPriceBuf,
             buffer.bidQtyBuf, buffer.bidSettlTypeBuf, record.bidPrices, record.bidQtys, record.bidSettlTypes);
    fillSide(a, position, CFETS_ASK_PRICE, CFETS_ASK_QTY, CFETS_ASK_SETTL_TYPE, nAsk, buffer.askPriceBuf,
             buffer.askQtyBuf, buffer.askSettlTypeBuf, record.askPrices, record.askQtys, record.askSettlTypes);
    // The party lists only get their size here; no parties are read from the snapshot.
    if (cffex) {
        record.bidParties.resize(nBid);
        record.askParties.resize(nAsk);
    }

    // This column is addressed by table row, unlike the timestamps, which are indexed within the
    // block: batchStart 2048 and position 5 read row 2053.
    int channel = MatchingEnginePlugin::bondChannelOf(symbolSource.getString(batchStart + position));
    if (channel == MatchingEnginePlugin::SOURCE_NONE) fail("symbolSource must be X_BOND, ESP or CFFEX_BOND");

    MatchingEnginePlugin::TradeInfo& trades = record.trades;
    // Reset because the record still carries the count from the row before.
    trades.matchedCount = 0;
    const double* p = readRange(a.values[CFETS_TRADE_PRICE], a.begin(CFETS_TRADE_PRICE, position), nTrade,
                                buffer.tradePriceBuf);
    const long long* q =
        readRange(a.values[CFETS_TRADE_QTY], a.begin(CFETS_TRADE_QTY, position), nTrade, buffer.tradeQtyBuf);
    const int* s =
        readRange(a.values[CFETS_SETTL_TYPE], a.begin(CFETS_SETTL_TYPE, position), nTrade, buffer.settlTypeBuf);
    const double* y = readRange(a.values[CFETS_YIELD], a.begin(CFETS_YIELD, position), nTrade, buffer.yieldBuf);
    // A row whose first trade price is null has no trades.
    const int n = nTrade > 0 && p[0] == NULL_DOUBLE ? 0 : nTrade;
    trades.tradePrice.resize(n);
    trades.tradeQty.resize(n);
    trades.tradeSettlType.resize(n);
    trades.tradeYield.resize(n);
    // The engine gets the prices unscaled: 101.2345 stays as it is here and goes to the simulator
    // as 10123450.
    buffer.tradePrices.resize(n);
    buffer.tradeYields.resize(n);
    for (int i = 0; i < n; ++i) {
        trades.tradePrice[i] = scaledPrice(p[i]);
        trades.tradeQty[i] = plainQty(q[i]);
        trades.tradeSettlType[i] = s[i];
        trades.tradeYield[i] = y[i];
        buffer.tradePrices[i] = p[i] == NULL_DOUBLE ? 0.0 : p[i];
        buffer.tradeYields[i] = y[i];
    }
    return channel;
}

int parseCfetsSnapshotMatchingEngine(MatchingEnginePlugin::XSHEXBondSnapshotEngine* engine,
                                     BondQuotationSource& source, XBondSnapshotExtraInfo& record,
                                     CfetsVecBuffer& buffer, int position) {
    // The timestamps are schema column 2, the symbolSource column 1.
    const long long* timestamps = source.cachedLongs(2);
    return feedCfetsSnapshot(engine->isCFFEX, source.arrays, timestamps, *source.cols[1], source.batchStart, record,
                             buffer, position);
}

// ---- bonds ----------------------------------------------------------------------------------

void BondQuotationSource::setDataSource(const BacktestConfig& config, const SnapshotMode& mode, const TableSP& table,
                                        QuotationBuffer& buffer) {
    setQuotationCols(table, buffer, false, true);
    // Must be set before the first block is loaded at the end of this method, because
    // cacheCfetsDataFromSource reads it. For other data the array block is replaced by an empty
    // one, which lets go of the previous table's columns.
    snapshotArraysBound_ = config.bondMarket == BondMarket::INTERBANK && isSnapshot(config.dataType);
    if (snapshotArraysBound_)
        arrays.bind(cols);
    else
        arrays = CfetsArrayBlock();
    cacheDataFromSource(config, mode);
}

int BondQuotationSource::cacheDataFromSource(const BacktestConfig& config, const SnapshotMode&) {
    // Saved before loading, so the return value is the table row at which the new block begins.
    const int first = cachedNum;
    if (config.bondMarket == BondMarket::EXCHANGE)
        cacheCffexDataFromSource();
    else
        cacheCfetsDataFromSource(config.dataType);
    return first;
}

void BondQuotationSource::cacheCffexDataFromSource() { cacheBlock(LAYOUT_XSHG_BOND_QUOTE, false); }

void BondQuotationSource::cacheCfetsDataFromSource(int dataType) {
    if (isSnapshot(dataType)) {
        // Has to come before cacheBlock, while cachedNum still names the first row of the new
        // block. The minimum cuts the last block to the rows left: with 100 remaining, 100 offsets
        // are read.
        if (snapshotArraysBound_) arrays.cache(cachedNum, std::min(BLOCK_ROWS, rowNum - cachedNum));
        cacheBlock(LAYOUT_CFETS_BOND_SNAPSHOT, false);
    } else {
        cacheBlock(LAYOUT_CFETS_BOND_TRADE, false);
    }
}

}  // namespace BacktestPlugin
}  // namespace krv
