// The per-symbol handler of the crypto snapshot engine (data type 13). The
// matching is the one shared with the futures snapshot handler, in 128-bit
// decimals with whole-percent ratios and with the crypto rules: no session
// rules, and the matching mode picks the resting-order steps.
#pragma once

#include <string>

#include "FuturesCryptoSnapshotHandler.h"

namespace krv {
namespace MatchingEnginePlugin {

class CryptoSnapshotHandler : public SnapshotMatchingHandler<CryptoSnapshotNumbers> {
public:
    // `scale` is the engine's decimal scale; the exchange text is not used.
    CryptoSnapshotHandler(const std::string& symbol, const std::string& exchange, Config* config,
                          const OutputTableList& tables, int scale, ExtraType::MESExtraConfig& extraConfig,
                          OrderDetailsLayoutSP layout = nullptr);
    ~CryptoSnapshotHandler() override;
};

}  // namespace MatchingEnginePlugin
}  // namespace krv
