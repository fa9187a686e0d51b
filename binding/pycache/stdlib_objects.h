// The standard-library part of the Python object cache: the socket, decimal
// and datetime modules and the built-in types the converters test against.
#pragma once

#include "core/pybind.h"

namespace pybind_kalvero {

struct StdlibObjects {
    // Members are released in reverse order of declaration.
    pybind11::object socketModule, decimalModule, datetimeModule;
    // Types of None, False, 0, 0.0, "", b"", set(), (), [], {} and a slice.
    pybind11::object noneType, boolType, intType, floatType, strType, bytesType, setType, tupleType, listType,
        dictType, sliceType;
    pybind11::object decimalType, datetimeType, dateType, timeType, timedeltaType;
};

// Imports the modules, then fills the types (first failure propagates).
void fillStdlibObjects(StdlibObjects& c);

}  // namespace pybind_kalvero
