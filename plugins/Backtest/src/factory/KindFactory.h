// The kind list: the one place that knows every account kind and installs
// its factory in the engine's factory table (engine/EngineFactories.h).
#pragma once

#include "engine/EngineFactories.h"

namespace krv {
namespace BacktestPlugin {

// Runs the kind list once; the manager calls it when it is made.
void registerBacktestEngineKinds();

}  // namespace BacktestPlugin
}  // namespace krv
