// Shared parts of the joins (script_lib_joins*.cpp): the arguments read
// once and the result gathered from per-side row positions.
#pragma once

#include <string>
#include <vector>

#include "krv/constant.h"
#include "krv/table.h"

namespace krv {
namespace lib {

struct JoinInput {
    const char* function = "";
    const Table* left = nullptr;
    const Table* right = nullptr;
    std::vector<std::string> leftKeys, rightKeys;
    std::vector<ConstantSP> leftKeyColumns, rightKeyColumns;
    // The right columns of the result (positions in the right table).
    std::vector<INDEX> rightColumns;
    // For each left column: the right key column of the same name merged
    // into it, or -1.
    std::vector<INDEX> mergedKey;
};

// Reads (leftTable, rightTable) and, from args[keyArg] on, the matching
// columns and the optional right matching columns. Without rightColumns
// (the result takes no right column) no column name is checked for clashes.
JoinInput joinInput(const std::vector<ConstantSP>& args, const char* function, size_t keyArg,
                    bool rightColumns = true);

// The joined table: left columns gathered at leftRows, then (when
// rightColumns) the right columns at rightRows; -1 gathers a null. With
// coalesceKeys, merged key columns take the right's value on the trailing
// rows that have no left row.
ConstantSP joinResult(const JoinInput& in, const RowPositions& leftAt, const RowPositions& rightAt, bool rightColumns,
                      bool coalesceKeys);
inline ConstantSP joinResult(const JoinInput& in, const INDEX* leftRows, const INDEX* rightRows, INDEX rows,
                             bool rightColumns, bool coalesceKeys) {
    return joinResult(in, RowPositions(leftRows, rows), RowPositions(rightRows, rightColumns ? rows : 0), rightColumns,
                      coalesceKeys);
}
inline ConstantSP joinResult(const JoinInput& in, const std::vector<INDEX>& leftRows,
                             const std::vector<INDEX>& rightRows, bool rightColumns, bool coalesceKeys) {
    return joinResult(in, leftRows.data(), rightRows.data(), static_cast<INDEX>(leftRows.size()), rightColumns,
                      coalesceKeys);
}

// Throws "<function>: the result would have more than ... rows." past the limit.
void checkRows(long long rows, const char* function);

// Decimal times of the as-of and window joins (script_lib_joins_asof_decimal.cpp),
// compared as unscaled values at one scale, exactly. The scale of two time
// columns (a decimal, or whole numbers beside one): the greater of theirs.
int decimalTimeScale(const Constant& a, const Constant& b);
// The scale of the times and a window a:b of offsets from them: the times'
// scale, raised to a bound's fraction digits when it has more, so that
// [t + a, t + b] holds exactly the times it should.
int decimalWindowScale(const Constant& a, const Constant& b, const ConstantSP& window, const char* function);
// The n times of a decimal or whole-number column (or a scalar) as unscaled
// values at `scale` (the null NULL_INT128_DECIMAL); "<function>: a time does
// not fit a decimal at scale <s>." for a value beyond int128 there.
void readDecimalTimes(const Constant& column, int scale, int128* out, const char* function);

}  // namespace lib
}  // namespace krv
