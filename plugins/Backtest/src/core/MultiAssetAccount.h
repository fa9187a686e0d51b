// What the kinds that can be an account of a multi-asset engine (stock,
// futures, option) do for it: enter their symbols' kind in its symbol map,
// add their figures to its portfolio sums and settle their day.
#pragma once

#include <string>
#include <unordered_map>

#include "core/BacktestTypes.h"
#include "core/EngineCapabilities.h"

namespace krv {
namespace BacktestPlugin {

struct AccountPortfoliosInfo;

class MultiAssetAccount {
public:
    virtual void setSymbolAssetMap(std::unordered_map<std::string, Strategy>& symbolAssets) = 0;
    virtual void updateAccountPortfolios(AccountPortfoliosInfo& info) = 0;
    // The account's part of the day end; `flag` is true when it was quoted today.
    virtual void handleAccountSettment(bool flag) = 0;

protected:
    explicit MultiAssetAccount(EngineCapabilities& table) { table.multiAssetAccount = this; }
    ~MultiAssetAccount() = default;
};

}  // namespace BacktestPlugin
}  // namespace krv
