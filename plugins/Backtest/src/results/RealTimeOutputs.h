// What the single-account kinds (stock, credit, futures, option, bond) do
// with real-time output tables: take the tables the user gives and compute
// the current total-portfolio row. The multi-asset and cryptocurrency engines
// take their tables per account through their own facets.
#pragma once

#include "core/EngineCapabilities.h"
#include "krv/types.h"

namespace krv {
namespace BacktestPlugin {

struct RealTimeOutputTables;

class RealTimeOutputs {
public:
    virtual void setRealTimeOutputTable(Heap* heap, const RealTimeOutputTables& tables) = 0;
    virtual ConstantSP computeRealTimeTotalPortfolios() = 0;

protected:
    explicit RealTimeOutputs(EngineCapabilities& table) { table.realTimeOutputs = this; }
    ~RealTimeOutputs() = default;
};

}  // namespace BacktestPlugin
}  // namespace krv
