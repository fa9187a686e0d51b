// The pandas part of the Python object cache.
#include "pycache/pandas_objects.h"

#include "core/pybind.h"
#include "pycache/pyobjs.h"

namespace py = pybind11;

namespace pybind_kalvero {

void importPandas(PandasObjects& c) {
    c.pandasModule = py::module_::import("pandas");
    c.pandasAtLeast3_0 = checkModuleVersion(c.pandasModule, "3.0");
    c.pandasAtLeast2_0 = checkModuleVersion(c.pandasModule, "2.0");
    c.pandasAtLeast1_2 = checkModuleVersion(c.pandasModule, "1.2");
}

void fillPandasObjects(PandasObjects& c) {
    const py::object& pd = c.pandasModule;
    // NA and NaT are values, not classes, so their types are taken from the values themselves.
    c.naType = py::type::of(pd.attr("NA"));
    c.natType = py::type::of(pd.attr("NaT"));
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
    c.createDataFrameFromBlocks = py::none();
    try {
        py::object internals = py::module_::import("pandas.api.internals");
        if (py::hasattr(internals, "create_dataframe_from_blocks"))
            c.createDataFrameFromBlocks = internals.attr("create_dataframe_from_blocks");
    } catch (py::error_already_set& e) {
        // ModuleNotFoundError matches too, being a subclass of ImportError; the slot then keeps
        // the None set above.
        if (!e.matches(PyExc_ImportError)) throw;
    }
}

}  // namespace pybind_kalvero
