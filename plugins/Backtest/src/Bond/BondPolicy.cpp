// The bond account: two-sided quotes with settlement type and channel; order
// messages come as dictionaries only.
#include "AccountPolicy.h"

namespace krv {
namespace BacktestPlugin {

namespace {

class BondPolicy final : public AccountPolicy {
public:
    using AccountPolicy::AccountPolicy;
    OrderForm orderForm() const override { return OrderForm::Bond; }
    bool takesMessagesAsTable() const override { return false; }
    bool takesSnapshotCallbackModes() const override { return false; }
};

}  // namespace

const AccountPolicy& bondPolicy(bool subAccount) {
    static const BondPolicy own(false), sub(true);
    return subAccount ? sub : own;
}

}  // namespace BacktestPlugin
}  // namespace krv
