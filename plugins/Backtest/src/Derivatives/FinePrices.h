// The price unit of a futures or options backtest's simulator engine, chosen
// from the price ticks of its reference table.
#pragma once

#include "krv/table.h"

namespace krv {
namespace BacktestPlugin {

// Switches the simulator engine to prices of 1/100000 when a price tick of
// the reference table is not a whole number of 1/1000, the unit it holds
// otherwise: an option's 0.0001 tick then keeps its fourth decimal in orders,
// quotes and fills. Call before the engine has its first symbol.
void usePriceUnitOfTicks(const ConstantSP& engine, const TableSP& reference);

}  // namespace BacktestPlugin
}  // namespace krv
