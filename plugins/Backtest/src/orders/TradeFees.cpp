/*
 * Turns an order into its fee by handing it to the engine's registered account.
 */
#include "orders/TradeFees.h"

#include "account/Account.h"

namespace krv {
namespace BacktestPlugin {

double tradeFee(const EngineCapabilities& table, const GeneralOrderInfo& order) {
    return requireCapability(table.account, "computeTotalFee").fee(order);
}

}  // namespace BacktestPlugin
}  // namespace krv
