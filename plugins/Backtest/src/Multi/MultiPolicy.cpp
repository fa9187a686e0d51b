// The multi-asset account hands its orders to the account of each asset.
#include "AccountPolicy.h"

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
};

}  // namespace

const AccountPolicy& multiAssetPolicy(bool subAccount) {
    static const MultiAssetPolicy own(false), sub(true);
    return subAccount ? sub : own;
}

}  // namespace BacktestPlugin
}  // namespace krv
