// The decimal type and the null of each unscaled decimal representation
// (int: DECIMAL32, long long: DECIMAL64, int128: DECIMAL128).
#pragma once

#include "krv/types.h"

namespace krv {

template <class T> constexpr DATA_TYPE decimalType();
template <> constexpr DATA_TYPE decimalType<int>() { return DT_DECIMAL32; }
template <> constexpr DATA_TYPE decimalType<long long>() { return DT_DECIMAL64; }
template <> constexpr DATA_TYPE decimalType<int128>() { return DT_DECIMAL128; }

template <class T> constexpr T decimalNull();
template <> constexpr int decimalNull<int>() { return NULL_INT; }
template <> constexpr long long decimalNull<long long>() { return NULL_LONG; }
template <> constexpr int128 decimalNull<int128>() { return NULL_INT128_DECIMAL; }

}  // namespace krv
