// What the option account and the multi-asset engine (for its option
// account) do at a day start: apply the contract adjustments (strike,
// multiplier) of the option reference data that fall due on the date.
#pragma once

#include "core/EngineCapabilities.h"

namespace krv {
namespace BacktestPlugin {

class OptionContractAdjustment {
public:
    virtual void adjustOptionSecrRef(int date) = 0;

protected:
    explicit OptionContractAdjustment(EngineCapabilities& table) { table.optionAdjustment = this; }
    ~OptionContractAdjustment() = default;
};

}  // namespace BacktestPlugin
}  // namespace krv
