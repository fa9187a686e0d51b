// The columns of the order-detail table each crypto account's matching
// engine writes: the eleven detail fields, and the five queue-position
// fields added when outputQueuePosition is set.
#pragma once

#include <vector>

#include "krvplugin/FieldSchema.h"

namespace krv {
namespace BacktestPlugin {

const std::vector<Field>& tradeDetailSchema();
const std::vector<Field>& tradeDetailExtraSchema();

// The detail fields, followed by the queue-position ones when asked for.
std::vector<Field> cryptoTradeDetailFields(bool withQueuePosition);

}  // namespace BacktestPlugin
}  // namespace krv
