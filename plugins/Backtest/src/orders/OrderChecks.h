// Checking a strategy's order message against a validation table, and making
// the orders that an engine derives itself.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "core/EngineRecords.h"
#include "util/Schema.h"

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
// The fields of one message by field code: an array, so that reading a
// message neither hashes nor allocates.
constexpr int ORDER_FIELD_CODES = ORDER_QUANTITY_ALLOWED + 1;
using OrderFields = ConstantSP[ORDER_FIELD_CODES];
// The same into `fields`, which holds nothing on entry: the codes of this
// message are set. The caller empties the values once read
// (releaseUserOrderFields), also when this throws.
void checkUserOrderInfo(const ConstantSP& message, const std::string& errorText,
                        const std::vector<OrderEnum>& fieldCodes, const std::vector<DATA_CATEGORY>& categories,
                        const std::unordered_map<int, ConstantSP>& defaults, int& length, OrderFields& fields);
// Drops the values `fields` holds.
void releaseUserOrderFields(OrderFields& fields);

// A new accepted order taking the next id from `nextOrderId`.
GeneralOrderInfo constructOrder(long long& nextOrderId, const std::string& symbol, long long time,
                                OrderTypeCode orderType, long long qty, double price, Direction direction,
                                const std::string& label,
                                const std::string& account);

}  // namespace BacktestPlugin
}  // namespace krv
