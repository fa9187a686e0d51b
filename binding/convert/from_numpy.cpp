// numpy arrays to engine vectors and matrices, and the vector entry point.
#include "convert/from_numpy.h"
#include "convert/instance_check.h"

#include <algorithm>
#include <climits>
#include <limits>
#include <string>
#include <vector>

#include "convert/chunk_appenders.h"
#include "convert/common_type.h"
#include "convert/converter.h"
#include "convert/engine_builders.h"
#include "convert/float_units.h"
#include "convert/from_columns.h"
#include "convert/from_numpy_units.h"
#include "convert/from_sequence.h"
#include "convert/infer_python_type.h"
#include "convert/numpy_dtype.h"
#include "convert/python_elements.h"
#include "convert/python_text.h"
#include "core/exceptions.h"
#include "krv/type_traits.h"
#include "pycache/pyobjs.h"

namespace py = pybind11;

namespace converter {

namespace {

// numpy type numbers (stable across numpy versions).
constexpr int NPY_OBJECT_NUM = 17, NPY_DATETIME_NUM = 21;

// The type number of a numpy array's elements (-1: not an array).
int arrayTypeNum(py::handle array) {
    if (!py::detail::npy_api::get().PyArray_Check_(array.ptr())) return -1;
    return py::detail::array_descriptor_proxy(py::detail::array_proxy(array.ptr())->descr)->type_num;
}

template <class T>
krv::VectorSP integralArray(py::handle array, TypeRequest request) {
    const std::size_t n = checkedElementCount(array);
    krv::VectorSP vector = createVector(request, 0, static_cast<krv::INDEX>(n));
    readIntegralUnits<T>(array, n, request.type, [&](const T* units, int length) {
        if (!appendChunk(vector, units, length))
            throwDataError("Failed to append data to a " + getDataTypeString(request.type) + " vector.");
    });
    return vector;
}

// The engine type a datetime64 unit builds and the transform of its counts.
struct TemporalRoute {
    const py::object* dtype;
    krv::DATA_TYPE made;
    long long factor;   // 0: none
    long long offset;   // 0: none
    long long divisor;  // 0: none; counts rounded down
};

krv::VectorSP temporalArray(py::handle array, TypeRequest request) {
    const auto& cache = pybind_kalvero::getPyObjects();
    const auto& np = cache.numpy;
    py::object dtype = array.attr("dtype");
    const TemporalRoute routes[] = {
        {&np.dtypeDatetime64Nano, krv::DT_NANOTIMESTAMP, 0, 0, 0},
        {&np.dtypeDatetime64Day, krv::DT_DATE, 0, 0, 0},
        {&np.dtypeDatetime64Month, krv::DT_MONTH, 0, 23640, 0},
        {&np.dtypeDatetime64Minute, krv::DT_DATETIME, 60, 0, 0},
        {&np.dtypeDatetime64Second, krv::DT_DATETIME, 0, 0, 0},
        {&np.dtypeDatetime64Hour, krv::DT_DATEHOUR, 0, 0, 0},
        {&np.dtypeDatetime64Milli, krv::DT_TIMESTAMP, 0, 0, 0},
        {&np.dtypeDatetime64Micro, krv::DT_NANOTIMESTAMP, 1000, 0, 0},
    };
    // Only datetime64 dtypes have a route: others skip the comparisons.
    const TemporalRoute* route = nullptr;
    const int num = arrayTypeNum(array);
    if (num < 0 || num == NPY_DATETIME_NUM) {
        for (const auto& r : routes)
            if (sameDtype(dtype, *r.dtype)) {
                route = &r;
                break;
            }
    }
    // Seconds and minutes build DATETIME, whose 32 bits end in 2038: a
    // TIMESTAMP or NANOTIMESTAMP request scales them to its own unit instead.
    TemporalRoute wide;
    if (route && route->made == krv::DT_DATETIME &&
        (request.type == krv::DT_TIMESTAMP || request.type == krv::DT_NANOTIMESTAMP)) {
        const long long perSecond = request.type == krv::DT_TIMESTAMP ? 1000LL : krv::NANOS_PER_SECOND;
        wide = {route->dtype, static_cast<krv::DATA_TYPE>(request.type), (route->factor != 0 ? route->factor : 1) * perSecond,
                0, 0};
        route = &wide;
    }
    // Microseconds build NANOTIMESTAMP, which ends in 2262: a request of a
    // coarser type reads them as milliseconds (TIMESTAMP) instead.
    if (route && route->dtype == &np.dtypeDatetime64Micro && microsThroughMillis(request.type)) {
        wide = {route->dtype, krv::DT_TIMESTAMP, 0, 0, 1000};
        route = &wide;
    }
    const auto made = route ? route->made : static_cast<krv::DATA_TYPE>(request.type);
    // The text of a source count in messages: the datetime64 value, or the
    // integer. The unit is looked up only when a message needs it.
    std::function<std::string(long long)> describe;
    if (route) {
        describe = [dtype, &np](long long v) {
            py::object unit = np.numpyModule.attr("datetime_data")(dtype)[py::int_(0)];
            return toStdString(np.numpyModule.attr("datetime64")(v, unit));
        };
    } else {
        describe = [](long long v) { return std::to_string(v); };
    }

    const std::size_t n = checkedElementCount(array);
    krv::VectorSP vector = createVector(TypeRequest{made, request.scale}, 0, static_cast<krv::INDEX>(n));
    const bool transformed = route && (route->factor != 0 || route->offset != 0 || route->divisor != 0);
    readIntegralUnits<long long>(array, n, request.type, [&](const long long* counts, int length) {
        if (!transformed) {
            appendCountRun(vector, counts, length, made, describe);
            return;
        }
        appendInChunks(counts, static_cast<std::size_t>(length), [&](long long* run, int chunk) {
            if (route->factor != 0) scaleCounts(run, chunk, route->factor, made, describe);
            else if (route->divisor != 0) floorCounts(run, chunk, route->divisor);
            else shiftCounts(run, chunk, route->offset, made, describe);
            appendCountRun(vector, run, chunk, made, describe);
        });
    });
    if (made == request.type) return vector;
    // A count of the made type the requested one cannot hold is named by its
    // datetime64 text, as the counts refused above are.
    return castCountsInRange(vector, request, [&](krv::INDEX i) {
               // Rounded-down counts are named by the source's own value.
               if (route && route->divisor != 0) return toStdString(array[py::int_(i)]);
               long long count = vector->getLong(i);
               if (route && route->factor != 0) count /= route->factor;
               else if (route) count -= route->offset;
               return describe(count);
           }).staticCast<krv::Vector>();
}

// A float32 or float64 array (or one numpy casts to them) as FLOAT (T float)
// or DOUBLE (T double). The engine's append turns NaN and the infinities into
// the null in its copy pass, which sets the vector's null flag: runs before
// the first null need no look for infinities.
template <class T>
krv::VectorSP floatingArray(py::handle array, TypeRequest request) {
    const std::size_t n = checkedElementCount(array);
    krv::VectorSP vector = createVector(request, 0, static_cast<krv::INDEX>(n));
    InfiniteRows infinities;
    krv::INDEX offset = 0;
    readFloatUnits<T>(array, n, request.type, [&](const T* units, int length) {
        if (!appendChunk(vector, units, length))
            throwDataError("Failed to append data to a " + getDataTypeString(request.type) + " vector.");
        if (vector->getNullFlag()) findInfinities(units, length, offset, infinities);
        offset += length;
    });
    infinities.noteOn(*vector);
    return vector;
}

krv::VectorSP floatArray(py::handle array, TypeRequest request) { return floatingArray<float>(array, request); }

krv::VectorSP doubleArray(py::handle array, TypeRequest request) { return floatingArray<double>(array, request); }

krv::VectorSP elementByElement(py::handle array, TypeRequest request, std::size_t n) {
    krv::VectorSP vector = createVector(request, 0, static_cast<krv::INDEX>(n));
    const TypeRequest element = request.type == krv::DT_ANY ? NO_TYPE_REQUEST : request;
    PyObject* it = PyObject_GetIter(array.ptr());
    if (it == nullptr) throw py::error_already_set();
    py::object iterator = py::reinterpret_steal<py::object>(it);
    while (PyObject* item = PyIter_Next(it)) {
        py::object e = py::reinterpret_steal<py::object>(item);
        if (!vector->append(Converter::toScalar(e, element, true)))
            throwDataError("Failed to append data to a " + getDataTypeString(request.type) + " vector.");
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return vector;
}

// The matrix of a 1-D array in mode Matrix.
krv::VectorSP matrixFromFlat(py::handle array, TypeRequest request) {
    const std::size_t n = checkedElementCount(array);
    if (n == 0) throwDataError("Cannot create a Matrix with 0 rows or 0 columns.");
    py::object first = array[py::int_(0)];
    const bool columns = isVectorLike(first);
    if (request.hasType()) {
        if (request.type >= krv::ARRAY_TYPE_BASE || request.type == krv::DT_ANY)
            throwDataError("Cannot create a Matrix with " + getDataTypeString(request.type) + " type.");
        if (columns)
            return createMatrixWithColumns(array, request, static_cast<int>(py::len(first)), static_cast<int>(n));
        CreateKind kind = CreateKind::Vector;
        VectorInfo info;
        krv::VectorSP vector = Converter::toVector(array, request, kind, info);
        return createMatrixLike(vector, static_cast<int>(n), 1);
    }
    if (columns) {
        const int rows = static_cast<int>(py::len(first));
        TypeRequest type = inferMatrixColumnsType(array);
        return createMatrixWithColumns(array, type, rows, static_cast<int>(n));
    }
    CreateKind kind = CreateKind::Vector;
    VectorInfo info;
    krv::VectorSP vector = Converter::toVector(array, TypeRequest{HT_NONE, request.scale}, kind, info);
    return createMatrixLike(vector, 1, static_cast<int>(n));
}

}  // namespace

krv::VectorSP createAndAppendWithArrayT(py::handle array, TypeRequest request, const VectorInfo& info) {
    const HELPER_TYPE code = request.type;
    switch (code) {
        case krv::DT_BOOL: case krv::DT_CHAR: return integralArray<char>(array, request);
        case krv::DT_SHORT: return integralArray<short>(array, request);
        case krv::DT_INT: return integralArray<int>(array, request);
        case krv::DT_LONG: return integralArray<long long>(array, request);
        case krv::DT_FLOAT: return floatArray(array, request);
        case krv::DT_DOUBLE: return doubleArray(array, request);
        case krv::DT_SYMBOL: case krv::DT_STRING: case krv::DT_UUID: case krv::DT_IPADDR: case krv::DT_INT128: {
            const std::size_t n = checkedElementCount(array);
            krv::VectorSP vector = createVector(request, 0, static_cast<krv::INDEX>(n));
            appendLiteralBatches(vector, array, n, info);
            return vector;
        }
        case krv::DT_BLOB: {
            const auto n = static_cast<krv::INDEX>(checkedElementCount(array));
            krv::VectorSP vector = createVector(TypeRequest{krv::DT_BLOB, UNSET_SCALE}, n, n);
            _fill_BlobVector_With_ITERABLE(vector, array, info);
            return vector;
        }
        case krv::DT_ANY: case krv::DT_DECIMAL32: case krv::DT_DECIMAL64: case krv::DT_DECIMAL128:
            return elementByElement(array, request, checkedElementCount(array));
        default:
            break;
    }
    if (krv::typeCategory(code) == krv::TEMPORAL) return temporalArray(array, request);
    throwDataError("Cannot convert " + toStdString(array.attr("dtype")) + " to " + getDataTypeString(code));
}

krv::VectorSP createVectorWithArray(py::handle array, TypeRequest request, const CreateKind& kind) {
    // A numpy array's dtype is known from its descriptor; other objects are asked.
    const int num = arrayTypeNum(array);
    const bool objects = num >= 0 ? num == NPY_OBJECT_NUM
                                  : sameDtype(array.attr("dtype"), pybind_kalvero::getPyObjects().numpy.dtypeObject);
    if (objects) return createAndIndicateAsVector(array, request, checkedElementCount(array), kind, VectorInfo());
    if (!request.hasType()) {
        bool isArrow = false, isExtension = false;
        const TypeRequest type = getTypeFromDtype(array.attr("dtype"), isArrow, isExtension, false);
        request = TypeRequest{type.type, request.scale};
    }
    if (request.type == krv::DT_ANY && kind == CreateKind::ArrayVector)
        throwDataError("Cannot create an ArrayVector with mixing incompatible types.");
    if (request.type >= krv::ARRAY_TYPE_BASE) {
        if (kind == CreateKind::ArrayVector)
            throwDataError("To create an ArrayVector from numpy.ndarray, dtype must be 'object'.");
        throwDataError("Vector types cannot be specified as arrays (e.g., BOOL[], INT[]).");
    }
    return createAndAppendWithArrayT(array, request, VectorInfo());
}

krv::VectorSP createWithNdarray(py::handle object, TypeRequest request, const CreateKind& kind,
                                   const DimensionMode& mode) {
    const auto& cache = pybind_kalvero::getPyObjects();
    const auto& np = cache.numpy;
    py::object array = py::reinterpret_borrow<py::object>(object);
    auto view = py::reinterpret_borrow<py::array>(array);
    const auto dims = view.ndim();
    if (dims == 0) throwDataError("invalid axis");
    if (dims > 2) throwDataError("Cannot create a Matrix from the given numpy.ndarray with dimension greater than 2.");
    if (mode == DimensionMode::Vector && dims == 2)
        throwDataError("Cannot create a Vector from numpy.ndarray with dimension greater than 1.");
    if (mode != DimensionMode::Auto && mode != DimensionMode::Vector && isInstance(array, np.matrixType))
        array = np.numpyModule.attr("array")(array);
    if (dims == 1) {
        if (mode == DimensionMode::Auto || mode == DimensionMode::Vector)
            return createVectorWithArray(array, request, kind);
        return matrixFromFlat(array, request);
    }
    if (isInstance(array, np.matrixType)) array = np.numpyModule.attr("array")(array);
    auto shaped = py::reinterpret_borrow<py::array>(array);
    const auto rows = static_cast<std::size_t>(shaped.shape(0));
    const auto cols = static_cast<std::size_t>(shaped.shape(1));
    // Refused from the shape, before numpy copies the array into column order.
    if (rows > MAX_VECTOR_ELEMENTS || cols > MAX_VECTOR_ELEMENTS || rows * cols > MAX_VECTOR_ELEMENTS)
        throwDataError("A matrix cannot hold more than 2147483647 cells.");
    py::object flat = array.attr("transpose")().attr("reshape")(rows * cols);
    krv::VectorSP vector = createVectorWithArray(flat, request, kind);
    return createMatrixLike(vector, static_cast<int>(cols), static_cast<int>(rows));
}

}  // namespace converter
