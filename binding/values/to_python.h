// Engine scalars to native Python values: numbers, texts, decimal.Decimal
// (built exactly from the unscaled value's text at its scale) and datetime
// objects.
#pragma once

#include <cstdint>
#include <vector>

#include "core/pybind.h"
#include "krv/constant.h"

namespace converter {

// The decimal digits of a magnitude, most significant first, appended to
// `digits` (nothing for zero).
void toDecimalDigits(uint64_t magnitude, std::vector<int>& digits);
void toDecimalDigits(uint64_t low, uint64_t high, std::vector<int>& digits);

// A temporal scalar as a datetime.date, time or datetime (None when null);
// nanosecond types, and days and months before year 1, as their int count.
// DataError for a type that is not temporal.
pybind11::object toPythonTemporal(const krv::ConstantSP& value);

// A decimal scalar as a decimal.Decimal (None when null).
pybind11::object toPythonDecimal(const krv::ConstantSP& value);

// Any scalar as a native Python value: None for nulls of the types tested
// (SYMBOL, STRING, UUID, IPADDR and INT128 always give their text, a null
// BLOB empty bytes); DataError "Cannot convert <TYPE> Scalar to a python
// object." for types without a Python counterpart.
pybind11::object toPythonScalar(const krv::ConstantSP& value);

}  // namespace converter
