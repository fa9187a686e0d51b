// What the kinds run by the base quotation loops (stock, credit, futures,
// option, bond, multi-asset) give those loops: their quotation source over
// the appended table, refilled block by block, and the flushes of a range
// of snapshot or bar rows to their matching engines and callbacks.
#pragma once

#include "core/EngineCapabilities.h"
#include "krv/types.h"

namespace krv {
namespace BacktestPlugin {

class QuotationFeed {
public:
    virtual void setDataSource(Heap* heap, const TableSP& table) = 0;
    virtual void cacheDataFromSource() = 0;
    virtual void clearDataSource() = 0;
    // Rows [first, end) of the source; `first` moves past what was handed on.
    virtual void updateSnapshotQuotation(Heap* heap, int& first, int end, long long time, bool barEnd, bool final,
                                         long long barTime) = 0;
    virtual void updateBarQuotation(Heap* heap, const TableSP& table, int& first, int end, bool final) = 0;

protected:
    explicit QuotationFeed(EngineCapabilities& table) { table.quotationFeed = this; }
    ~QuotationFeed() = default;
};

}  // namespace BacktestPlugin
}  // namespace krv
