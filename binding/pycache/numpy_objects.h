// The numpy part of the Python object cache: the module, its version flag,
// the array types and the dtypes the converters build arrays with.
#pragma once

#include "core/pybind.h"

namespace pybind_kalvero {

struct NumpyObjects {
    bool numpyAtLeast1_20 = false;

    // Members are released in reverse order of declaration.
    pybind11::object numpyModule;
    pybind11::object ndarrayType, matrixType;
    pybind11::object dtypeObject, dtypeBool, dtypeInt8, dtypeInt16, dtypeInt32, dtypeInt64, dtypeFloat32, dtypeFloat64;
    pybind11::object numpyStrType, numpyBytesType, numpyDatetime64Type, numpyFloat32Type;
    pybind11::object dtypeDatetime64, dtypeDatetime64Month, dtypeDatetime64Day, dtypeDatetime64Minute,
        dtypeDatetime64Second, dtypeDatetime64Hour, dtypeDatetime64Milli, dtypeDatetime64Micro, dtypeDatetime64Nano;
};

// Imports numpy and reads its version.
void importNumpy(NumpyObjects& c);
// Fills the types and dtypes from the imported module.
void fillNumpyObjects(NumpyObjects& c);

}  // namespace pybind_kalvero
