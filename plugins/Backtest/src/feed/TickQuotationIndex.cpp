#include "feed/TickQuotationIndex.h"

#include <algorithm>

#include "SimulatorPlugin.h"
#include "krv/util.h"
#include "util/Schema.h"
#include "util/TableHelpers.h"

namespace krv {
namespace BacktestPlugin {

void TickSymbolSet::insert(const std::string& symbol) {
    if (!members_.empty() && *members_.back() == symbol) return;
    auto it = seen_.find(symbol);
    if (it == seen_.end()) it = seen_.emplace(symbol, 0).first;
    if (it->second == fill_) return;
    it->second = fill_;
    members_.push_back(&it->first);
}

size_t TickSymbolSet::count(const std::string& symbol) const {
    auto it = seen_.find(symbol);
    return it != seen_.end() && it->second == fill_ ? 1 : 0;
}

void TickSymbolSet::clear() {
    members_.clear();
    ++fill_;
}

TickQuotationIndex::TickQuotationIndex()
    : entrustRows(Util::createIndexVector(0, 0)),
      tradeRows(Util::createIndexVector(0, 0)),
      snapshotRows(Util::createIndexVector(0, 0)) {}

void TickQuotationIndex::clear() {
    entrustRows->clear();
    tradeRows->clear();
    snapshotRows->clear();
}

ConstantSP TickQuotationIndex::getSymbols(bool isXSHG) {
    TickSymbolSet& symbols = isXSHG ? xshgSymbols : xsheSymbols;
    VectorSP result = Util::createVector(DT_STRING, static_cast<INDEX>(symbols.size()));
    INDEX i = 0;
    for (const std::string* symbol : symbols.members()) result->setString(i++, *symbol);
    symbols.clear();
    return result;
}

ConstantSP TickQuotationIndex::getSnapshot(Heap* heap, const ConstantSP& engine, bool isXSHG, long long timestamp) {
    std::vector<ConstantSP> args{engine, getSymbols(isXSHG)};
    ConstantSP snapshots = simulatorPlugin().getSnapshotTable(heap, args);
    if (snapshots.isNull() || !snapshots->isTable()) return snapshots;
    auto* times = static_cast<Vector*>(static_cast<Table*>(snapshots.get())->getColumn(1).get());
    constexpr int BLOCK = 32;
    long long stamp[BLOCK];
    std::fill(stamp, stamp + BLOCK, timestamp);
    const INDEX rows = times->size();
    for (INDEX start = 0; start < rows; start += BLOCK) {
        int n = static_cast<int>(std::min<INDEX>(BLOCK, rows - start));
        times->setLong(start, n, stamp);
    }
    return snapshots;
}

TableSP selectRows(const TableSP& table, const VectorSP& rows, const TableSP& carried, bool& usedCarried) {
    TableSP result = new SubTable(table, rows);
    if (!carried.isNull() && carried->rows() > 0) {
        appendTable(carried, result);
        usedCarried = true;
        return carried;
    }
    return result;
}

}  // namespace BacktestPlugin
}  // namespace krv
