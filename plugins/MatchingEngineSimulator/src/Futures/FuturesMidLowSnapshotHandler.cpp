/*
 * Passes its constructor arguments unchanged to BarMatchingHandler and adds no matching steps of
 * its own, so a futures order on this data is matched by the bar rules; the layout pointer is
 * moved, not copied.
 */
#include "Futures/FuturesMidLowSnapshotHandler.h"

namespace krv {
namespace MatchingEnginePlugin {

FuturesMidLowSnapshotHandler::FuturesMidLowSnapshotHandler(const std::string& symbol, const std::string& exchange,
                                                           Config* config, const OutputTableList& tables,
                                                           ExtraType::MESExtraConfig& extraConfig,
                                                           OrderDetailsLayoutSP layout)
    : BarMatchingHandler(symbol, exchange, config, tables, extraConfig, std::move(layout)) {}

FuturesMidLowSnapshotHandler::~FuturesMidLowSnapshotHandler() = default;

}  // namespace MatchingEnginePlugin
}  // namespace krv
