// Labelled matrices (indexed series and indexed matrices) to and from
// pandas: a Series with its index, a DataFrame with its index and columns.
#pragma once

#include "core/pybind.h"
#include "krv/constant.h"

namespace converter {

// A pandas Series (one column) or DataFrame whose index is the row labels
// and whose columns are the column labels (positions when there are none).
// A matrix of one column gives a Series named by its column label.
pybind11::object toPandas_LabelledMatrix(const krv::ConstantSP& value);

// A pandas Series or DataFrame as a matrix labelled by its index (and
// columns), marked indexed when the index is ascending without nulls.
// DataError "need convert from pandas Series or DataFrame." otherwise.
krv::ConstantSP fromPandas_LabelledMatrix(pybind11::handle object);

}  // namespace converter
