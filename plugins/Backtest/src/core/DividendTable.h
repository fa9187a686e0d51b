// The stockDividend table, checked and indexed by date.
//
// Each of the four dictionaries maps a date (INT day number) to a row set, a
// dictionary from symbol to that symbol's row (column name -> value). Every
// date of every dictionary has its own row set, so a row shows only under the
// dates it carries.
#pragma once

#include <initializer_list>
#include <string>

#include "krv/dictionary.h"
#include "krv/table.h"

namespace krv {
namespace BacktestPlugin {

struct DividendInfo {
    DictionarySP byRecordDate;
    DictionarySP byExDate;
    DictionarySP byPayDate;
    DictionarySP byDivListDate;
};

// Checks `table` and merges its rows into `info`; rows before a failing row
// stay entered, and null ratios and amounts are written as 0 into `table`.
void convertDividendTb(const TableSP& table, DividendInfo& info);

// The row set of `date` in one of the dictionaries, or null when the date
// has none.
DictionarySP dividendRowsOf(const DictionarySP& byDate, int date);
// The row of `symbol` in a row set (which may be null), or null.
ConstantSP dividendRowOf(const DictionarySP& rows, const std::string& symbol);
// Reads the named values of a row into `out`, in order; false when any is
// missing or null.
bool dividendValues(const ConstantSP& row, std::initializer_list<const char*> names, double* out);

}  // namespace BacktestPlugin
}  // namespace krv
