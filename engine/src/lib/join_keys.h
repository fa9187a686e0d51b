// Key codes shared by the joins and the grouping functions: the rows of one
// or more key columns numbered by their key tuple, in one pass per column,
// with no allocation per row.
#pragma once

#include <string>
#include <vector>

#include "krv/constant.h"
#include "krv/table.h"

namespace krv {
namespace lib {

// Codes of the rows of two sides' key columns. The build side's tuples are
// numbered 0 .. count-1 in first-seen order; a probe row gets the code of
// the build tuple equal to its own, or -1 when no build row has it. Nulls
// are values here: a null key matches a null key (as pandas' merge does).
struct KeyCodes {
    std::vector<INDEX> build;
    std::vector<INDEX> probe;
    INDEX count = 0;
};

// Throws "<function>: ..." when a pair of columns cannot be compared.
KeyCodes encodeKeys(const std::vector<ConstantSP>& build, const std::vector<ConstantSP>& probe, const char* function);

// Two SYMBOL columns as INT ids of one space [0, space): equal texts get
// equal ids, on either side, and the null and "" both get id 0. False (and
// nothing set) unless both are SYMBOL vectors.
struct SymbolIds {
    VectorSP a, b;
    INDEX space = 0;
};
bool symbolIds(const ConstantSP& a, const ConstantSP& b, SymbolIds& out);

// Codes of one side's key tuples alone, numbered in first-seen order.
INDEX groupCodes(const std::vector<ConstantSP>& keys, std::vector<INDEX>& codes, const char* function);

// The table argument, or "<function>: the <which> argument must be a table."
const Table& tableArgument(const ConstantSP& value, const char* function, const char* which);

// The column names of a string scalar or vector (at least one).
std::vector<std::string> columnNames(const ConstantSP& value, const char* function, const char* what);

// Rows of each code in row order: rows[offsets[c] .. offsets[c + 1]) are the
// rows whose code is c (rows of code -1 are left out).
struct CodeRows {
    std::vector<INDEX> offsets;
    std::vector<INDEX> rows;
};
CodeRows rowsByCode(const std::vector<INDEX>& codes, INDEX count);

// Row positions (-1: a null) read once for gathering many columns at them
// (read, and the columns gathered, by morsels on the query workers).
struct RowPositions {
    explicit RowPositions(const std::vector<INDEX>& positions)
        : RowPositions(positions.data(), static_cast<INDEX>(positions.size())) {}
    RowPositions(const INDEX* positions, INDEX n);
    // Positions whose facts the caller knows (`highest`: at least the
    // greatest position); nothing is read.
    RowPositions(const INDEX* positions, INDEX n, bool missing, bool inOrder, INDEX highest)
        : rows(positions), count(n), missing(missing), inOrder(inOrder), highest(highest) {}
    const INDEX* rows;
    INDEX count;
    bool missing = false;  // a -1 among them
    bool inOrder = false;  // 0, 1, 2, ... exactly
    INDEX highest = -1;
};

// The column's values at the rows (-1: a null), straight from storage for
// fixed-width columns.
ConstantSP gatherRows(const ConstantSP& column, const std::vector<INDEX>& rows);
ConstantSP gatherRows(const ConstantSP& column, const RowPositions& at);

// An INT vector of the positions (-1: null), for Vector::get.
ConstantSP indexVector(const std::vector<INDEX>& positions);

}  // namespace lib
}  // namespace krv
