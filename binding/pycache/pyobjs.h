// The cache of Python modules, types and dtypes that the converters test
// values against, fetched once instead of per value.
#pragma once

#include "core/pybind.h"

namespace pybind_kalvero {

struct PyObjectCache {
    bool numpyAtLeast1_20 = false;
    bool pandasAtLeast2_0 = false;
    bool pandasAtLeast1_2 = false;
    bool pyarrowImported = false;   // pyarrow imported and its slots filled
    bool pyarrowAvailable = false;  // importlib.util.find_spec("pyarrow") found it

    // Modules. Members are released in reverse order of declaration.
    pybind11::object numpyModule, pandasModule, pyarrowModule, socketModule, decimalModule, datetimeModule;
    // Python types.
    pybind11::object noneType, boolType, intType, floatType, strType, bytesType, setType, tupleType, listType,
        dictType, sliceType;
    pybind11::object decimalType, datetimeType, dateType, timeType, timedeltaType;
    // numpy.
    pybind11::object ndarrayType, matrixType;
    pybind11::object dtypeObject, dtypeBool, dtypeInt8, dtypeInt16, dtypeInt32, dtypeInt64, dtypeFloat32, dtypeFloat64;
    pybind11::object numpyStrType, numpyBytesType, numpyDatetime64Type, numpyFloat32Type;
    pybind11::object dtypeDatetime64, dtypeDatetime64Month, dtypeDatetime64Day, dtypeDatetime64Minute,
        dtypeDatetime64Second, dtypeDatetime64Hour, dtypeDatetime64Milli, dtypeDatetime64Micro, dtypeDatetime64Nano;
    // pandas.
    pybind11::object natType, naType, dataFrameType, seriesType, indexType, timestampType, extensionDtypeType;
    pybind11::object pdBooleanDtype, pdFloat32Dtype, pdFloat64Dtype;  // the float ones from pandas 1.2 on
    pybind11::object pdInt8Dtype, pdInt16Dtype, pdInt32Dtype, pdInt64Dtype, pdStringDtypeType;
    // pyarrow, only when it is installed.
    pybind11::object paBool, paInt8, paInt16, paInt32, paInt64, paFloat32, paFloat64, paDate32, paTime32Second,
        paTime32Milli, paTime64Nano, paTimestampSecond, paTimestampMilli, paTimestampNano, paUtf8, paLargeUtf8,
        paDictionaryType, paBinary16, paLargeBinary, paDecimal128Type, paListType, paChunkedArrayType, paTableType;
    pybind11::object pdArrowDtypeType;  // also needs pandas 2.0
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
