// What the kind with tick data (data type 0, stock) does: flush a range of
// tick rows to its matching engines and callbacks.
#pragma once

#include "core/EngineCapabilities.h"
#include "krv/types.h"

namespace krv {
namespace BacktestPlugin {

class TickQuotations {
public:
    virtual void updateTickQuotation(Heap* heap, bool final, const TableSP& table, int& first, int end,
                                     long long time, bool flag) = 0;

protected:
    explicit TickQuotations(EngineCapabilities& table) { table.tickQuotations = this; }
    ~TickQuotations() = default;
};

}  // namespace BacktestPlugin
}  // namespace krv
