// The factories of the engine kinds, one per account kind (Strategy 0 to 6).
// A kind without a factory is refused by the manager; each account kind adds
// its factory to the kind list (factory/KindFactory.cpp).
#pragma once

#include <functional>
#include <string>

#include "engine/EngineBase.h"

namespace krv {
namespace BacktestPlugin {

// (heap, name, parsed configuration, security reference data) -> engine.
// The reference is empty for kind 0, the checked table for kinds 1 to 5 and
// the third argument (or a void value) for kind 6.
using BacktestEngineFactory =
    std::function<BacktestEngineSP(Heap*, const std::string&, const BacktestConfig&, const ConstantSP&)>;

constexpr int BACKTEST_ENGINE_KINDS = 7;

// The factory of `kind`, or an empty function when the kind is not available.
BacktestEngineFactory getBacktestEngineFactory(int kind);
// Installs (or with an empty function removes) the factory of `kind`; returns
// the previous one. Used by the kind list and by tests.
BacktestEngineFactory setBacktestEngineFactory(int kind, BacktestEngineFactory factory);

}  // namespace BacktestPlugin
}  // namespace krv
