// What only the futures and option accounts do: value a fill by the
// contract multiplier and watch the account's margin ratio.
#pragma once

#include <string>

#include "engine/EngineCapabilities.h"
#include "engine/OrderCodes.h"

namespace krv {
namespace BacktestPlugin {

class DerivativeMargin {
public:
    // The contract multiplier of the symbol for an order of `direction`.
    virtual double getCoefficient(const std::string& symbol, Direction direction) = 0;
    // Recomputes the highest margin ratio of the account (and checks the
    // maintenance margin).
    virtual void computeMaxMarginRatio() = 0;

protected:
    explicit DerivativeMargin(EngineCapabilities& table) { table.derivativeMargin = this; }
    ~DerivativeMargin() = default;
};

}  // namespace BacktestPlugin
}  // namespace krv
