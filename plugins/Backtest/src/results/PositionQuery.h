// What the stock, futures, option and bond accounts answer: the position
// table (or dictionary) of a symbol, or of all symbols for "". The credit
// account answers its positions through its own three queries.
#pragma once

#include <string>

#include "core/EngineCapabilities.h"
#include "krv/types.h"

namespace krv {
namespace BacktestPlugin {

class PositionQuery {
public:
    virtual ConstantSP getPosition(Heap* heap, const std::string& symbol) = 0;

protected:
    explicit PositionQuery(EngineCapabilities& table) { table.positionQuery = this; }
    ~PositionQuery() = default;
};

}  // namespace BacktestPlugin
}  // namespace krv
