// What the kinds with take-profit / stop-loss algorithm orders do: submit the
// sub-order of a triggered algorithm order as their own order.
#pragma once

#include "core/EngineCapabilities.h"
#include "krv/types.h"

namespace krv {
namespace BacktestPlugin {

struct AlgorithmOrder;
struct GeneralOrderInfo;

class AlgoSubOrders {
public:
    virtual void submitAlgoSubOrder(Heap* heap, const AlgorithmOrder& algo, const GeneralOrderInfo& mother,
                                    long long time) = 0;

protected:
    explicit AlgoSubOrders(EngineCapabilities& table) { table.algoSubOrders = this; }
    ~AlgoSubOrders() = default;
};

}  // namespace BacktestPlugin
}  // namespace krv
