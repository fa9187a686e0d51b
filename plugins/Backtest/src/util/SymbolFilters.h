// Views of quotation and result tables cut down by the symbol in a column.
#pragma once

#include <string>

#include "krv/table.h"

namespace krv {
namespace BacktestPlugin {

// The rows whose `symbolCol` value is `symbol`, in table order.
TableSP getSubTableFilterBySymbol(const TableSP& table, const ConstantSP& symbolCol, const std::string& symbol);
// Each symbol's last row in ascending symbol order; `previousRowsOut` gets the
// view of each symbol's row before it (the same row for a symbol seen once).
// `lastRowsOut` receives the last-row index vector when `keepIndex` is set.
TableSP filterTableWithIndicator(const TableSP& table, ConstantSP& lastRowsOut, bool keepIndex,
                                 TableSP& previousRowsOut);
TableSP filterTable(const TableSP& table, ConstantSP& lastRowsOut, bool keepIndex);
// An empty table with the column names and types of `table`.
TableSP getEmptyQuotationSchema(const TableSP& table);

}  // namespace BacktestPlugin
}  // namespace krv
