// What the futures and option accounts give the fill loop: a fill of a
// contract is worth its quantity by its price by the contract multiplier.
#pragma once

#include <string>

#include "core/EngineCapabilities.h"
#include "core/OrderCodes.h"

namespace krv {
namespace BacktestPlugin {

class ContractMultiplier {
public:
    // The contract multiplier of the symbol for an order of `direction`.
    virtual double getCoefficient(const std::string& symbol, Direction direction) = 0;

protected:
    // An account no engine asks for (a test's).
    ContractMultiplier() = default;
    explicit ContractMultiplier(EngineCapabilities& table) { table.contractMultiplier = this; }
    ~ContractMultiplier() = default;
};

}  // namespace BacktestPlugin
}  // namespace krv
