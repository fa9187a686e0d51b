// What the single-account kinds (stock, credit, futures, option, bond)
// answer: their open orders, by symbol, ids or label.
#pragma once

#include <string>
#include <vector>

#include "core/EngineCapabilities.h"
#include "krv/types.h"

namespace krv {
namespace BacktestPlugin {

class OpenOrdersQuery {
public:
    // A table, dictionary or tuple built for this call, which the engine
    // does not keep: the caller gets it as it is.
    virtual ConstantSP getOpenOrders(Heap* heap, const std::string& symbol, const std::vector<long>& orderIds,
                                     const std::string& label, bool withQueuePosition) = 0;

protected:
    explicit OpenOrdersQuery(EngineCapabilities& table) { table.openOrders = this; }
    ~OpenOrdersQuery() = default;
};

}  // namespace BacktestPlugin
}  // namespace krv
