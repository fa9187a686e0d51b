// The engine value of a Python operand or argument, converted with no type
// request: the one way the value classes take Python values.
#pragma once

#include "core/pybind.h"
#include "krv/constant.h"

namespace pybind_kalvero {

// DataError when the object cannot be converted.
krv::ConstantSP toEngineValue(pybind11::handle object);

}  // namespace pybind_kalvero
