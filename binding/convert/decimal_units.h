// Decimal units without Python: scale checks, powers of ten and the mantissa
// of a decimal's digit list at a scale.
#pragma once

#include <cstdint>

#include "convert/type_request.h"
#include "krv/types.h"

namespace converter {

// DataError "Invalid decimal scale " + s + " for " + T + "." unless `scale`
// lies in 0..9, 0..18 or 0..38 for DECIMAL32, DECIMAL64 or DECIMAL128.
void checkDecimalScale(HELPER_TYPE code, int32_t scale);

// 10^index for index 0..38; the index is not checked (callers check the scale first).
unsigned __int128 pow10Int128(int index);

// The unscaled value at `scale` of the decimal (-1)^sign * digits * 10^exponent
// (digits most significant first, each 0..9). With UNSET_SCALE the decimal's
// own scale (-exponent) is kept. Digits below the scale are dropped (truncated
// toward zero); zeros are appended when the scale asks for more; no digit is
// kept when the scale leaves none. T is int, long long or int128; a magnitude
// above T's largest value raises DataError "Decimal math overflow.".
template <class T>
T mantissaFromDigits(int sign, const unsigned char* digits, int64_t count, int64_t exponent, int32_t scale);

extern template int mantissaFromDigits<int>(int, const unsigned char*, int64_t, int64_t, int32_t);
extern template long long mantissaFromDigits<long long>(int, const unsigned char*, int64_t, int64_t, int32_t);
extern template krv::int128 mantissaFromDigits<krv::int128>(int, const unsigned char*, int64_t, int64_t, int32_t);

}  // namespace converter
