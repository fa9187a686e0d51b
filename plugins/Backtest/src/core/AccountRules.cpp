#include "core/AccountRules.h"

#include "core/Config.h"

namespace krv {
namespace BacktestPlugin {

const AccountRules& accountRules(Strategy kind) {
    switch (kind) {
        case SECURITIES_CREDIT: return creditRules();
        case FUTURES_ACCOUNT: return futuresRules();
        case OPTION_ACCOUNT: return optionRules();
        case BOND: return bondRules();
        case CRYPTOCURRENCY: return cryptoRules();
        case MULTI_ASSET: return multiAssetRules();
        case STOCK:
        default: return stockRules();
    }
}

const AccountRules& accountRules(const BacktestConfig& config) { return accountRules(config.strategy); }

}  // namespace BacktestPlugin
}  // namespace krv
