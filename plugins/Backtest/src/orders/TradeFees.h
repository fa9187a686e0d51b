// The fee of an order's traded part, as the onTrade message and the trade
// details show it: every account kind computes it through its account.
#pragma once

#include "core/EngineCapabilities.h"
#include "krv/types.h"

namespace krv {
namespace BacktestPlugin {

struct GeneralOrderInfo;

// The fee of the order's traded part: the account's (refused with
// "computeTotalFee" when the engine has no account).
double tradeFee(const EngineCapabilities& table, const GeneralOrderInfo& order);

}  // namespace BacktestPlugin
}  // namespace krv
