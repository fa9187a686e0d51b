/*
 * Passes its constructor arguments unchanged to SnapshotMatchingHandler, which does the matching,
 * and moves the layout pointer on; this class adds no state or steps here.
 */
#include "Futures/FuturesSnapshotHandler.h"

namespace krv {
namespace MatchingEnginePlugin {

FuturesSnapshotHandler::FuturesSnapshotHandler(const std::string& symbol, const std::string& exchange, Config* config,
                                               const OutputTableList& tables, ExtraType::MESExtraConfig& extraConfig,
                                               OrderDetailsLayoutSP layout)
    : SnapshotMatchingHandler(symbol, exchange, config, tables, extraConfig, std::move(layout)) {}

FuturesSnapshotHandler::~FuturesSnapshotHandler() = default;

}  // namespace MatchingEnginePlugin
}  // namespace krv
