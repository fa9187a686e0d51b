// The stock snapshot and bar feed, shared by the engines whose quotation rows
// are stock snapshots and bars (the stock and the securities credit
// accounts): the block's column pointers, the two quote records and their
// delivery to the simulator's per-symbol handlers.
#pragma once

#include <string>

#include "QuoteRecords.h"
#include "core/EngineState.h"
#include "core/HeldSimulator.h"
#include "feed/DataSourceSources.h"
#include "krv/constant.h"

namespace krv {
namespace MatchingEnginePlugin {
class StockSnapshotEngine;
class MidLowSnapshotEngine;
}  // namespace MatchingEnginePlugin

namespace BacktestPlugin {

// Holds the simulator engine behind a handle as the snapshot or the bar
// engine; none when the handle names no engine of that kind.
void holdStockSnapshotEngine(HeldSimulator<MatchingEnginePlugin::StockSnapshotEngine>& target,
                             const ConstantSP& handle);
void holdStockBarEngine(HeldSimulator<MatchingEnginePlugin::MidLowSnapshotEngine>& target, const ConstantSP& handle);

// The cached block's column pointers of a stock bar or snapshot source.
GeneralQuotationCache stockBlockCache(const QuotationSource& source, bool bars);

// Fills `info` from block position `position` and the array cursors of
// `source` (moved to `row`); with `withTrades` also the interval trades of a
// StockQuotationSource. Unequal price and quantity arrays and more than 50
// levels a side are refused.
void fillStockSnapshotInfo(MatchingEnginePlugin::ExtraType::HqSnapshotInfo& info, QuotationSource& source,
                           const std::string& symbol, long long time, double lastPrice, double upLimit,
                           double downLimit, long long totalBid, long long totalOffer, int row, bool withTrades,
                           int position);

// Fills a bar record from position `row` of the block's columns.
void fillStockBar(MatchingEnginePlugin::MidLowFreqHqInfo& bar, const GeneralQuotationCache& cache, int row);

// The snapshot handler of `symbol` (made when missing) gets the record; with
// mutualTrigger every other handler is triggered at its time.
void feedStockSnapshot(MatchingEnginePlugin::StockSnapshotEngine* engine, const std::string& symbol,
                       MatchingEnginePlugin::ExtraType::HqSnapshotInfo& info);
// The bar handler of `symbol` (made when missing) gets the record.
void feedStockBar(MatchingEnginePlugin::MidLowSnapshotEngine* engine, const std::string& symbol,
                  MatchingEnginePlugin::MidLowFreqHqInfo& bar);

}  // namespace BacktestPlugin
}  // namespace krv
