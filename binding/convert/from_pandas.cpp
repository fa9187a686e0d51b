// pandas Series, Index and DataFrame to engine vectors and tables: the column
// dispatcher, the numpy-dtype path and the extension-dtype path.
#include <cmath>
#include <string>
#include <type_traits>
#include <vector>

#include "convert/chunk_appenders.h"
#include "convert/converter.h"
#include "convert/float_units.h"
#include "convert/engine_builders.h"
#include "convert/from_arrow.h"
#include "convert/from_arrow_texts.h"
#include "convert/from_containers.h"
#include "convert/from_numpy.h"
#include "convert/from_pandas.h"
#include "convert/from_sequence.h"
#include "convert/instance_check.h"
#include "convert/numpy_dtype.h"
#include "convert/python_text.h"
#include "core/interruptible.h"
#include "krv/type_traits.h"
#include "pycache/pyobjs.h"

namespace py = pybind11;

namespace converter {

namespace {

// The column's values as a numpy array (no dtype forced). A Series or Index
// of a numpy dtype hands its array (`values`) as numpy.asarray would, without
// the array protocol lookups.
py::object numpyOf(py::handle column) {
    const auto& cache = pybind_kalvero::getPyObjects();
    if (isInstance(column, cache.pandas.seriesType) || isInstance(column, cache.pandas.indexType)) {
        const auto& api = py::detail::npy_api::get();
        py::object dtype = column.attr("dtype");
        if (PyObject_TypeCheck(dtype.ptr(), api.PyArrayDescr_Type_)) {
            py::object values = column.attr("values");
            if (Py_TYPE(values.ptr()) == api.PyArray_Type_ && api.PyArray_EquivTypes_(
                    py::detail::array_proxy(values.ptr())->descr, dtype.ptr()))
                return values;
        }
    }
    return cache.numpy.numpyModule.attr("asarray")(column);
}

std::size_t countOf(const py::object& array) {
    return static_cast<std::size_t>(py::reinterpret_borrow<py::array>(array).size());
}

[[noreturn]] void cannotConvert(py::handle dtype, TypeRequest request, const char* end) {
    throwDataError("Cannot convert pandas dtype " + toStdString(dtype) + " to " + getDataTypeString(request.type) +
                   end);
}

template <class T>
void appendAll(const krv::VectorSP& vector, const T* data, std::size_t n, TypeRequest request) {
    constexpr std::size_t slice = 1u << 30;
    for (std::size_t start = 0; start < n; start += slice) {
        const int length = static_cast<int>(std::min(slice, n - start));
        if (!appendChunk(vector, data + start, length))
            throwDataError("Failed to append data to a " + getDataTypeString(request.type) + " vector.");
    }
}

// A contiguous, aligned 1-D array of T from `array` by numpy's cast.
template <class T>
py::array_t<T> forced(py::handle array) {
    constexpr int flags = py::array::c_style | py::array::forcecast | py::detail::npy_api::NPY_ARRAY_ALIGNED_;
    auto cast = py::array_t<T, flags>::ensure(array);
    if (!cast) throw py::error_already_set();
    return cast;
}

// obj.to_numpy(dtype, na_value) appended to a new vector of `made`.
template <class T>
krv::VectorSP extensionRead(py::handle column, const char* dtype, py::object na, TypeRequest made) {
    py::object values = column.attr("to_numpy")(py::arg("dtype") = dtype, py::arg("na_value") = na);
    py::array_t<T> array = forced<T>(values);
    const krv::INDEX n = checkedVectorSize(static_cast<std::size_t>(array.size()));
    krv::VectorSP vector = createVector(made, 0, n);
    appendAll(vector, array.data(), static_cast<std::size_t>(n), made);
    return vector;
}

// Float32 and Float64 columns (obj.to_numpy(dtype, na_value)) as FLOAT (T
// float) or DOUBLE (T double): NaN and the infinities become the null, as
// from numpy arrays, and the rows of the infinities are noted on the vector.
// The engine's append stores NaN and the infinities as the null; a scan of
// the values finds the infinities' rows (a column without a null has none).
template <class T>
krv::VectorSP extensionFloats(py::handle column, const char* dtype, py::object na, TypeRequest made) {
    py::object values = column.attr("to_numpy")(py::arg("dtype") = dtype, py::arg("na_value") = na);
    py::array_t<T> array = forced<T>(values);
    const krv::INDEX n = checkedVectorSize(static_cast<std::size_t>(array.size()));
    krv::VectorSP vector = createVector(made, 0, n);
    appendAll(vector, array.data(), static_cast<std::size_t>(n), made);
    if (!vector->getNullFlag()) return vector;
    InfiniteRows infinities;
    findInfinities(array.data(), n, 0, infinities);
    infinities.noteOn(*vector);
    return vector;
}

// Integral values read as int64 (missing ones as the target's null), then
// narrowed with the range check of the numpy arrays.
krv::VectorSP extensionNarrowed(py::handle column, py::object na, TypeRequest made, const VectorInfo& info) {
    py::object values = column.attr("to_numpy")(py::arg("dtype") = "int64", py::arg("na_value") = na);
    return createAndAppendWithArrayT(values, made, info);
}

krv::VectorSP literalVector(const py::object& array, TypeRequest request, const VectorInfo& info) {
    const std::size_t n = countOf(array);
    krv::VectorSP vector = createVector(request, 0, checkedVectorSize(n));
    appendLiteralBatches(vector, array, n, info);
    return vector;
}

krv::VectorSP blobVector(const py::object& array, const VectorInfo& info) {
    const krv::INDEX n = checkedVectorSize(countOf(array));
    krv::VectorSP vector = createVector(TypeRequest{krv::DT_BLOB, UNSET_SCALE}, n, n);
    _fill_BlobVector_With_ITERABLE(vector, array, info);
    return vector;
}

// pandas' "string" dtype kept in Arrow arrays: its texts are read from the
// Arrow buffers rather than as one Python str each.
bool arrowStrings(py::handle dtype) {
    const auto& cache = pybind_kalvero::getPyObjects();
    if (!cache.pyarrow.pyarrowImported || !cache.pandas.pdStringDtypeType ||
        !py::type::handle_of(dtype).is(cache.pandas.pdStringDtypeType))
        return false;
    py::object storage = py::getattr(dtype, "storage", py::none());
    if (!PyUnicode_Check(storage.ptr())) return false;
    const std::string name = storage.cast<std::string>();
    return name == "pyarrow" || name == "pyarrow_numpy";
}

krv::VectorSP castToRequest(krv::VectorSP vector, TypeRequest request) {
    if (vector->getType() != request.type) vector = castConstant(vector, request).staticCast<krv::Vector>();
    vector->setNullFlag(vector->hasNull(0, vector->size()));
    return vector;
}

// The temporal reading of a numpy-dtype column.
krv::VectorSP temporalColumn(py::handle column, py::handle dtype, TypeRequest request, const VectorInfo& info) {
    const auto& cache = pybind_kalvero::getPyObjects();
    const auto& np = cache.numpy;
    if (cache.pandas.pandasAtLeast2_0) {
        // pandas keeps the unit of a datetime64 column (s, ms, us or ns); the
        // numpy reading takes each unit to its engine type, scaling
        // microseconds to nanoseconds with its range check.
        if (!sameDtype(dtype, np.dtypeDatetime64Nano) && !sameDtype(dtype, np.dtypeDatetime64Micro) &&
            !sameDtype(dtype, np.dtypeDatetime64Milli) && !sameDtype(dtype, np.dtypeDatetime64Second))
            cannotConvert(dtype, request, "");
        return castToRequest(createAndAppendWithArrayT(numpyOf(column), request, info), request);
    }
    // Older pandas holds every datetime column in nanoseconds.
    py::object values = numpyOf(column);
    const krv::INDEX n = checkedVectorSize(countOf(values));
    py::array_t<long long> counts = forced<long long>(values);
    const TypeRequest made{krv::DT_NANOTIMESTAMP, UNSET_SCALE};
    krv::VectorSP vector = createVector(made, 0, n);
    appendAll(vector, counts.data(), static_cast<std::size_t>(n), made);
    if (request.type != made.type) {
        // A count the requested type cannot hold is named by its datetime64
        // text, as the numpy reading names it.
        vector = castCountsInRange(vector, request, [&](krv::INDEX i) {
                     return toStdString(np.numpyModule.attr("datetime64")(vector->getLong(i), "ns"));
                 }).staticCast<krv::Vector>();
    }
    return castToRequest(vector, request);
}

bool isTemporal(HELPER_TYPE code) {
    return code >= 0 && code < krv::ARRAY_TYPE_BASE && krv::typeCategory(static_cast<krv::DATA_TYPE>(code)) == krv::TEMPORAL;
}

}  // namespace

krv::VectorSP createAndAppendVectorWithPandas(py::handle column, py::handle dtype, TypeRequest request,
                                                    const VectorInfo& info) {
    switch (request.type) {
        case krv::DT_BOOL: case krv::DT_CHAR: case krv::DT_SHORT: case krv::DT_INT: case krv::DT_LONG:
        case krv::DT_FLOAT: case krv::DT_DOUBLE: case krv::DT_SYMBOL: case krv::DT_STRING: case krv::DT_UUID:
        case krv::DT_IPADDR: case krv::DT_INT128: case krv::DT_BLOB: case krv::DT_ANY: case krv::DT_DECIMAL32:
        case krv::DT_DECIMAL64: case krv::DT_DECIMAL128:
            return createAndAppendWithArrayT(numpyOf(column), request, info);
        default: break;
    }
    if (isTemporal(request.type)) return temporalColumn(column, dtype, request, info);
    cannotConvert(dtype, request, "");
}

krv::VectorSP createAndAppendVectorWithPandasExtension(py::handle column, py::handle dtype,
                                                              TypeRequest request, TypeRequest sourceType,
                                                              const VectorInfo& info) {
    const HELPER_TYPE source = sourceType.type;
    const bool integral = source >= krv::DT_BOOL && source <= krv::DT_LONG;
    const bool numeric = integral || source == krv::DT_FLOAT || source == krv::DT_DOUBLE;
    const bool text = source == krv::DT_STRING || source == krv::DT_BLOB;
    const TypeRequest made{request.type, request.scale};
    // Integers of a wider type are narrowed with the range check.
    const bool wider = integral && krv::typeWidth(static_cast<krv::DATA_TYPE>(source)) >
                                       krv::typeWidth(static_cast<krv::DATA_TYPE>(request.type));
    switch (request.type) {
        case krv::DT_BOOL: case krv::DT_CHAR:
            if (wider) return extensionNarrowed(column, py::int_(-128), made, info);
            if (integral) return extensionRead<char>(column, "int8", py::int_(-128), made);
            break;
        case krv::DT_SHORT:
            if (wider) return extensionNarrowed(column, py::int_(-32768), made, info);
            if (integral) return extensionRead<short>(column, "int16", py::int_(-32768), made);
            break;
        case krv::DT_INT:
            if (wider) return extensionNarrowed(column, py::int_(krv::nullOf<int>()), made, info);
            if (integral) return extensionRead<int>(column, "int32", py::int_(krv::nullOf<int>()), made);
            break;
        case krv::DT_LONG:
            if (integral) return extensionRead<long long>(column, "int64", py::int_(krv::nullOf<long long>()), made);
            break;
        case krv::DT_FLOAT:
            if (integral) return extensionRead<float>(column, "float32", py::float_(-3.4028234663852886e38), made);
            if (numeric) return extensionFloats<float>(column, "float32", py::float_(-3.4028234663852886e38), made);
            break;
        case krv::DT_DOUBLE:
            if (integral) return extensionRead<double>(column, "float64", py::float_(-1.7976931348623157e308), made);
            if (numeric) return extensionFloats<double>(column, "float64", py::float_(-1.7976931348623157e308), made);
            break;
        case krv::DT_SYMBOL: case krv::DT_STRING: case krv::DT_UUID: case krv::DT_IPADDR: case krv::DT_INT128:
            if (text && request.type != krv::DT_UUID && request.type != krv::DT_IPADDR &&
                request.type != krv::DT_INT128 && arrowStrings(dtype))
                return readArrowTexts(column, made, info);
            if (text) return literalVector(numpyOf(column), request, info);
            break;
        case krv::DT_BLOB:
            if (text && arrowStrings(dtype)) return readArrowTexts(column, made, info);
            if (text) return blobVector(numpyOf(column), info);
            break;
        default:
            if (isTemporal(request.type) && source == krv::DT_STRING) {
                krv::VectorSP strings = literalVector(numpyOf(column), TypeRequest{krv::DT_STRING, UNSET_SCALE}, info);
                return castToRequest(strings, request);
            }
            break;
    }
    cannotConvert(dtype, request, ".");
}

krv::VectorSP createVectorWithPandas(py::handle column, TypeRequest request, const CreateKind& kind,
                                         const VectorInfo& info) {
    const auto& cache = pybind_kalvero::getPyObjects();
    const bool arrowEnabled = cache.pandas.pandasAtLeast2_0 && cache.pyarrow.pyarrowImported;
    // Every path below copies or reads the whole column: a length no engine
    // vector can hold is refused first.
    checkedVectorSize(py::len(column));
    py::object dtype = column.attr("dtype");
    // A numpy dtype is read from its descriptor; it is no pandas or arrow dtype.
    const bool numpyDtype = PyObject_TypeCheck(dtype.ptr(), py::detail::npy_api::get().PyArrayDescr_Type_);
    const int NPY_OBJECT_NUM = 17;
    const bool isObject = numpyDtype ? py::detail::array_descriptor_proxy(dtype.ptr())->type_num == NPY_OBJECT_NUM
                                     : sameDtype(dtype, cache.numpy.dtypeObject);
    bool isArrow = false, isExtension = false;
    if (!request.hasType()) {
        const TypeRequest inferred = getTypeFromDtype(dtype, isArrow, isExtension, arrowEnabled);
        request = TypeRequest{inferred.type, inferred.hasScale() ? inferred.scale : request.scale};
    } else if (!numpyDtype && arrowEnabled && isInstance(dtype, cache.pyarrow.pdArrowDtypeType)) {
        isArrow = true;
    }
    if (isObject) {
        py::object array = numpyOf(column);
        return createAndIndicateAsVector(array, request, countOf(array), kind, info);
    }
    const TypeRequest sourceType = getTypeFromDtype(dtype, isArrow, isExtension, arrowEnabled);
    if (isExtension) return createAndAppendVectorWithPandasExtension(column, dtype, request, sourceType, info);
    if (request.type == krv::DT_OBJECT) throwDataError("Unsupported to be specificed as OBJECT type.");
    if (request.type < krv::ARRAY_TYPE_BASE) {
        if (isArrow) return createAndAppendVectorWithPandasArrow(column, dtype, request, info);
    } else {
        if (kind != CreateKind::ArrayVector)
            throwDataError("Vector types cannot be specified as arrays (e.g., BOOL[], INT[]).");
        if (isArrow) {
            TypeRequest element{request.type - krv::ARRAY_TYPE_BASE, request.scale};
            return createAndAppendArrayVectorWithPandasArrow(column, dtype, element, info);
        }
    }
    return createAndAppendVectorWithPandas(column, dtype, request, info);
}

krv::TableSP createTableWithDataFrame(py::handle frame, const TableChecker& checker) {
    py::list labels(frame.attr("columns"));
    std::vector<std::string> names;
    names.reserve(labels.size());
    for (auto label : labels) {
        if (!PyUnicode_Check(label.ptr())) throwDataError("DataFrame column names must be strings.");
        names.push_back(label.cast<std::string>());
    }
    for (const auto& name : names)
        if (name.empty()) throwDataError("Cannot convert Table with empty column name.");
    for (const auto& entry : checker.ordered())
        if (std::find(names.begin(), names.end(), entry.first) == names.end())
            throwDataError("Cannot convert Table with unknown key: " + entry.first);
    std::vector<krv::ConstantSP> columns(names.size());
    py::object getItem = frame.attr("__getitem__");
    for (std::size_t i = 0; i < names.size(); ++i) {
        krv::checkInterrupt();  // a Ctrl-C between columns (see interruptibleConversion)
        py::object column = getItem(py::str(names[i]));
        if (!isVectorLike(column))
            throwDataError("Table columns must be vectors (numpy.ndarray, pandas.Series, tuple, or list).");
        const VectorInfo info = VectorInfo::tableColumn(names[i]);
        columns[i] = createVectorWithPandas(column, checker.requestOf(names[i]), CreateKind::ArrayVector, info);
    }
    return createTable(names, columns);
}

}  // namespace converter
