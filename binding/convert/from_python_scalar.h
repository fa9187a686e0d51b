// Shared tests of the scalar converter (Converter::toScalar, converter.h):
// Python missing values and the engine types of numpy datetime64 units.
#pragma once

#include "convert/type_request.h"
#include "core/pybind.h"
#include "krv/constant.h"

namespace converter {

// None, pandas.NA, pandas.NaT, and the values isNaNValue accepts.
bool isNullValue(pybind11::handle object);
// A numpy.float32 that is NaN or beyond +-3.4028235e38, or a Python float
// (subclasses included) that is NaN or beyond the largest finite double.
bool isNaNValue(pybind11::handle object);
// A Python float (subclasses included) or a numpy.float32 that is an infinity.
bool isInfiniteFloat(pybind11::handle object);

// The engine type a numpy datetime64 dtype gives (ns, us and no unit
// NANOTIMESTAMP, D DATE, M MONTH, m and s DATETIME, h DATEHOUR, ms
// TIMESTAMP); HT_NONE for another unit.
HELPER_TYPE datetime64Type(pybind11::handle dtype);

// The scalar of an object whose type is exactly int, float, str, bool, bytes,
// NoneType, decimal.Decimal or a datetime type (the rule the scalar converter
// picks for it); empty for any other object, which carries no such shortcut.
krv::ConstantSP scalarOfExactType(pybind11::handle object, TypeRequest request);

// The numpy dtypes the scalar converter reads, by kind.
enum class NumpyKind { Bool, Int8, Int16, Int32, Int64, Float32, Float64, Other };
NumpyKind numpyKind(pybind11::handle dtype);

// DataError "Cannot convert " + str(dtype) + " to Scalar as it is an
// unsupported numpy dtype.".
[[noreturn]] void throwUnsupportedDtype(pybind11::handle dtype);

}  // namespace converter
