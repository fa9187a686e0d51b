/*
 * Forwards construction to BarMatchingHandler and adds no behaviour of its own here; the layout
 * pointer, taken by value, is moved on to spare a second copy, so it must not be used after that.
 */
#include "Crypto/CryptoMidLowSnapshotHandler.h"

namespace krv {
namespace MatchingEnginePlugin {

CryptoMidLowSnapshotHandler::CryptoMidLowSnapshotHandler(const std::string& symbol, const std::string& exchange,
                                                         Config* config, const OutputTableList& tables, int scale,
                                                         ExtraType::MESExtraConfig& extraConfig,
                                                         OrderDetailsLayoutSP layout)
    : BarMatchingHandler(symbol, exchange, config, tables, scale, extraConfig, std::move(layout)) {}

CryptoMidLowSnapshotHandler::~CryptoMidLowSnapshotHandler() = default;

}  // namespace MatchingEnginePlugin
}  // namespace krv
