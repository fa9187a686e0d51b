// What the single-account kinds (stock, credit, futures, option, bond) do
// for every fill: compute the fee of the order's traded part.
#pragma once

#include "engine/EngineCapabilities.h"
#include "krv/types.h"

namespace krv {
namespace BacktestPlugin {

struct GeneralOrderInfo;

class TradeFees {
public:
    virtual double computeTotalFee(const GeneralOrderInfo& order) = 0;

protected:
    explicit TradeFees(EngineCapabilities& table) { table.tradeFees = this; }
    ~TradeFees() = default;
};

}  // namespace BacktestPlugin
}  // namespace krv
