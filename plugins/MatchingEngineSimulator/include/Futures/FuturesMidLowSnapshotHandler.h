// The per-symbol handler of the futures minute (data type 7) and day (data
// type 8) bar engine, also built and fed directly by the futures and options
// backtests. The matching is the bar core shared with the stock and crypto bar
// handlers, with the futures rules: matchingRatio's share of a bar's volume,
// the exchange kind's no-cancel windows and the commodity day-open cancel.
#pragma once

#include <string>

#include "FuturesCryptoBarHandler.h"

namespace krv {
namespace MatchingEnginePlugin {

class FuturesMidLowSnapshotHandler : public BarMatchingHandler<FuturesBarNumbers> {
public:
    // `exchange` is "commodity", "equity" or "universal" (any other text reads as "universal").
    FuturesMidLowSnapshotHandler(const std::string& symbol, const std::string& exchange, Config* config,
                                 const OutputTableList& tables, ExtraType::MESExtraConfig& extraConfig,
                                 OrderDetailsLayoutSP layout = nullptr);
    ~FuturesMidLowSnapshotHandler() override;

    double getPriceScale() const { return priceScale; }
};

}  // namespace MatchingEnginePlugin
}  // namespace krv
