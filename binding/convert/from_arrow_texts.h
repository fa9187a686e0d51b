// Arrow text and binary columns (pandas ArrowDtype, pandas' pyarrow-backed
// "string" dtype) to STRING, BLOB and SYMBOL vectors, read from the Arrow
// buffers chunk by chunk.
#pragma once

#include "convert/conversion_errors.h"
#include "convert/type_request.h"
#include "core/pybind.h"
#include "krv/vector.h"

namespace converter {

// The column as a new vector of `request` (SYMBOL, STRING or BLOB); a null
// is the empty text. A column of no text or binary type is read through its
// elements as Python values.
krv::VectorSP readArrowTexts(pybind11::handle column, TypeRequest request, const VectorInfo& info);

}  // namespace converter
