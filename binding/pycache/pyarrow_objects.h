// The pyarrow part of the Python object cache. pyarrow is optional: without
// it both flags stay false and every slot stays empty.
#pragma once

#include "core/pybind.h"

namespace pybind_kalvero {

struct PandasObjects;

struct PyarrowObjects {
    bool pyarrowImported = false;   // pyarrow imported and its slots filled
    bool pyarrowAvailable = false;  // importlib.util.find_spec("pyarrow") found it

    // Members are released in reverse order of declaration.
    pybind11::object pyarrowModule;
    pybind11::object paBool, paInt8, paInt16, paInt32, paInt64, paFloat32, paFloat64, paDate32, paTime32Second,
        paTime32Milli, paTime64Nano, paTimestampSecond, paTimestampMilli, paTimestampNano, paUtf8, paLargeUtf8,
        paDictionaryType, paBinary16, paLargeBinary, paDecimal128Type, paListType, paChunkedArrayType, paTableType;
    pybind11::object pdArrowDtypeType;  // pandas.ArrowDtype; also needs pandas 2.0
    // pandas' str dtype over Arrow arrays (StringDtype("pyarrow", na_value=NaN));
    // needs pandas 3.0, None before.
    pybind11::object pdArrowStrDtype;
    // pandas.arrays.ArrowStringArray, which takes a large_string array as it
    // is (pandas.array dispatches and casts first); with pdArrowStrDtype.
    pybind11::object pdArrowStringArray;
};

// Looks pyarrow up without importing it.
void findPyarrow(PyarrowObjects& c);
// When pyarrow was found: imports it and fills the types, then pandas'
// ArrowDtype from `pandas` when that is pandas 2.0 or newer.
void fillPyarrowObjects(PyarrowObjects& c, const PandasObjects& pandas);

}  // namespace pybind_kalvero
