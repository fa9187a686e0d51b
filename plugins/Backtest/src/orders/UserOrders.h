// What every kind with orders of its own (all but the cryptocurrency engine,
// whose facet takes them per account) does: submit the user's order message.
#pragma once

#include <string>

#include "core/EngineCapabilities.h"
#include "krv/types.h"

namespace krv {
namespace BacktestPlugin {

class UserOrders {
public:
    // The multi-asset engine reads `strategyText` as the account name.
    virtual ConstantSP submitUserOrder(Heap* heap, const std::string& label, const ConstantSP& orderMsg,
                                       int algoOrderType, const std::string& strategyText) = 0;

protected:
    explicit UserOrders(EngineCapabilities& table) { table.userOrders = this; }
    ~UserOrders() = default;
};

}  // namespace BacktestPlugin
}  // namespace krv
