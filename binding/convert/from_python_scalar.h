// Shared tests of the scalar converter (Converter::toScalar, converter.h):
// Python missing values and the engine types of numpy datetime64 units.
#pragma once

#include "convert/type_request.h"
#include "core/pybind.h"

namespace converter {

// None, pandas.NA, pandas.NaT, and the values isNaNValue accepts.
bool isNullValue(pybind11::handle object);
// A numpy.float32 that is NaN or beyond +-3.4028235e38, or a Python float
// (subclasses included) that is NaN or beyond the largest finite double.
bool isNaNValue(pybind11::handle object);

// The engine type a numpy datetime64 dtype gives (ns, us and no unit
// NANOTIMESTAMP, D DATE, M MONTH, m and s DATETIME, h DATEHOUR, ms
// TIMESTAMP); HT_NONE for another unit.
HELPER_TYPE datetime64Type(pybind11::handle dtype);

// DataError "Cannot convert " + str(dtype) + " to Scalar as it is an
// unsupported numpy dtype.".
[[noreturn]] void throwUnsupportedDtype(pybind11::handle dtype);

}  // namespace converter
