// The multi-asset account hands its orders to the account of each asset.
#include "Multi/MultiPolicy.h"

#include "Multi/MultiAssetEngine.h"
#include "core/AccountPolicy.h"
#include "engine/EngineFactories.h"
#include "util/Schema.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// Evaluated at compile time, so the rules exist before any static object asks for them through
// multiAssetRules.
constexpr AccountRules makeMultiAssetRules() {
    AccountRules r;
    r.namesAccountInOrders = true;
    r.holdsOneCashBalance = false;
    r.referenceData = ReferenceData::Optional;
    r.takesTimers = false;
    r.accountArgument = AccountArgument::SubAccount;
    r.referenceUpdate = ReferenceUpdate::PerAccount;
    r.barTimeColumn = 2;
    r.quotationsCarryTradingDay = true;
    return r;
}
constexpr AccountRules MULTI_ASSET_RULES = makeMultiAssetRules();

class MultiAssetPolicy final : public AccountPolicy {
public:
    using AccountPolicy::AccountPolicy;
    PortfolioLayout portfolioLayout() const override {
        PortfolioLayout layout;
        layout.columns = &multiPortfoliosCols();
        // Column 8, counted from zero, is the total equity cell in the rows built by separateRow
        // and sharedRow. Daily returns are computed from that column, so moving a cell means
        // changing this index too.
        layout.totalEquityCol = 8;
        layout.tablePerAccount = true;
        return layout;
    }
};

}  // namespace

const AccountRules& multiAssetRules() { return MULTI_ASSET_RULES; }

// Both policies are built once, on the first call, and live until the program ends, so callers may
// keep the reference. They differ just in the sub-account flag.
const AccountPolicy& multiAssetPolicy(bool subAccount) {
    static const MultiAssetPolicy own(multiAssetRules(), false), sub(multiAssetRules(), true);
    return subAccount ? sub : own;
}

// The multi-asset kind's entry: its name, rules, policies and engine.
AccountKind multiAssetAccountKind() {
    return {{MULTI_ASSET, {{"multiAsset"}}, multiAssetRules, multiAssetPolicy}, makeMultiBacktestEngine};
}

}  // namespace BacktestPlugin
}  // namespace krv
