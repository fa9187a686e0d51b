// The Python object cache: the one record, its building and its release.
#include "pycache/pyobjs.h"

#include <memory>

#include "core/pybind.h"

namespace py = pybind11;

namespace pybind_kalvero {

namespace {

// The one cache; empty until built, and again after it is released. A plain
// pointer on purpose: a cache still held at process exit is left alone, as
// its Python objects cannot be released once the interpreter is gone.
PyObjectCache* pyObjects = nullptr;

// The imports and version checks come first, in this order, so a missing
// module is reported before any other failure; then each part is filled.
void initPyObjectCache(PyObjectCache& c) {
    importNumpy(c.numpy);
    importPandas(c.pandas);
    findPyarrow(c.pyarrow);
    fillStdlibObjects(c.stdlib);
    fillNumpyObjects(c.numpy);
    fillPandasObjects(c.pandas);
    fillPyarrowObjects(c.pyarrow, c.pandas);
}

}  // namespace

bool checkModuleVersion(const py::object& module, const char* minimum) {
    py::object version = py::module_::import("packaging.version").attr("Version");
    return version(module.attr("__version__")) >= version(minimum);
}

void pyobjs_init() {
    py::gil_scoped_acquire gil;
    if (pyObjects) return;
    // Published only once complete, so no reader sees a half-filled cache; a
    // failure frees what was fetched so far.
    auto cache = std::make_unique<PyObjectCache>();
    initPyObjectCache(*cache);
    pyObjects = cache.release();
}

void releasePyObjectCache() {
    py::gil_scoped_acquire gil;
    // Unpublished first: releasing a Python object may run Python code.
    PyObjectCache* old = pyObjects;
    pyObjects = nullptr;
    delete old;  // members go from the last slot to the first
}

const PyObjectCache& getPyObjects() {
    if (!pyObjects) pyobjs_init();
    return *pyObjects;
}

bool hasPyObjects() { return pyObjects != nullptr; }

}  // namespace pybind_kalvero
