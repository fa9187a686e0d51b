// Row indexes of a tick-mode batch and the tick rows kept from the last
// append.
#pragma once

#include <string>
#include <unordered_set>

#include "krv/table.h"
#include "krv/vector.h"

namespace krv {
namespace BacktestPlugin {

struct TickQuotationIndex {
    VectorSP entrustRows;
    VectorSP tradeRows;
    VectorSP snapshotRows;
    std::unordered_set<std::string> entrustSymbols;
    std::unordered_set<std::string> snapshotSymbols;
    TableSP lastEntrustTb;
    TableSP lastTradeTb;
    TableSP lastSnapshotTb;

    TickQuotationIndex();
    // Empties the three row-index vectors; the symbol sets are kept.
    void clear();
};

}  // namespace BacktestPlugin
}  // namespace krv
