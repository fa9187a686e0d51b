#include "orders/TradeFees.h"

#include "account/Account.h"

namespace krv {
namespace BacktestPlugin {

double tradeFee(const EngineCapabilities& table, const GeneralOrderInfo& order) {
    if (table.account != nullptr) return table.account->fee(order);
    return requireCapability(table.tradeFees, "computeTotalFee").computeTotalFee(order);
}

}  // namespace BacktestPlugin
}  // namespace krv
