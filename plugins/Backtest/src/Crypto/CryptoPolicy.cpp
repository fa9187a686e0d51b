// The cryptocurrency account takes its orders through its own engine; it
// accepts the order-book matching mode on snapshot data.
#include "engine/AccountPolicy.h"

namespace krv {
namespace BacktestPlugin {

namespace {

class CryptoPolicy final : public AccountPolicy {
public:
    using AccountPolicy::AccountPolicy;
    bool takesOrderBookMatchingMode() const override { return true; }
    bool readsSharedAccountKeys() const override { return false; }
    bool quotationColumnsByName() const override { return false; }
    AccountArgument accountArgument() const override { return AccountArgument::AccountType; }
};

}  // namespace

const AccountPolicy& cryptoPolicy(bool subAccount) {
    static const CryptoPolicy own(false), sub(true);
    return subAccount ? sub : own;
}

}  // namespace BacktestPlugin
}  // namespace krv
