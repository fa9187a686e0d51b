// The cache of Python modules, types and dtypes that the converters test
// values against, fetched once instead of per value. One record, in one part
// per module: getPyObjects().numpy.dtypeInt64, .pandas.dataFrameType, ...
#pragma once

#include "core/pybind.h"
#include "pycache/numpy_objects.h"
#include "pycache/pandas_objects.h"
#include "pycache/pyarrow_objects.h"
#include "pycache/stdlib_objects.h"

namespace pybind_kalvero {

struct PyObjectCache {
    // Parts are released in reverse order: pyarrow first, the standard library last.
    StdlibObjects stdlib;
    NumpyObjects numpy;
    PandasObjects pandas;
    PyarrowObjects pyarrow;
};

// Builds the cache unless it exists (module function pyobjs_init). When a
// required module cannot be imported the error propagates and no cache exists.
void pyobjs_init();
// Releases the cache; the next reader or pyobjs_init builds a new one.
void releasePyObjectCache();
// The cache, built first when it does not exist. Every reader goes through
// this; the reference stays valid until releasePyObjectCache. Needs the GIL.
const PyObjectCache& getPyObjects();
// True while a cache exists.
bool hasPyObjects();

// True when module.__version__ is at least `minimum` (packaging.version).
bool checkModuleVersion(const pybind11::object& module, const char* minimum);

}  // namespace pybind_kalvero
