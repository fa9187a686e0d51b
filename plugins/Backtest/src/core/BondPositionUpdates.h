// What only the bond account does: change a held position by a quantity at
// a price outside any order (the manager checks the kind first). The bond
// account provides it and enters itself in the capability table.
#pragma once

#include <string>

#include "core/EngineCapabilities.h"
#include "krv/types.h"

namespace krv {
namespace BacktestPlugin {

class BondPositionUpdates {
public:
    virtual ConstantSP updatePosition(Heap* heap, const std::string& symbol, long long qty, double price) = 0;

protected:
    // An account no engine asks for (a test's).
    BondPositionUpdates() = default;
    explicit BondPositionUpdates(EngineCapabilities& table) { table.bondPositionUpdates = this; }
    ~BondPositionUpdates() = default;
};

}  // namespace BacktestPlugin
}  // namespace krv
