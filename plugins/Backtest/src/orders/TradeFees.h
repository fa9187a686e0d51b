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

// The fee of the order's traded part: the account's, where the kind's
// account is an object of its own, else the engine's TradeFees (refused with
// "computeTotalFee" when the kind has neither).
double tradeFee(const EngineCapabilities& table, const GeneralOrderInfo& order);

}  // namespace BacktestPlugin
}  // namespace krv
