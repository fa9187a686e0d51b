/*
 * Stops a valuation that lacks a last price by throwing an error that names the symbol.
 */
#include "Derivatives/ContractModels.h"

namespace krv {
namespace BacktestPlugin {

// Never returns normally, so callers need no fallback price.
void refuseContractUnpriced(const std::string& symbol) {
    throw RuntimeException("[PLUGIN::BACKTEST] Market data for symbol " + symbol +
                           " has not been received yet, and its last price is unavailable.");
}

}  // namespace BacktestPlugin
}  // namespace krv
