// numpy arrays to engine vectors and matrices, and the vector entry point.
#pragma once

#include <cstdint>

#include "convert/conversion_errors.h"
#include "convert/type_request.h"
#include "core/pybind.h"
#include "krv/vector.h"

namespace converter {

// Whether a numpy conversion may give a matrix.
enum class DimensionMode : int32_t {
    Auto = 0,    // 1-D: vector, 2-D: matrix
    Vector = 1,  // 1-D: vector, 2-D refused
    Matrix = 2,  // 1-D: one row or one column (or columns from the elements), 2-D: matrix
};

// A vector or a matrix from a numpy array. 0-D arrays are refused with
// "invalid axis", more than 2 dimensions in every mode; so are element counts
// an engine vector or matrix cannot hold, before anything is copied.
krv::VectorSP createWithNdarray(pybind11::handle array, TypeRequest request, const CreateKind& kind,
                                   const DimensionMode& mode);

// A vector from a 1-D array: object arrays by their elements, the others
// through numpy's cast to the engine type's native unit and bulk appends.
krv::VectorSP createVectorWithArray(pybind11::handle array, TypeRequest request, const CreateKind& kind);

// The typed appenders of a non-object array for a resolved plain request.
// Numbers are read in bulk as the request's units: a value the requested type
// cannot hold is refused with the range error naming it, NaN and the
// infinities are the null of an integer type, complex arrays and texts numpy
// cannot read as numbers are refused naming the dtype and the type.
krv::VectorSP createAndAppendWithArrayT(pybind11::handle array, TypeRequest request, const VectorInfo& info);

}  // namespace converter
