// The multi-asset account hands its orders to the account of each asset.
#include "engine/AccountPolicy.h"
#include "util/Schema.h"

namespace krv {
namespace BacktestPlugin {

namespace {

class MultiAssetPolicy final : public AccountPolicy {
public:
    using AccountPolicy::AccountPolicy;
    bool namesAccountInOrders() const override { return true; }
    bool holdsOneCashBalance() const override { return false; }
    ReferenceData referenceData() const override { return ReferenceData::Optional; }
    bool takesTimers() const override { return false; }
    AccountArgument accountArgument() const override { return AccountArgument::SubAccount; }
    ReferenceUpdate referenceUpdate() const override { return ReferenceUpdate::PerAccount; }
    int barTimeColumn() const override { return 2; }
    bool quotationsCarryTradingDay() const override { return true; }
    PortfolioLayout portfolioLayout() const override {
        PortfolioLayout layout;
        layout.columns = &multiPortfoliosCols();
        layout.totalEquityCol = 8;
        layout.tablePerAccount = true;
        return layout;
    }
};

}  // namespace

const AccountPolicy& multiAssetPolicy(bool subAccount) {
    static const MultiAssetPolicy own(false), sub(true);
    return subAccount ? sub : own;
}

}  // namespace BacktestPlugin
}  // namespace krv
