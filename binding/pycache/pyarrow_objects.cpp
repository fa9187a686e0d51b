// The pyarrow part of the Python object cache.
#include "pycache/pyarrow_objects.h"

#include "core/pybind.h"
#include "pycache/pandas_objects.h"

namespace py = pybind11;

namespace pybind_kalvero {

// Handles an optional module in two steps that share one flag: the first asks importlib whether
// pyarrow can be found, the second returns at once when it cannot and otherwise imports it and
// fills the slots. The second step also takes pandas' own Arrow types from the pandas part, so the
// module and version flags there must be set before it runs.
void findPyarrow(PyarrowObjects& c) {
    c.pyarrowAvailable = !py::module_::import("importlib.util").attr("find_spec")("pyarrow").is_none();
    c.pyarrowImported = false;
}

void fillPyarrowObjects(PyarrowObjects& c, const PandasObjects& pandas) {
    if (!c.pyarrowAvailable) return;
    c.pyarrowModule = py::module_::import("pyarrow");
    c.pyarrowImported = true;
    const py::object& pa = c.pyarrowModule;
    c.paBool = pa.attr("bool_")();
    c.paInt8 = pa.attr("int8")();
    c.paInt16 = pa.attr("int16")();
    c.paInt32 = pa.attr("int32")();
    c.paInt64 = pa.attr("int64")();
    c.paFloat32 = pa.attr("float32")();
    c.paFloat64 = pa.attr("float64")();
    c.paDate32 = pa.attr("date32")();
    c.paTime32Second = pa.attr("time32")("s");
    c.paTime32Milli = pa.attr("time32")("ms");
    c.paTime64Nano = pa.attr("time64")("ns");
    c.paTimestampSecond = pa.attr("timestamp")("s");
    c.paTimestampMilli = pa.attr("timestamp")("ms");
    c.paTimestampNano = pa.attr("timestamp")("ns");
    c.paUtf8 = pa.attr("utf8")();
    c.paLargeUtf8 = pa.attr("large_utf8")();
    c.paDictionaryType = pa.attr("DictionaryType");
    // The length makes this the fixed-size type, with exactly 16 bytes per value; binary() without
    // one is of variable length.
    c.paBinary16 = pa.attr("binary")(16);
    c.paLargeBinary = pa.attr("large_binary")();
    c.paDecimal128Type = pa.attr("Decimal128Type");
    c.paListType = pa.attr("ListType");
    c.paChunkedArrayType = pa.attr("ChunkedArray");
    c.paTableType = pa.attr("Table");
    if (pandas.pandasAtLeast2_0) c.pdArrowDtypeType = pandas.pandasModule.attr("ArrowDtype");
    // Once pyarrow is there, None rather than an empty slot marks a pandas before 3.0: with pandas
    // 2.1, pdArrowDtypeType is filled while both of these stay None.
    c.pdArrowStrDtype = py::none();
    c.pdArrowStringArray = py::none();
    if (pandas.pandasAtLeast3_0) {
        c.pdArrowStrDtype = pandas.pandasModule.attr("StringDtype")(
            py::arg("storage") = "pyarrow", py::arg("na_value") = py::module_::import("numpy").attr("nan"));
        c.pdArrowStringArray = pandas.pandasModule.attr("arrays").attr("ArrowStringArray");
    }
}

}  // namespace pybind_kalvero
