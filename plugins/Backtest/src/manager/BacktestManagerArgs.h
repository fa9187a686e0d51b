// The argument field lists the manager's handlers read with IArgStream.
#pragma once

#include <vector>

#include "krvplugin/ArgStream.h"

namespace krv {
namespace BacktestPlugin {

// engine, symbol, account
const std::vector<ArgField>& engineSymbolAccountArgs();
// engine, account
const std::vector<ArgField>& engineAccountArgs();
// engine, symbol, orders, label, account
const std::vector<ArgField>& cancelOrderArgs();
// engine, symbol, orders, label, outputQueuePosition, account
const std::vector<ArgField>& openOrdersArgs();

}  // namespace BacktestPlugin
}  // namespace krv
