/*
 * Forwards construction to SnapshotMatchingHandler without adding behaviour here; the layout
 * pointer is moved into the base, so the parameter must not be read after that.
 */
#include "Crypto/CryptoSnapshotHandler.h"

namespace krv {
namespace MatchingEnginePlugin {

CryptoSnapshotHandler::CryptoSnapshotHandler(const std::string& symbol, const std::string& exchange, Config* config,
                                             const OutputTableList& tables, int scale,
                                             ExtraType::MESExtraConfig& extraConfig, OrderDetailsLayoutSP layout)
    : SnapshotMatchingHandler(symbol, exchange, config, tables, scale, extraConfig, std::move(layout)) {}

CryptoSnapshotHandler::~CryptoSnapshotHandler() = default;

}  // namespace MatchingEnginePlugin
}  // namespace krv
