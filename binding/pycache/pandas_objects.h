// The pandas part of the Python object cache: the module, its version flags,
// the container and missing-value types and the nullable dtypes.
#pragma once

#include "core/pybind.h"

namespace pybind_kalvero {

struct PandasObjects {
    // From 3.0 on pandas holds texts in its own str dtype, not as objects.
    bool pandasAtLeast3_0 = false;
    bool pandasAtLeast2_0 = false;
    bool pandasAtLeast1_2 = false;

    // Members are released in reverse order of declaration.
    pybind11::object pandasModule;
    pybind11::object natType, naType, dataFrameType, seriesType, indexType, timestampType, extensionDtypeType;
    pybind11::object pdBooleanDtype, pdFloat32Dtype, pdFloat64Dtype;  // the float ones from pandas 1.2 on
    pybind11::object pdInt8Dtype, pdInt16Dtype, pdInt32Dtype, pdInt64Dtype, pdStringDtypeType;
    // pandas.api.internals.create_dataframe_from_blocks (pandas 3.0 on), which
    // makes a frame of the blocks it is given as they are; None without it.
    pybind11::object createDataFrameFromBlocks;
};

// Imports pandas and reads its version.
void importPandas(PandasObjects& c);
// Fills the types and dtypes from the imported module.
void fillPandasObjects(PandasObjects& c);

}  // namespace pybind_kalvero
