// The stockDividend table, checked and indexed by date.
//
// Each of the four dictionaries maps a date (INT day number) to a row set, a
// dictionary from symbol to that symbol's row (column name -> value). Every
// date of every dictionary has its own row set, so a row shows only under the
// dates it carries.
#pragma once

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

}  // namespace BacktestPlugin
}  // namespace krv
