// The refusal of a quotation table with a null price the run would read.
#pragma once

#include <functional>
#include <string>
#include <unordered_set>

#include "krv/types.h"

namespace krv {
namespace BacktestPlugin {

// Refuses `table` when one of the columns `names` holds a null on a row the
// run would read: not the "END" marker, a symbol of `universe` (every symbol
// when it is empty) and a day (`dayOf(row)`) within [startDate, endDate]. The
// error names the column, the row and the symbol.
void refuseNullQuotes(const TableSP& table, std::initializer_list<const char*> names,
                      const std::unordered_set<std::string>& universe, int startDate, int endDate,
                      const std::function<int(INDEX)>& dayOf);

}  // namespace BacktestPlugin
}  // namespace krv
