// Checking a strategy's order message against a validation table, and making
// the orders that an engine derives itself.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "BacktestEngineRecords.h"
#include "Schema.h"

namespace krv {
namespace BacktestPlugin {

// The message's fields by field code. `message` is a table (one column per
// field) or a tuple (one element per field); `defaults` replaces empty tuple
// elements by position; `length` receives the number of orders.
std::unordered_map<int, ConstantSP> checkUserOrderInfo(const ConstantSP& message, const std::string& errorText,
                                                       const std::vector<OrderEnum>& fieldCodes,
                                                       const std::vector<DATA_CATEGORY>& categories,
                                                       const std::unordered_map<int, ConstantSP>& defaults,
                                                       int& length);
// The same into `fields`, which keeps its entries between calls: the codes
// of this message are set (none allocates once present), any other code is
// removed. The caller empties the values once read (releaseUserOrderFields).
void checkUserOrderInfo(const ConstantSP& message, const std::string& errorText,
                        const std::vector<OrderEnum>& fieldCodes, const std::vector<DATA_CATEGORY>& categories,
                        const std::unordered_map<int, ConstantSP>& defaults, int& length,
                        std::unordered_map<int, ConstantSP>& fields);
// Drops the values `fields` holds, keeping its entries for the next message.
void releaseUserOrderFields(std::unordered_map<int, ConstantSP>& fields);

// A new accepted order taking the next id from `nextOrderId`.
GeneralOrderInfo constructOrder(long long& nextOrderId, const std::string& symbol, long long time, int orderType,
                                long long qty, double price, int direction, const std::string& label,
                                const std::string& account);

}  // namespace BacktestPlugin
}  // namespace krv
