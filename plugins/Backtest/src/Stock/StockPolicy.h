// The stock kind's entry for the kind list (factory/KindFactory.cpp) and its
// policies, defined in StockPolicy.cpp.
#pragma once

namespace krv {
namespace BacktestPlugin {

struct AccountKind;
class AccountPolicy;

AccountKind stockAccountKind();
const AccountPolicy& stockPolicy(bool subAccount);

}  // namespace BacktestPlugin
}  // namespace krv
