// The factories of the engine kinds, one per account kind (Strategy 0 to
// STRATEGY_KINDS - 1), and the entry by which a kind is installed. A kind
// without a factory is refused by the manager; each account kind hands its
// entry to the kind list (factory/KindFactory.cpp).
#pragma once

#include <functional>
#include <string>

#include "core/AccountKinds.h"
#include "engine/EngineBase.h"

namespace krv {
namespace BacktestPlugin {

// (heap, name, parsed configuration, security reference data) -> engine.
// The reference is empty for kind 0, the checked table for kinds 1 to 5 and
// the third argument (or a void value) for kind 6.
using BacktestEngineFactory =
    std::function<BacktestEngineSP(Heap*, const std::string&, const BacktestConfig&, const ConstantSP&)>;

constexpr int BACKTEST_ENGINE_KINDS = STRATEGY_KINDS;

// One account kind as its folder hands it to the kind list: its entry (number,
// strategyGroup names, rules row, policies) and the factory of its engine.
struct AccountKind {
    KindEntry entry;
    BacktestEngineFactory factory;
};

// Installs a kind: its entry in the kind table (core/AccountKinds.h) and its
// factory in the factory table. Only the kind list calls it, while it runs.
void installAccountKind(const AccountKind& kind);

// The factory of `kind`, or an empty function when the kind is not available.
BacktestEngineFactory getBacktestEngineFactory(int kind);
// Installs (or with an empty function removes) the factory of `kind`; returns
// the previous one. Used by tests. The kind list has run before either reads
// or writes the table, so it never overwrites a factory set here.
BacktestEngineFactory setBacktestEngineFactory(int kind, BacktestEngineFactory factory);

}  // namespace BacktestPlugin
}  // namespace krv
