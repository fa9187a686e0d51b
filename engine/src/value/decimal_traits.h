// The decimal type of each unscaled decimal representation (int: DECIMAL32,
// long long: DECIMAL64, int128: DECIMAL128); their nulls are nullOf<T>().
#pragma once

#include "krv/type_traits.h"

namespace krv {

template <class T> constexpr DATA_TYPE decimalType();
template <> constexpr DATA_TYPE decimalType<int>() { return DT_DECIMAL32; }
template <> constexpr DATA_TYPE decimalType<long long>() { return DT_DECIMAL64; }
template <> constexpr DATA_TYPE decimalType<int128>() { return DT_DECIMAL128; }

}  // namespace krv
