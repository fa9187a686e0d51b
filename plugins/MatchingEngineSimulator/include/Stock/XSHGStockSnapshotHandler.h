// The Shanghai stock snapshot handler: the shared snapshot handler over the
// XSHG row of the exchange rules.
#pragma once

#include <string>
#include <utility>

#include "Stock/StockSnapshotHandler.h"

namespace krv {
namespace MatchingEnginePlugin {

class XSHGStockSnapshotHandler : public StockSnapshotHandler {
public:
    XSHGStockSnapshotHandler(const std::string& symbol, const std::string& exchange, Config* config,
                             const OutputTableList& tables, ExtraType::MESExtraConfig& extraConfig,
                             OrderDetailsLayoutSP layout = nullptr)
        : StockSnapshotHandler(XSHG_RULES, symbol, exchange, config, tables, extraConfig, std::move(layout)) {}
};

}  // namespace MatchingEnginePlugin
}  // namespace krv
