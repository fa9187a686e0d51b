// Shared parts of the built-ins over indexed series and indexed matrices
// (script_lib_indexed*.cpp): argument checks and result builders.
#pragma once

#include <string>
#include <vector>

#include "krv/vector.h"
#include "lib/script_lib.h"
#include "vector/label_keys.h"

namespace krv {
namespace lib {
namespace indexed {

// X as a matrix with row labels (an indexed series or matrix, or any
// labelled matrix when `indexed` is false), else "<function>: X must be ...".
const Vector& labelledArgument(const ConstantSP& x, const char* function, bool indexed = true);

// A matrix of `columns` columns of `rows` rows made of the given columns (one
// vector each, all of one type), labelled and marked indexed when the row
// labels are ascending.
VectorSP labelledMatrix(const std::vector<ConstantSP>& columns, INDEX rows, const ConstantSP& rowLabel,
                        const ConstantSP& columnLabel, const char* function, bool knownAscending = false);

// columnNames and rename! of a matrix: its column labels (NULL when it has
// none); rename!(X, columnLabels) or rename!(X, rowLabels, columnLabels) in
// place (a NULL leaves those labels as they are).
ConstantSP matrixColumnNames(const ConstantSP& x);
ConstantSP renameMatrix(const ConstantSP& x, const std::vector<ConstantSP>& args);

}  // namespace indexed
}  // namespace lib
}  // namespace krv
