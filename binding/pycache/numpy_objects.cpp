// The numpy part of the Python object cache.
#include "pycache/numpy_objects.h"

#include "core/pybind.h"
#include "pycache/pyobjs.h"

namespace py = pybind11;

namespace pybind_kalvero {

// Must run before fillNumpyObjects, which reads the numpyModule stored here. A failed import
// throws before either field is assigned.
void importNumpy(NumpyObjects& c) {
    c.numpyModule = py::module_::import("numpy");
    c.numpyAtLeast1_20 = checkModuleVersion(c.numpyModule, "1.20");
}

// Needs the GIL and a filled numpyModule. A lookup that fails throws part-way, leaving the earlier
// fields set and the later ones as they were.
void fillNumpyObjects(NumpyObjects& c) {
    const py::object& np = c.numpyModule;
    c.ndarrayType = py::type::of(np.attr("empty")(0, "float64"));
    c.matrixType = np.attr("matrix");
    py::object dtype = np.attr("dtype");
    c.dtypeObject = dtype("object");
    c.dtypeBool = dtype("bool");
    c.dtypeInt8 = dtype("int8");
    c.dtypeInt16 = dtype("int16");
    c.dtypeInt32 = dtype("int32");
    c.dtypeInt64 = dtype("int64");
    c.dtypeFloat32 = dtype("float32");
    c.dtypeFloat64 = dtype("float64");
    // Scalar classes, not dtype instances like the fields above.
    c.numpyStrType = np.attr("str_");
    c.numpyBytesType = np.attr("bytes_");
    c.numpyDatetime64Type = np.attr("datetime64");
    c.numpyFloat32Type = np.attr("float32");
    // Without a unit this is numpy's generic datetime64, unequal to each dtype with a unit below.
    // Case matters in the units: [M] is month, [m] minute.
    c.dtypeDatetime64 = dtype("datetime64");
    c.dtypeDatetime64Month = dtype("datetime64[M]");
    c.dtypeDatetime64Day = dtype("datetime64[D]");
    c.dtypeDatetime64Minute = dtype("datetime64[m]");
    c.dtypeDatetime64Second = dtype("datetime64[s]");
    c.dtypeDatetime64Hour = dtype("datetime64[h]");
    c.dtypeDatetime64Milli = dtype("datetime64[ms]");
    c.dtypeDatetime64Micro = dtype("datetime64[us]");
    c.dtypeDatetime64Nano = dtype("datetime64[ns]");
}

}  // namespace pybind_kalvero
