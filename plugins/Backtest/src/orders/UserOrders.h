// What every kind with orders of its own (all but the cryptocurrency engine,
// whose facet takes them per account) does: submit the user's order message.
#pragma once

#include <string>

#include "core/EngineCapabilities.h"
#include "krv/types.h"

namespace krv {
namespace BacktestPlugin {

// The six fields of a basic order (symbol, time, order type, price,
// quantity, direction) as the reading of an order message of one tuple
// gives them.
struct BasicOrderRow {
    const char* symbol = "";
    long long time = 0;
    int type = 0;
    double price = 0;
    long long qty = 0;
    int direction = 0;
};

// Whether six values of these categories are read as those fields, in that
// order (a number of either kind for a number).
bool basicOrderCategoriesFit(const DATA_CATEGORY* categories);

class UserOrders {
public:
    // The multi-asset engine reads `strategyText` as the account name.
    virtual ConstantSP submitUserOrder(Heap* heap, const std::string& label, const ConstantSP& orderMsg,
                                       int algoOrderType, const std::string& strategyText) = 0;
    // submitUserOrder(heap, label, <the row as a tuple>, 0, ""), for a
    // caller that holds the fields rather than a message (a compiled
    // strategy's call), without the tuple; the ids submitted into `ids`
    // unless it is null (a caller that drops them). False, having done
    // nothing, where the kind reads that tuple otherwise than as one basic
    // order.
    virtual bool submitBasicOrder(Heap*, const std::string&, const BasicOrderRow&, ConstantSP*) { return false; }

protected:
    explicit UserOrders(EngineCapabilities& table) { table.userOrders = this; }
    ~UserOrders() = default;
};

}  // namespace BacktestPlugin
}  // namespace krv
