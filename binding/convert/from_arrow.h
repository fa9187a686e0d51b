// Arrow-backed pandas columns (pandas ArrowDtype) to engine vectors and
// array vectors. Text, binary, dictionary, decimal and list columns are read
// from the Arrow buffers through the Arrow C data interface.
#pragma once

#include "convert/conversion_errors.h"
#include "convert/type_request.h"
#include "core/pybind.h"
#include "krv/vector.h"

namespace converter {

// The engine type of an Arrow type (scale unset but for decimals); DataError
// "Cannot convert from pandas pyarrow dtype <type>." outside the table.
TypeRequest getTypeFromArrowType(pybind11::handle arrowType);

// One Arrow-backed column of a plain request; the request's unset decimal
// scale is filled from the column's type.
krv::VectorSP createAndAppendVectorWithPandasArrow(pybind11::handle column, pybind11::handle dtype,
                                                          TypeRequest& request, const VectorInfo& info);
// One Arrow list column as an array vector of the element request.
krv::VectorSP createAndAppendArrayVectorWithPandasArrow(pybind11::handle column, pybind11::handle dtype,
                                                               TypeRequest& elementRequest, const VectorInfo& info);

}  // namespace converter
