// The kind list: the one place that knows every account kind and installs its
// entry (engine/EngineFactories.h: number, strategyGroup names, rules row,
// policies and engine factory).
#pragma once

#include "engine/EngineFactories.h"

namespace krv {
namespace BacktestPlugin {

// Runs the kind list once (declared for the kind table in
// core/AccountKinds.h, which runs it before its first lookup); the manager
// calls it when it is made.
void registerBacktestEngineKinds();

}  // namespace BacktestPlugin
}  // namespace krv
