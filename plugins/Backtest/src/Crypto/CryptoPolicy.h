// The cryptocurrency kind's entry for the kind list (factory/KindFactory.cpp)
// and its policies, defined in CryptoPolicy.cpp.
#pragma once

namespace krv {
namespace BacktestPlugin {

struct AccountKind;
class AccountPolicy;

AccountKind cryptoAccountKind();
const AccountPolicy& cryptoPolicy(bool subAccount);

}  // namespace BacktestPlugin
}  // namespace krv
