// The engine value of a Python operand or argument, converted with no type
// request: the one way the value classes take Python values.
#pragma once

#include "core/pybind.h"
#include "krv/constant.h"

namespace pybind_kalvero {

// DataError when the object cannot be converted.
krv::ConstantSP toEngineValue(pybind11::handle object);
// The same for a value the engine keeps or may write in place (a session
// variable, a call's argument, a partial application's bound value): a value
// Python read out of a container is given as a copy of its own, so nothing
// the engine does with it reaches the container it came from.
krv::ConstantSP toEngineValueOfItsOwn(pybind11::handle object);

}  // namespace pybind_kalvero
