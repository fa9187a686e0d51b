/*
 * Finds an account's rule row through its kind's entry.
 */
#include "core/AccountRules.h"

#include "core/AccountKinds.h"
#include "core/Config.h"

namespace krv {
namespace BacktestPlugin {

// An unentered kind gets the stock row; kindEntry throws without one.
const AccountRules& accountRules(Strategy kind) { return kindEntry(kind).rules(); }

const AccountRules& accountRules(const BacktestConfig& config) { return accountRules(config.strategy); }

}  // namespace BacktestPlugin
}  // namespace krv
