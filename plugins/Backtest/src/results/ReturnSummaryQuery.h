// What the single-account kinds (stock, credit, futures, option, bond)
// answer: the statistics of the run (return, volatility, drawdown...).
#pragma once

#include "core/EngineCapabilities.h"
#include "krv/types.h"

namespace krv {
namespace BacktestPlugin {

class ReturnSummaryQuery {
public:
    virtual ConstantSP getReturnSummary(Heap* heap) = 0;

protected:
    explicit ReturnSummaryQuery(EngineCapabilities& table) { table.returnSummary = this; }
    ~ReturnSummaryQuery() = default;
};

}  // namespace BacktestPlugin
}  // namespace krv
