// The per-symbol handler of the futures snapshot engine (data type 6), also
// built and fed directly by the futures and options backtests. The matching
// is the one shared with the crypto snapshot handler, with the futures rules:
// the exchange kind's session rules and the market buy at 10 x the last price.
#pragma once

#include <string>

#include "FuturesCryptoSnapshotHandler.h"

namespace krv {
namespace MatchingEnginePlugin {

class FuturesSnapshotHandler : public SnapshotMatchingHandler<FuturesSnapshotNumbers> {
public:
    // `exchange` is "commodity", "equity" or "universal" (any other text reads as "universal").
    FuturesSnapshotHandler(const std::string& symbol, const std::string& exchange, Config* config,
                           const OutputTableList& tables, ExtraType::MESExtraConfig& extraConfig,
                           OrderDetailsLayoutSP layout = nullptr);
    ~FuturesSnapshotHandler() override;

    int getExchangeKind() const { return exchangeKind; }
    double getPriceScale() const { return priceScale; }
};

}  // namespace MatchingEnginePlugin
}  // namespace krv
