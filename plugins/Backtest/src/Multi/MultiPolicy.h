// The multi-asset kind's entry for the kind list (factory/KindFactory.cpp) and
// its policies, defined in MultiPolicy.cpp.
#pragma once

namespace krv {
namespace BacktestPlugin {

struct AccountKind;
class AccountPolicy;

AccountKind multiAssetAccountKind();
const AccountPolicy& multiAssetPolicy(bool subAccount);

}  // namespace BacktestPlugin
}  // namespace krv
