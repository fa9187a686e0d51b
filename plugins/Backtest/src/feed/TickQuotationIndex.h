// Row indexes of a tick-mode batch and the tick rows kept from the last
// append.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "krv/constant.h"
#include "krv/table.h"
#include "krv/vector.h"

namespace krv {
namespace BacktestPlugin {

// A set of symbols emptied and refilled at every snapshot request. Symbols
// it has once held keep their entry, so refilling it with known symbols
// allocates nothing; a run of one symbol costs one comparison per insert.
class TickSymbolSet {
public:
    void insert(const std::string& symbol);
    size_t count(const std::string& symbol) const;
    bool empty() const { return members_.empty(); }
    size_t size() const { return members_.size(); }
    void clear();
    // The members, in insertion order.
    const std::vector<const std::string*>& members() const { return members_; }

private:
    // Symbol -> the fill in which it was last inserted.
    std::unordered_map<std::string, unsigned long long> seen_;
    std::vector<const std::string*> members_;
    unsigned long long fill_ = 1;
};

struct TickQuotationIndex {
    // Rows of the current batch in the appended table, in row order.
    VectorSP entrustRows;
    VectorSP tradeRows;
    VectorSP snapshotRows;
    // Symbols of each exchange with entrust or trade rows since the last
    // snapshot request of that exchange.
    TickSymbolSet xshgSymbols;
    TickSymbolSet xsheSymbols;
    // Rows of the last appended table not yet handed to the strategy.
    TableSP lastEntrustTb;
    TableSP lastTradeTb;
    TableSP lastSnapshotTb;

    TickQuotationIndex();
    // Empties the three row-index vectors; the symbol sets are kept.
    void clear();
    // A new STRING vector of one exchange's symbols (no order promised);
    // the set is emptied once the vector is complete.
    ConstantSP getSymbols(bool isXSHG);
    // The simulator engine's snapshots of one exchange's symbols (emptying
    // the set), every row's time (column 1) set to `timestamp`.
    ConstantSP getSnapshot(Heap* heap, const ConstantSP& engine, bool isXSHG, long long timestamp);
};

// The rows of `table` listed in `rows`, as a window sharing its columns.
// When `carried` has rows, the new rows are appended to it and `carried`
// itself is returned, with `usedCarried` set; the caller empties it after the
// callback. `usedCarried` is left alone otherwise.
TableSP selectRows(const TableSP& table, const VectorSP& rows, const TableSP& carried, bool& usedCarried);

}  // namespace BacktestPlugin
}  // namespace krv
