// fast_convert: an engine table of LONG columns as a pandas DataFrame whose
// columns view the engine columns' storage.
#pragma once

#include "core/pybind.h"

namespace pybind_kalvero {

// Each column becomes a read-only int64 array over the column's storage
// block, kept alive by a counted handle on that block (a column without
// contiguous storage is copied once). RuntimeError "only support long." for
// any other column type.
pybind11::object fastConvert(pybind11::object table);

}  // namespace pybind_kalvero
