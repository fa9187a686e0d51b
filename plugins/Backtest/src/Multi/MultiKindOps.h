// The operations a multi-asset engine calls on the account kinds it holds,
// mapped onto each account engine's own members (MultiKindOpsStock.cpp,
// MultiKindOpsDerivatives.cpp). The rows of multiAccountKinds() name them.
#pragma once

#include "Multi/MultiAccounts.h"
#include "krv/exceptions.h"

namespace krv {
namespace BacktestPlugin {

// The account engine of one kind behind a multi-asset account row, refused
// when it is of another kind.
template <class Engine>
Engine& accountAs(BacktestEngine& engine) {
    Engine* account = dynamic_cast<Engine*>(&engine);
    if (account == nullptr) throw RuntimeException("[PLUGIN::BACKTEST] The account engine is not of the expected kind.");
    return *account;
}

MultiAccountOps stockAccountOps();
MultiAccountOps futuresAccountOps();
MultiAccountOps optionAccountOps();

// Puts the futures and option accounts' operations back in the table (after
// a test's fakes).
void installDerivativeMultiAccountOps();

}  // namespace BacktestPlugin
}  // namespace krv
