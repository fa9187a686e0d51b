// What only the futures and option engines do: watch the account's margin
// ratio for the return summary (the contract multiplier of a fill is the
// account's: ContractMultiplier.h).
#pragma once

#include "core/EngineCapabilities.h"

namespace krv {
namespace BacktestPlugin {

class DerivativeMargin {
public:
    // Recomputes the highest margin ratio of the account (and checks the
    // maintenance margin).
    virtual void computeMaxMarginRatio() = 0;

protected:
    explicit DerivativeMargin(EngineCapabilities& table) { table.derivativeMargin = this; }
    ~DerivativeMargin() = default;
};

}  // namespace BacktestPlugin
}  // namespace krv
