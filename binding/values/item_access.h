// Item access of the value classes: Python indexes as engine indexes.
#pragma once

#include "core/pybind.h"
#include "krv/constant.h"

namespace pybind_kalvero {

// A tuple gives an ANY vector of its converted items; anything else one item.
krv::ConstantSP toIndexConstant(pybind11::handle index);
// A slice gives the pair of its start and stop as LONG (None: a null LONG;
// the step is ignored); anything else goes through the conversion entry.
krv::ConstantSP toIndexItem(pybind11::handle item);

}  // namespace pybind_kalvero
