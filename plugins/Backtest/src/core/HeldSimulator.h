// A simulator engine an account keeps for its feed: held by a reference of
// its own, so the typed view stays good while it is kept, whatever the
// simulator registry does meanwhile (an engine dropped from the registry
// lives on until the account lets go of it).
#pragma once

#include <cstddef>
#include <utility>

#include "krv/matching_engine.h"

namespace krv {
namespace BacktestPlugin {

template <class E>
class HeldSimulator {
public:
    // Holds `engine`, seen as `view` (null: none of kind E).
    void hold(MatchingEnginePlugin::MatchEngineSP engine, E* view) {
        held_ = view != nullptr ? std::move(engine) : MatchingEnginePlugin::MatchEngineSP();
        view_ = view;
    }
    E* get() const { return view_; }
    E* operator->() const { return view_; }
    operator E*() const { return view_; }

private:
    MatchingEnginePlugin::MatchEngineSP held_;
    E* view_ = nullptr;
};

}  // namespace BacktestPlugin
}  // namespace krv
