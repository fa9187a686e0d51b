// Engine vectors to one-dimensional numpy arrays that own their data.
#pragma once

#include "convert/converter.h"
#include "core/pybind.h"
#include "krv/vector.h"

namespace converter {

// The vector's null flag, confirmed by its own scan when set.
bool hasNull(const krv::ConstantSP& value);

// Windows of at most 8192 elements for the element-by-element conversions.
constexpr int NUMPY_WINDOW = 8192;

// Elements [start, start + n) of `vector` as a numpy array (the type table of
// Converter::toNumpy_Vector); `forceNullable` picks the null-capable
// representation of the integral types.
pybind11::object vectorRangeToNumpy(const krv::Vector& vector, krv::INDEX start, krv::INDEX n, bool forceNullable);

}  // namespace converter
