/*
 * Validates a strategy's order message and creates new order records. The main check reads each
 * column or tuple element into an array indexed by field code, first comparing lengths and then
 * type categories. A second overload runs the same check on a local array and returns the result
 * as a map. Callers that pass their own array have to release it afterwards, while the map version
 * needs no such step.
 */
#include "orders/OrderChecks.h"

#include <algorithm>
#include <iterator>

#include "krv/exceptions.h"
#include "krv/table.h"
#include "krv/type_traits.h"
#include "util/PluginTypeUtils.h"

namespace krv {
namespace BacktestPlugin {

std::unordered_map<int, ConstantSP> checkUserOrderInfo(const ConstantSP& message, const std::string& errorText,
                                                       const std::vector<OrderEnum>& fieldCodes,
                                                       const std::vector<DATA_CATEGORY>& categories,
                                                       const std::unordered_map<int, ConstantSP>& defaults,
                                                       int& length) {
    // A local array, so its values are released on return and also when the check throws.
    OrderFields found;
    checkUserOrderInfo(message, errorText, fieldCodes, categories, defaults, length, found);
    std::unordered_map<int, ConstantSP> fields;
    for (OrderEnum code : fieldCodes) fields[code] = found[code];
    return fields;
}

void releaseUserOrderFields(OrderFields& fields) {
    // A message sets a few of the fields: the empty ones need no release.
    for (ConstantSP& value : fields)
        if (!value.isNull()) value = ConstantSP();
}

void checkUserOrderInfo(const ConstantSP& message, const std::string& errorText,
                        const std::vector<OrderEnum>& fieldCodes, const std::vector<DATA_CATEGORY>& categories,
                        const std::unordered_map<int, ConstantSP>& defaults, int& length, OrderFields& fields) {
    // Anything but a table or a vector has no fields to read.
    if (message.isNull() || !(message->isTable() || message->isVector())) throw RuntimeException(errorText);
    const bool isTable = message->isTable();
    // Only a vector of type ANY counts as a tuple. A typed vector passes the first test but gets
    // neither the defaults nor the numeric leniency below.
    const bool isTuple = !isTable && message->getType() == DT_ANY;
    const INDEX count = isTable ? message->columns() : message->size();
    if (count != static_cast<INDEX>(fieldCodes.size())) throw RuntimeException(errorText);

    for (INDEX i = 0; i < count; ++i) {
        // The code is used directly as an array index, so it has to lie below ORDER_FIELD_CODES.
        ConstantSP& value = fields[fieldCodes[i]];
        value = isTable ? static_cast<Table*>(message.get())->getColumn(i) : message->get(i);
        // A scalar counts as one order, so a three-element symbol vector with a scalar quantity is
        // rejected: 1 differs from 3. The first field sets the length that the others must match.
        int size = value->isScalar() ? 1 : static_cast<int>(value->size());
        if (i == 0)
            length = size;
        else if (size != length)
            throw RuntimeException("[PLUGIN::BACKTEST] Invalid user order info, all fields should have the same length.");
    }
    // A second pass, run once the lengths agree. A default put in here is therefore not checked
    // for length, only for category.
    for (INDEX i = 0; i < count; ++i) {
        ConstantSP& value = fields[fieldCodes[i]];
        DATA_CATEGORY actual = typeCategory(value->getType());
        DATA_CATEGORY expected = categories[i];
        if (isTuple && actual == NOTHING) {
            // Defaults are keyed by position in the message, not by field code. An empty element
            // without a default keeps its category and normally fails the test below.
            auto it = defaults.find(static_cast<int>(i));
            if (it != defaults.end()) {
                value = it->second;
                actual = typeCategory(it->second->getType());
            }
        }
        // In a tuple an integer may stand for a floating value and the reverse, so a price of 5
        // passes where 5.0 is expected. The value is not converted here, so readers have to accept
        // either type. A table column has to match exactly.
        bool numericSwap = isTuple && ((actual == INTEGRAL && expected == FLOATING) ||
                                       (actual == FLOATING && expected == INTEGRAL));
        if (actual != expected && !numericSwap)
            throw RuntimeException("[PLUGIN::BACKTEST] Invalid type of column " + std::to_string(i) +
                                   " in user order info, should be " + getCategoryString(expected) +
                                   " category, but the real category is " + getCategoryString(actual) + ".");
    }
}

// Advances the caller's counter through the reference: with nextOrderId at 7 the order gets 7 and
// the counter becomes 8. Both the order time and the update time start at `time`.
GeneralOrderInfo constructOrder(long long& nextOrderId, const std::string& symbol, long long time,
                                OrderTypeCode orderType, long long qty, double price, Direction direction,
                                const std::string& label,
                                const std::string& account) {
    GeneralOrderInfo order;
    order.symbol = symbol;
    order.label = label;
    order.account = account;
    order.status = OrderStatus::NEW;
    order.orderType = orderType;
    order.direction = direction;
    order.price = price;
    order.qty = qty;
    order.time = time;
    order.updateTime = time;
    order.orderId = nextOrderId++;
    return order;
}

}  // namespace BacktestPlugin
}  // namespace krv
