// The operations a multi-asset engine calls on the account kinds it holds,
// mapped onto each account engine's own members (MultiKindOpsStock.cpp,
// MultiKindOpsDerivatives.cpp). The rows of multiAccountKinds() name them.
#pragma once

#include "Multi/MultiAccounts.h"

namespace krv {
namespace BacktestPlugin {

MultiAccountOps stockAccountOps();
MultiAccountOps futuresAccountOps();
MultiAccountOps optionAccountOps();

// Puts the futures and option accounts' operations back in the table (after
// a test's fakes).
void installDerivativeMultiAccountOps();

}  // namespace BacktestPlugin
}  // namespace krv
