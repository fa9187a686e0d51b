// What the single-account kinds (stock, credit, futures, option, bond) do
// with the user's quotation table: run it through the run loops. The
// multi-asset and cryptocurrency engines take theirs through their facets.
#pragma once

#include "core/EngineCapabilities.h"
#include "krv/types.h"

namespace krv {
namespace BacktestPlugin {

class QuotationTables {
public:
    virtual void appendQuotationMsg(Heap* heap, const TableSP& msg) = 0;

protected:
    explicit QuotationTables(EngineCapabilities& table) { table.quotationTables = this; }
    ~QuotationTables() = default;
};

}  // namespace BacktestPlugin
}  // namespace krv
