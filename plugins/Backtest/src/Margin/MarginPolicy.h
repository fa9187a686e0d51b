// The securities credit kind's entry for the kind list
// (factory/KindFactory.cpp) and its policies, defined in MarginPolicy.cpp.
#pragma once

namespace krv {
namespace BacktestPlugin {

struct AccountKind;
class AccountPolicy;

AccountKind creditAccountKind();
const AccountPolicy& creditPolicy(bool subAccount);

}  // namespace BacktestPlugin
}  // namespace krv
