// Python decimal.Decimal values as engine decimals, read from their sign,
// digits and exponent (never through binary floating point).
#pragma once

#include <cstdint>

#include "convert/type_request.h"
#include "core/pybind.h"
#include "krv/constant.h"

namespace converter {

// Minus the exponent of the Decimal (a positive exponent gives a negative
// scale); UNSET_SCALE for NaN, signalling NaN and infinities.
int32_t getDecimalScale(pybind11::handle decimal);

// The unscaled value at `scale` (UNSET_SCALE: the Decimal's own scale),
// truncated toward zero; `isNull` set, and the width's null returned, for a
// Decimal without a numeric value. DataError "Decimal math overflow." when the
// value does not fit the width.
int32_t decimalToInt32(pybind11::handle decimal, bool& isNull, int32_t scale);
int64_t decimalToInt64(pybind11::handle decimal, bool& isNull, int32_t scale);
krv::int128 decimalToInt128(pybind11::handle decimal, bool& isNull, int32_t scale);

// The Decimal rule of the scalar converter: DECIMAL128 at the Decimal's own
// scale when nothing is requested (a negative own scale counts as 0), the
// requested decimal width and scale, or the Decimal's float value for other
// types.
krv::ConstantSP decimalToScalar(pybind11::handle decimal, TypeRequest request);

}  // namespace converter
