// Matrices from columns: a list or tuple of columns, or a numpy array whose
// elements are columns.
#pragma once

#include "convert/type_request.h"
#include "core/pybind.h"
#include "krv/vector.h"

namespace converter {

// A matrix of `request` from `cols` columns of `rows` elements each, each
// column converted as a vector whose element errors name column and row.
krv::VectorSP createMatrixWithColumns(pybind11::handle columns, TypeRequest request, int rows, int cols);

// Infers the common type of the columns (engine vectors and pairs by their
// own type, sequences by their elements), then builds.
krv::VectorSP createMatrixWithList(pybind11::handle columns, int rows, int cols);

// The common element type of the columns for a matrix, as
// createMatrixWithList infers it.
TypeRequest inferMatrixColumnsType(pybind11::handle columns);

}  // namespace converter
