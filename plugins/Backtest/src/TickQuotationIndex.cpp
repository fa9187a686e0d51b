/*
 * Creates the three row-index vectors empty and empties them again between uses, keeping the
 * vector objects themselves, the symbol sets and the last tables.
 */
#include "TickQuotationIndex.h"

#include "krv/util.h"

namespace krv {
namespace BacktestPlugin {

TickQuotationIndex::TickQuotationIndex()
    : entrustRows(Util::createIndexVector(0, 0)),
      tradeRows(Util::createIndexVector(0, 0)),
      snapshotRows(Util::createIndexVector(0, 0)) {}

void TickQuotationIndex::clear() {
    entrustRows->clear();
    tradeRows->clear();
    snapshotRows->clear();
}

}  // namespace BacktestPlugin
}  // namespace krv
