// The per-symbol handler of the crypto minute (data type 14) and day (data
// type 15) bar engine. The matching is the bar core shared with the stock and
// futures bar handlers, in 128-bit decimals, with the crypto rules: the
// whole-percent matchingRatio share of a bar's volume, no session rules, and
// the order's direction reported as given.
#pragma once

#include <string>

#include "FuturesCryptoBarHandler.h"

namespace krv {
namespace MatchingEnginePlugin {

class CryptoMidLowSnapshotHandler : public BarMatchingHandler<CryptoBarNumbers> {
public:
    // `scale` is the engine's decimal scale; the exchange text is not used.
    CryptoMidLowSnapshotHandler(const std::string& symbol, const std::string& exchange, Config* config,
                                const OutputTableList& tables, int scale, ExtraType::MESExtraConfig& extraConfig,
                                OrderDetailsLayoutSP layout = nullptr);
    ~CryptoMidLowSnapshotHandler() override;
};

}  // namespace MatchingEnginePlugin
}  // namespace krv
