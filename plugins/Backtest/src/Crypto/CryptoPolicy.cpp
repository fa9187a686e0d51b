// The cryptocurrency account takes its orders through its own engine; it
// accepts the order-book matching mode on snapshot data.
#include "core/AccountPolicy.h"

namespace krv {
namespace BacktestPlugin {

namespace {

constexpr AccountRules makeCryptoRules() {
    AccountRules r;
    r.takesOrderBookMatchingMode = true;
    r.readsSharedAccountKeys = false;
    r.quotationColumnsByName = false;
    r.accountArgument = AccountArgument::AccountType;
    return r;
}
constexpr AccountRules CRYPTO_RULES = makeCryptoRules();
}  // namespace

const AccountRules& cryptoRules() { return CRYPTO_RULES; }

const AccountPolicy& cryptoPolicy(bool subAccount) {
    static const AccountPolicy own(cryptoRules(), false), sub(cryptoRules(), true);
    return subAccount ? sub : own;
}

}  // namespace BacktestPlugin
}  // namespace krv
