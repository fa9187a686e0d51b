// Array vectors from containers of rows (lists, tuples, numpy arrays, pandas
// columns or engine vectors), with requested or inferred element types.
#pragma once

#include <cstddef>

#include "convert/conversion_errors.h"
#include "convert/type_request.h"
#include "core/pybind.h"
#include "krv/vector.h"

namespace converter {

// Rows read by position (lists, tuples) or by iteration, for a requested array
// type (64 + element type). A decimal element type without a scale takes the
// scale of the first row that holds a value.
krv::VectorSP createArrayVectorWithSequence(pybind11::handle rows, TypeRequest request, std::size_t n,
                                                VectorInfo info);
krv::VectorSP createArrayVectorWithIterable(pybind11::handle rows, TypeRequest request, std::size_t n,
                                                VectorInfo info);

// Infers the element type over the rows, then builds.
krv::VectorSP createAndIndicateAsArrayVector(pybind11::handle rows, std::size_t n, VectorInfo info);

}  // namespace converter
