// The bond kind's entry for the kind list (factory/KindFactory.cpp) and its
// policies, defined in BondPolicy.cpp.
#pragma once

namespace krv {
namespace BacktestPlugin {

struct AccountKind;
class AccountPolicy;

AccountKind bondAccountKind();
const AccountPolicy& bondPolicy(bool subAccount);

}  // namespace BacktestPlugin
}  // namespace krv
