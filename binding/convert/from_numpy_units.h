// numpy arrays read as the storage units of an engine type: the element count
// an engine vector can hold, aligned native buffers, and the range-checked
// narrowing of numeric sources, all in bulk over the typed buffer.
#pragma once

#include <cstddef>
#include <functional>

#include "convert/type_request.h"
#include "core/pybind.h"

namespace converter {

// The largest element count an engine vector holds.
constexpr std::size_t MAX_VECTOR_ELEMENTS = 2147483647;

// The element count of a numpy array (the product of its shape). A count
// beyond MAX_VECTOR_ELEMENTS raises DataError "A vector cannot hold more than
// 2147483647 elements." before anything is read.
std::size_t checkedElementCount(pybind11::handle array);

// `array` as a C-contiguous, aligned, native-order ndarray of the numpy type
// number `typeNum` (numpy's forced cast; the array itself when it is one
// already). A cast that numpy refuses (a text that is no number, a value it
// cannot parse) raises DataError "Cannot convert <dtype> to <T>." with T the
// display text of `code`.
pybind11::array alignedUnits(pybind11::handle array, int typeNum, HELPER_TYPE code);

// The n elements of a numeric, boolean, datetime64 or timedelta64 array as
// the integer unit T (char, short, int, long long) of the engine type `code`,
// handed to sink(units, length) in runs of at most 2^30: in place when the
// array already holds T's bytes (C-contiguous, aligned, native order), else
// converted a run at a time. Integers must lie in T's range; floats are
// truncated toward zero, NaN and the infinities give T's null, and a finite
// value outside the range is refused; NaT gives T's null. The first value
// that does not fit raises DataError "<value> cannot be converted because it
// exceeds the range of <T>.". Complex arrays raise "Cannot convert <dtype> to
// <T>."; other dtypes (texts) go through numpy's cast to int64 first.
template <class T>
void readIntegralUnits(pybind11::handle array, std::size_t n, HELPER_TYPE code,
                       const std::function<void(const T*, int)>& sink);

// The same for the float units (float, double) of FLOAT and DOUBLE: numpy's
// cast of the array, in place when it already holds T's bytes. A finite
// double beyond FLOAT's range is refused with the range error; complex arrays
// with "Cannot convert <dtype> to <T>.". NaN and the infinities are left for
// the caller to map to the null.
template <class T>
void readFloatUnits(pybind11::handle array, std::size_t n, HELPER_TYPE code,
                    const std::function<void(const T*, int)>& sink);

}  // namespace converter
