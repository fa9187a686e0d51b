// The futures and option kinds' entries for the kind list
// (factory/KindFactory.cpp) and their policies, defined in
// DerivativePolicy.cpp.
#pragma once

namespace krv {
namespace BacktestPlugin {

struct AccountKind;
class AccountPolicy;

AccountKind futuresAccountKind();
AccountKind optionAccountKind();
const AccountPolicy& futuresPolicy(bool subAccount);
const AccountPolicy& optionPolicy(bool subAccount);

}  // namespace BacktestPlugin
}  // namespace krv
