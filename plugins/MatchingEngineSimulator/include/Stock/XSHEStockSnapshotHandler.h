// The Shenzhen stock snapshot handler: the shared snapshot handler over the
// XSHE row of the exchange rules.
#pragma once

#include <string>
#include <utility>

#include "Stock/StockSnapshotHandler.h"

namespace krv {
namespace MatchingEnginePlugin {

class XSHEStockSnapshotHandler : public StockSnapshotHandler {
public:
    XSHEStockSnapshotHandler(const std::string& symbol, const std::string& exchange, Config* config,
                             const OutputTableList& tables, ExtraType::MESExtraConfig& extraConfig,
                             OrderDetailsLayoutSP layout = nullptr)
        : StockSnapshotHandler(XSHE_RULES, symbol, exchange, config, tables, extraConfig, std::move(layout)) {}
};

}  // namespace MatchingEnginePlugin
}  // namespace krv
