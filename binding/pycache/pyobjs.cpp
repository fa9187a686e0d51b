// The Python object cache.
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

void initPyObjectCache(PyObjectCache& c) {
    c.numpyModule = py::module_::import("numpy");
    c.numpyAtLeast1_20 = checkModuleVersion(c.numpyModule, "1.20");
    c.pandasModule = py::module_::import("pandas");
    c.pandasAtLeast2_0 = checkModuleVersion(c.pandasModule, "2.0");
    c.pandasAtLeast1_2 = checkModuleVersion(c.pandasModule, "1.2");
    c.pyarrowAvailable = !py::module_::import("importlib.util").attr("find_spec")("pyarrow").is_none();
    c.pyarrowImported = false;

    c.socketModule = py::module_::import("socket");
    c.decimalModule = py::module_::import("decimal");
    c.datetimeModule = py::module_::import("datetime");

    auto typeOf = [](const py::handle& value) -> py::object { return py::type::of(value); };
    c.noneType = typeOf(py::none());
    c.boolType = typeOf(py::bool_(false));
    c.intType = typeOf(py::int_(0));
    c.floatType = typeOf(py::float_(0.0));
    c.strType = typeOf(py::str(""));
    c.bytesType = typeOf(py::bytes(""));
    c.setType = typeOf(py::set());
    c.tupleType = typeOf(py::tuple());
    c.listType = typeOf(py::list());
    c.dictType = typeOf(py::dict());
    c.sliceType = typeOf(py::slice(0, 0, 1));

    c.decimalType = c.decimalModule.attr("Decimal");
    c.datetimeType = c.datetimeModule.attr("datetime");
    c.dateType = c.datetimeModule.attr("date");
    c.timeType = c.datetimeModule.attr("time");
    c.timedeltaType = c.datetimeModule.attr("timedelta");

    const py::object& np = c.numpyModule;
    c.ndarrayType = typeOf(np.attr("empty")(0, "float64"));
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
    c.numpyStrType = np.attr("str_");
    c.numpyBytesType = np.attr("bytes_");
    c.numpyDatetime64Type = np.attr("datetime64");
    c.numpyFloat32Type = np.attr("float32");
    c.dtypeDatetime64 = dtype("datetime64");
    c.dtypeDatetime64Month = dtype("datetime64[M]");
    c.dtypeDatetime64Day = dtype("datetime64[D]");
    c.dtypeDatetime64Minute = dtype("datetime64[m]");
    c.dtypeDatetime64Second = dtype("datetime64[s]");
    c.dtypeDatetime64Hour = dtype("datetime64[h]");
    c.dtypeDatetime64Milli = dtype("datetime64[ms]");
    c.dtypeDatetime64Micro = dtype("datetime64[us]");
    c.dtypeDatetime64Nano = dtype("datetime64[ns]");

    const py::object& pd = c.pandasModule;
    c.naType = typeOf(pd.attr("NA"));
    c.natType = typeOf(pd.attr("NaT"));
    c.dataFrameType = pd.attr("DataFrame");
    c.seriesType = pd.attr("Series");
    c.indexType = pd.attr("Index");
    c.timestampType = pd.attr("Timestamp");
    c.extensionDtypeType = pd.attr("core").attr("dtypes").attr("dtypes").attr("ExtensionDtype");
    c.pdBooleanDtype = pd.attr("BooleanDtype")();
    if (c.pandasAtLeast1_2) {
        c.pdFloat32Dtype = pd.attr("Float32Dtype")();
        c.pdFloat64Dtype = pd.attr("Float64Dtype")();
    }
    c.pdInt8Dtype = pd.attr("Int8Dtype")();
    c.pdInt16Dtype = pd.attr("Int16Dtype")();
    c.pdInt32Dtype = pd.attr("Int32Dtype")();
    c.pdInt64Dtype = pd.attr("Int64Dtype")();
    c.pdStringDtypeType = pd.attr("StringDtype");

    if (c.pyarrowAvailable) {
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
        c.paBinary16 = pa.attr("binary")(16);
        c.paLargeBinary = pa.attr("large_binary")();
        c.paDecimal128Type = pa.attr("Decimal128Type");
        c.paListType = pa.attr("ListType");
        c.paChunkedArrayType = pa.attr("ChunkedArray");
        c.paTableType = pa.attr("Table");
        if (c.pandasAtLeast2_0) c.pdArrowDtypeType = pd.attr("ArrowDtype");
    }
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
