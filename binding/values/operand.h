// The engine value of a Python operand or argument, converted with no type
// request: the one way the value classes take Python values.
#pragma once

#include "core/pybind.h"
#include "krv/constant.h"

namespace pybind_kalvero {

// A wrapper gives the engine value it holds itself, never a copy: what the
// engine does with it in place (a call's argument, a session or script
// variable, a partial's bound value) every wrapper of the value shows.
// DataError when the object cannot be converted.
krv::ConstantSP toEngineValue(pybind11::handle object);

}  // namespace pybind_kalvero
