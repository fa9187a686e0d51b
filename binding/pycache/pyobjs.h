// The cache of Python modules, types and dtypes that the converters test
// values against, fetched once instead of per value. One record, in one part
// per module: getPyObjects().numpy.dtypeInt64, .pandas.dataFrameType, ...
//
// The record is read only through a use of it (PyObjectsUse), which the
// runtime's stop waits for before it releases the record: a conversion on
// another thread may lose the GIL half way (any Python code it calls lets
// other threads run) and then goes on reading the record it was given.
#pragma once

#include <string>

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

// A conversion's hold on the cache: while it lives the record it names is not
// released. Made with the GIL held; the cache is built first when it does not
// exist. Uses nest on a thread: only the outermost one is counted and can be
// refused: while the runtime stops (PyObjectUsesClosed) an outermost use is
// refused with BindInterfaceException of the stop's text.
//
// Name it for as long as its parts are read:
//     const auto& cache = getPyObjects();   // the use lives with `cache`
//     const auto& np = cache.numpy;
// and never `const auto& np = getPyObjects().numpy;`, whose use ends with the
// statement. A use inside one expression (getPyObjects().stdlib.dictType as an
// argument) lives until the expression ends.
class PyObjectsUse {
public:
    PyObjectsUse();
    ~PyObjectsUse();
    PyObjectsUse(const PyObjectsUse&) = delete;
    PyObjectsUse& operator=(const PyObjectsUse&) = delete;

    const PyObjectCache& record;
    const StdlibObjects& stdlib;
    const NumpyObjects& numpy;
    const PandasObjects& pandas;
    const PyarrowObjects& pyarrow;

private:
    explicit PyObjectsUse(const PyObjectCache& cache);
};

// A use of the cache (see PyObjectsUse). Needs the GIL.
inline PyObjectsUse getPyObjects() { return PyObjectsUse(); }

// Builds the cache unless it exists (module function pyobjs_init). When a
// required module cannot be imported the error propagates and no cache exists.
void pyobjs_init();
// While one lives (the runtime's stop), every outermost use is refused with
// `text` (BindInterfaceException); the first of nested ones gives the text.
class PyObjectUsesClosed {
public:
    explicit PyObjectUsesClosed(const std::string& text);
    ~PyObjectUsesClosed();
    PyObjectUsesClosed(const PyObjectUsesClosed&) = delete;
    PyObjectUsesClosed& operator=(const PyObjectUsesClosed&) = delete;
};
// Releases the cache; the next use or pyobjs_init builds a new one. Waits
// first, with the GIL released, for the uses under way on other threads (the
// caller closes uses first, PyObjectUsesClosed, so that none starts meanwhile). A record still in
// use once the wait ends (a use of the calling thread's own, one on another
// thread busy for over two seconds in Python code that may wait for the
// caller) is unpublished but kept: what a use holds is never freed.
void releasePyObjectCache();
// True while a cache exists.
bool hasPyObjects();

// True when module.__version__ is at least `minimum` (packaging.version).
bool checkModuleVersion(const pybind11::object& module, const char* minimum);

}  // namespace pybind_kalvero
