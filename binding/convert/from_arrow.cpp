// Arrow-backed pandas columns to engine vectors. Numeric and temporal columns
// are read by pandas' to_numpy in bulk; text, binary(16), dictionary and
// decimal columns straight from the Arrow buffers; lists by their rebased
// offsets and the matching slice of their child array.
#include "convert/from_arrow.h"
#include "convert/from_arrow_texts.h"
#include "convert/instance_check.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "convert/arrow_c_data.h"
#include "convert/chunk_appenders.h"
#include "convert/engine_builders.h"
#include "convert/from_numpy.h"
#include "convert/float_units.h"
#include "convert/python_text.h"
#include "convert/keyboard_interrupts.h"
#include "core/context.h"
#include "krv/operator_imp.h"
#include "krv/type_traits.h"
#include "pycache/pyobjs.h"

namespace py = pybind11;

namespace converter {

namespace {

constexpr int RUN = 8192;

bool isTemporal(HELPER_TYPE code) {
    return code > 0 && code < krv::ARRAY_TYPE_BASE &&
           krv::typeCategory(static_cast<krv::DATA_TYPE>(code)) == krv::TEMPORAL;
}

bool isFloating(HELPER_TYPE code) { return code == krv::DT_FLOAT || code == krv::DT_DOUBLE; }

bool isIntegral(HELPER_TYPE code) { return code >= krv::DT_BOOL && code <= krv::DT_LONG; }

// Source types whose Arrow values are texts or bytes.
bool isBytes(HELPER_TYPE code) {
    return code == krv::DT_STRING || code == krv::DT_SYMBOL || code == krv::DT_BLOB || code == krv::DT_INT128;
}

// Requests read through to_numpy as numbers.
bool readsNumbers(HELPER_TYPE code) { return isIntegral(code) || isFloating(code) || isTemporal(code); }

py::object arrowDtype(py::handle arrowType) { return pybind_kalvero::getPyObjects().pyarrow.pdArrowDtypeType(arrowType); }

[[noreturn]] void cannotRead(py::handle dtype, TypeRequest request) {
    throwDataError("Cannot convert pandas arrow extension type " + toStdString(dtype) + " to " +
                   getDataTypeString(request.type) + ".");
}

// pyarrow's array of the column, its chunks combined.
py::object combinedArray(py::handle column) {
    const auto& cache = pybind_kalvero::getPyObjects();
    const auto& pa = cache.pyarrow;
    py::object array = pa.pyarrowModule.attr("array")(column);
    if (isInstance(array, pa.paChunkedArrayType)) array = array.attr("combine_chunks")();
    return array;
}

// column[.astype(ArrowDtype(castTo))].to_numpy(dtype, na_value) appended to a
// new vector of `made` without touching its values.
template <class T>
krv::VectorSP readNumeric(py::handle column, const py::object* castTo, const char* dtype, py::object na,
                          TypeRequest made) {
    py::object source = castTo ? column.attr("astype")(arrowDtype(*castTo)) : py::reinterpret_borrow<py::object>(column);
    py::object values = source.attr("to_numpy")(py::arg("dtype") = dtype, py::arg("na_value") = na);
    // A failed cast leaves numpy's error set for the caller (ensure would drop it).
    py::array_t<T, py::array::c_style | py::array::forcecast> array(values);
    const krv::INDEX n = checkedVectorSize(static_cast<std::size_t>(array.size()));
    krv::VectorSP vector;
    // Units of the vector's own width are copied as they are (floating ones
    // as the vectors store them: NaN and the infinities the null, the rows of
    // the infinities noted); other widths go through the typed append, which
    // maps the null.
    if (n > 0 && krv::typeWidth(static_cast<krv::DATA_TYPE>(made.type)) == static_cast<int>(sizeof(T))) {
        vector = createVector(made, n, n);
        if (void* data = vector->getDataArray()) {
            if constexpr (std::is_floating_point_v<T>) {
                InfiniteRows infinities;
                storeFloatUnits(array.data(), static_cast<T*>(data), n, 0, infinities);
                infinities.noteOn(*vector);
            } else {
                std::memcpy(data, array.data(), sizeof(T) * static_cast<std::size_t>(n));
            }
        } else {
            vector = krv::VectorSP();
        }
    }
    if (!vector) {
        vector = createVector(made, 0, n);
        if (n > 0 && !appendChunk(vector, array.data(), static_cast<int>(n)))
            throwDataError("Failed to append data to a " + getDataTypeString(made.type) + " vector.");
    }
    vector->setNullFlag(vector->hasNull(0, vector->size()));
    return vector;
}

krv::VectorSP castTo(krv::VectorSP vector, TypeRequest request) {
    if (vector->getType() == request.type) return vector;
    // A temporal count the requested type cannot hold is named by its text.
    vector = castCountsInRange(vector, request, [&](krv::INDEX i) { return vector->get(i)->getString(); })
                 .staticCast<krv::Vector>();
    vector->setNullFlag(vector->hasNull(0, vector->size()));
    return vector;
}

// ---- binary and decimal buffers ---------------------------------------------------------

// 16-byte values, each reversed; a null is 16 zero bytes.
krv::VectorSP readBinary16(py::handle column, TypeRequest request) {
    const auto& cache = pybind_kalvero::getPyObjects();
    py::object source = py::reinterpret_borrow<py::object>(column);
    if (!sameDtype(column.attr("dtype").attr("pyarrow_dtype"), cache.pyarrow.paBinary16))
        source = cache.pandas.seriesType(column.attr("values"), py::arg("dtype") = arrowDtype(cache.pyarrow.paBinary16));
    ArrowExport exported(combinedArray(source));
    const ArrowArray& array = exported.array();
    if (std::strcmp(exported.schema().format, "w:16") != 0) throwDataError("Could not read 16-byte values.");
    const auto* data = static_cast<const unsigned char*>(array.buffers[1]);
    krv::VectorSP vector = createVector(request, 0, checkedVectorSize(static_cast<std::size_t>(array.length)));
    std::vector<unsigned char> run(static_cast<std::size_t>(RUN) * 16);
    for (int64_t start = 0; start < array.length; start += RUN) {
        const int64_t end = std::min<int64_t>(array.length, start + RUN);
        unsigned char* out = run.data();
        for (int64_t i = start; i < end; ++i, out += 16) {
            if (!arrowValid(array, i)) {
                std::memset(out, 0, 16);
                continue;
            }
            const unsigned char* in = data + (array.offset + i) * 16;
            for (int b = 0; b < 16; ++b) out[b] = in[15 - b];
        }
        if (!vector->appendBinary(run.data(), static_cast<int>(end - start), 16))
            throwDataError("Failed to append data to a " + getDataTypeString(request.type) + " vector.");
    }
    vector->setNullFlag(vector->hasNull(0, vector->size()));
    return vector;
}

krv::int128 powerOfTen(int k) {
    krv::int128 p = 1;
    for (int i = 0; i < k; ++i) p *= 10;
    return p;
}

[[noreturn]] void decimalOverflow() { throwDataError("Decimal math overflow."); }

// A decimal128 value at `from` digits as a value at `to` digits that fits T.
template <class T>
T rescale(krv::int128 v, int from, int to) {
    if (to < from) {
        v /= powerOfTen(from - to);
    } else if (to > from) {
        if (to - from > 38) {
            if (v != 0) decimalOverflow();
        } else {
            const krv::int128 p = powerOfTen(to - from);
            const krv::int128 limit = (~static_cast<unsigned __int128>(0) >> 1) / static_cast<unsigned __int128>(p);
            if (v > limit || v < -limit) decimalOverflow();
            v *= p;
        }
    }
    if constexpr (!std::is_same_v<T, krv::int128>) {
        if (v <= static_cast<krv::int128>(std::numeric_limits<T>::min()) ||
            v > static_cast<krv::int128>(std::numeric_limits<T>::max()))
            decimalOverflow();
    } else {
        if (v == krv::NULL_INT128_DECIMAL) decimalOverflow();
    }
    return static_cast<T>(v);
}

template <class T>
void appendDecimals(const krv::VectorSP& vector, const ArrowArray& array, int sourceScale, int scale) {
    const auto* data = static_cast<const unsigned char*>(array.buffers[1]);
    std::vector<T> run(RUN);
    bool anyNull = false;
    for (int64_t start = 0; start < array.length; start += RUN) {
        const int64_t end = std::min<int64_t>(array.length, start + RUN);
        for (int64_t i = start; i < end; ++i) {
            T& out = run[static_cast<std::size_t>(i - start)];
            if (!arrowValid(array, i)) {
                out = std::numeric_limits<T>::min();
                anyNull = true;
                continue;
            }
            krv::int128 v;
            std::memcpy(&v, data + (array.offset + i) * 16, 16);
            out = rescale<T>(v, sourceScale, scale);
        }
        if (!appendDecimalRawChunk(vector, run.data(), static_cast<int>(end - start), scale))
            throwDataError("Failed to append data to a " + getDataTypeString(vector->getType()) + " vector.");
    }
    if (anyNull) vector->setNullFlag(true);
}

krv::VectorSP readDecimals(py::handle column, py::handle dtype, TypeRequest& request, const VectorInfo& info) {
    const auto& cache = pybind_kalvero::getPyObjects();
    py::object arrowType = dtype.attr("pyarrow_dtype");
    const bool decimalSource = isInstance(arrowType, cache.pyarrow.paDecimal128Type);
    if (!request.hasScale() && decimalSource) request.scale = arrowType.attr("scale").cast<int>();
    krv::VectorSP vector = createVector(request, 0, checkedVectorSize(py::len(column)));
    if (!decimalSource) {
        py::object values = cache.pandas.seriesType(column.attr("values"), py::arg("dtype") = dtype)
                                .attr("to_numpy")(py::arg("dtype") = "object");
        return createAndAppendWithArrayT(values, request, info);
    }
    const int scale = vector->getExtraParamForType();
    const int sourceScale = arrowType.attr("scale").cast<int>();
    ArrowExport exported(combinedArray(column));
    switch (request.type) {
        case krv::DT_DECIMAL32: appendDecimals<int>(vector, exported.array(), sourceScale, scale); break;
        case krv::DT_DECIMAL64: appendDecimals<long long>(vector, exported.array(), sourceScale, scale); break;
        default: appendDecimals<krv::int128>(vector, exported.array(), sourceScale, scale); break;
    }
    return vector;
}

// A column whose Arrow units already have the width of `made` (format one of
// `formats`), copied from its buffer: Arrow nulls become the engine's null.
// Empty for another column.
template <class T>
krv::VectorSP readUnits(py::handle column, std::initializer_list<const char*> formats, TypeRequest made) {
    ArrowExport exported(combinedArray(column));
    // A dictionary column exports its codes under the format of their width:
    // those are no values.
    bool matches = false;
    for (const char* format : formats) matches |= std::strcmp(exported.schema().format, format) == 0;
    if (!matches || exported.schema().dictionary != nullptr) return krv::VectorSP();
    const ArrowArray& array = exported.array();
    const krv::INDEX n = checkedVectorSize(static_cast<std::size_t>(array.length));
    krv::VectorSP vector = createVector(made, 0, n);
    if (n == 0) return vector;
    if (array.buffers[1] == nullptr) return krv::VectorSP();
    const T* data = static_cast<const T*>(array.buffers[1]) + array.offset;
    // Runs go through the engine's typed append, which finds the nulls as it
    // copies; runs with Arrow nulls are patched in a scratch copy first.
    std::vector<T> scratch;
    for (krv::INDEX start = 0; start < n; start += RUN) {
        const int length = static_cast<int>(std::min<krv::INDEX>(RUN, n - start));
        const T* run = data + start;
        if (array.null_count != 0) {
            scratch.assign(run, run + length);
            for (int i = 0; i < length; ++i)
                if (!arrowValid(array, start + i)) scratch[i] = krv::nullOf<T>();
            run = scratch.data();
        }
        if (!appendChunk(vector, run, length))
            throwDataError("Failed to append data to a " + getDataTypeString(made.type) + " vector.");
    }
    return vector;
}

float toFloatUnit(double v) {
    // Beyond FLOAT's range (refused before, but for the values under Arrow
    // nulls): the infinity of its sign, without an out-of-range cast.
    if (v > FLT_MAX) return std::numeric_limits<float>::infinity();
    if (v < -FLT_MAX) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(v);
}

// The Arrow values as units T, NaN and the infinities made the null, the
// rows of the infinities to `infinities`.
template <class T, class S>
void storeFloats(const S* in, T* out, krv::INDEX n, InfiniteRows& infinities) {
    if constexpr (std::is_same_v<T, S>) {
        storeFloatUnits(in, out, n, 0, infinities);
    } else {
        if constexpr (std::is_same_v<T, float>) std::transform(in, in + n, out, toFloatUnit);
        else std::transform(in, in + n, out, [](S v) { return static_cast<T>(v); });
        storeFloatUnits(out, out, n, 0, infinities);
    }
}

// A new vector of the request holding the array's values as units T:
// convert(values, out, n) writes the units from the Arrow values buffer (a
// missing buffer gives nulls only), then the Arrow nulls, read from the
// validity bitmap apart from the values, are written as the engine's null.
// The units go into the vector's own array.
template <class T, class Convert>
krv::VectorSP unitsFromArrow(const ArrowArray& array, TypeRequest made, Convert convert) {
    const krv::INDEX n = checkedVectorSize(static_cast<std::size_t>(array.length));
    krv::VectorSP vector = createVector(made, n, n);
    if (n == 0) return vector;
    T* out = static_cast<T*>(vector->getDataArray());
    if (out == nullptr) throwDataError("Failed to append data to a " + getDataTypeString(made.type) + " vector.");
    const void* values = array.buffers[1];
    if (values == nullptr) std::fill(out, out + n, krv::nullOf<T>());
    else convert(values, out, n);
    if (array.null_count != 0) {
        for (krv::INDEX i = 0; i < n; ++i)
            if (!arrowValid(array, i)) out[i] = krv::nullOf<T>();
    }
    vector->setNullFlag(vector->hasNull(0, n));
    return vector;
}

// A float32 or float64 column as FLOAT (T float) or DOUBLE (T double): the
// values and the validity bitmap are read apart, and the Arrow nulls become
// the engine's null. NaN and the infinities become the null too, as from
// every other source, the rows of the infinities noted on the vector
// (krv/null_origins.h). The values are written into the vector's own array,
// scanned, copied and mapped in one pass.
template <class T>
krv::VectorSP readFloats(py::handle column, TypeRequest made) {
    ArrowExport exported(combinedArray(column));
    const ArrowArray& array = exported.array();
    const bool wide = std::strcmp(exported.schema().format, "g") == 0;
    // A finite double beyond FLOAT's range is refused, as from the other
    // sources, rather than taken for the infinity numpy's cast makes of it.
    if (wide && std::is_same_v<T, float> && array.buffers[1] != nullptr) {
        const double* values = static_cast<const double*>(array.buffers[1]) + array.offset;
        for (int64_t i = 0; i < array.length; ++i)
            if (std::isfinite(values[i]) && std::fabs(values[i]) > FLT_MAX && arrowValid(array, i))
                throwOutOfRange(toStdString(py::float_(values[i])), krv::DT_FLOAT);
    }
    InfiniteRows infinities;
    krv::VectorSP vector = unitsFromArrow<T>(array, made, [&](const void* values, T* out, krv::INDEX n) {
        if (wide) storeFloats(static_cast<const double*>(values) + array.offset, out, n, infinities);
        else storeFloats(static_cast<const float*>(values) + array.offset, out, n, infinities);
    });
    // An infinity under an Arrow null is no value of the column.
    if (array.null_count != 0) infinities.keepOnly([&](krv::INDEX row) { return arrowValid(array, row); });
    infinities.noteOn(*vector);
    return vector;
}

template <class T, class S>
void widenUnits(const S* in, T* out, krv::INDEX n) {
    std::transform(in, in + n, out, [](S v) { return static_cast<T>(v); });
}

// A boolean or integer column (Arrow formats b, c, s, i, l) as the units T of
// a type at least as wide (CHAR, SHORT, INT, LONG, FLOAT, DOUBLE): values and
// validity read apart, every value converted as numpy's cast does, and the
// Arrow nulls written as the engine's null afterwards. (A stand-in for the
// nulls filled in before the cast would have to be a value of the column's
// own type, which the engine's null of the wider type is not.) Empty for a
// dictionary column.
template <class T>
krv::VectorSP readWidened(py::handle column, TypeRequest made) {
    ArrowExport exported(combinedArray(column));
    if (exported.schema().dictionary != nullptr) return krv::VectorSP();
    const char* format = exported.schema().format;
    if (format[0] == 0 || format[1] != 0 || std::strchr("bcsil", format[0]) == nullptr) return krv::VectorSP();
    const ArrowArray& array = exported.array();
    return unitsFromArrow<T>(array, made, [&](const void* values, T* out, krv::INDEX n) {
        switch (format[0]) {
            case 'b': {
                const auto* bits = static_cast<const uint8_t*>(values);
                for (krv::INDEX i = 0; i < n; ++i) {
                    const int64_t bit = array.offset + i;
                    out[i] = static_cast<T>((bits[bit >> 3] >> (bit & 7)) & 1);
                }
                break;
            }
            case 'c': widenUnits(static_cast<const int8_t*>(values) + array.offset, out, n); break;
            case 's': widenUnits(static_cast<const int16_t*>(values) + array.offset, out, n); break;
            case 'i': widenUnits(static_cast<const int32_t*>(values) + array.offset, out, n); break;
            default: widenUnits(static_cast<const int64_t*>(values) + array.offset, out, n); break;
        }
    });
}

// A boolean or integer source read as the units of a request at least as
// wide; empty when the column has no plain buffer of them.
krv::VectorSP readIntegralWidened(py::handle column, HELPER_TYPE source, TypeRequest request) {
    const bool wider = isFloating(request.type) ||
                       (isIntegral(request.type) && request.type != krv::DT_BOOL &&
                        krv::typeWidth(static_cast<krv::DATA_TYPE>(request.type)) >=
                            krv::typeWidth(static_cast<krv::DATA_TYPE>(source)));
    if (!isIntegral(source) || source == request.type || !wider) return krv::VectorSP();
    switch (request.type) {
        case krv::DT_CHAR: return readWidened<char>(column, request);
        case krv::DT_SHORT: return readWidened<short>(column, request);
        case krv::DT_INT: return readWidened<int>(column, request);
        case krv::DT_LONG: return readWidened<long long>(column, request);
        case krv::DT_FLOAT: return readWidened<float>(column, request);
        default: return readWidened<double>(column, request);
    }
}

// The units straight from the buffer when the column's format allows, else
// to_numpy with the null marker.
template <class T>
krv::VectorSP readFixed(py::handle column, std::initializer_list<const char*> formats, const py::object* castTo,
                        const char* dtype, py::object na, TypeRequest made) {
    if (krv::VectorSP vector = readUnits<T>(column, formats, made)) return vector;
    return readNumeric<T>(column, castTo, dtype, std::move(na), made);
}

// The reading of a request, the column already of the request's unit.
krv::VectorSP readColumn(py::handle column, py::handle dtype, TypeRequest& request, const VectorInfo& info) {
    const auto& cache = pybind_kalvero::getPyObjects();
    const auto& pa = cache.pyarrow;
    const TypeRequest made{request.type, request.scale};
    const py::int_ nullInt(krv::NULL_INT);
    const py::int_ nullLong(krv::NULL_LONG);
    switch (request.type) {
        case krv::DT_BOOL: return readNumeric<char>(column, &pa.paInt8, "int8", py::int_(-128), made);
        case krv::DT_CHAR: return readFixed<char>(column, {"c"}, nullptr, "int8", py::int_(-128), made);
        case krv::DT_SHORT: return readFixed<short>(column, {"s"}, nullptr, "int16", py::int_(-32768), made);
        case krv::DT_INT: return readFixed<int>(column, {"i"}, &pa.paInt32, "int32", nullInt, made);
        case krv::DT_LONG: return readFixed<long long>(column, {"l"}, nullptr, "int64", nullLong, made);
        case krv::DT_DATE: case krv::DT_MONTH:
            return castTo(readFixed<int>(column, {"tdD"}, &pa.paInt32, "int32", nullInt,
                                         TypeRequest{krv::DT_DATE, UNSET_SCALE}),
                          request);
        case krv::DT_TIME: return readFixed<int>(column, {"ttm"}, &pa.paInt32, "int32", nullInt, made);
        case krv::DT_MINUTE: case krv::DT_SECOND:
            return castTo(readFixed<int>(column, {"tts"}, &pa.paInt32, "int32", nullInt,
                                         TypeRequest{krv::DT_SECOND, UNSET_SCALE}),
                          request);
        case krv::DT_DATETIME: case krv::DT_DATEHOUR:
            return castTo(readNumeric<long long>(column, &pa.paInt64, "int64", nullLong,
                                                 TypeRequest{krv::DT_DATETIME, UNSET_SCALE}),
                          request);
        case krv::DT_TIMESTAMP:
            return readFixed<long long>(column, {"tsm:"}, &pa.paInt64, "int64", nullLong, made);
        case krv::DT_NANOTIME: return readFixed<long long>(column, {"ttn"}, &pa.paInt64, "int64", nullLong, made);
        case krv::DT_NANOTIMESTAMP:
            return readFixed<long long>(column, {"tsn:"}, &pa.paInt64, "int64", nullLong, made);
        case krv::DT_FLOAT:
            return readFixed<float>(column, {"f"}, nullptr, "float32", py::float_(-3.4028234663852886e38), made);
        case krv::DT_DOUBLE:
            return readFixed<double>(column, {"g"}, nullptr, "float64", py::float_(-1.7976931348623157e308), made);
        case krv::DT_SYMBOL: case krv::DT_STRING: case krv::DT_BLOB: return readArrowTexts(column, made, info);
        case krv::DT_UUID: case krv::DT_INT128: return readBinary16(column, made);
        case krv::DT_IPADDR: {
            py::object values = column.attr("to_numpy")(py::arg("dtype") = "object", py::arg("na_value") = "");
            return createAndAppendWithArrayT(values, made, info);
        }
        case krv::DT_DECIMAL32: case krv::DT_DECIMAL64: case krv::DT_DECIMAL128:
            return readDecimals(column, dtype, request, info);
        default: cannotRead(dtype, request);
    }
}

}  // namespace

TypeRequest getTypeFromArrowType(py::handle arrowType) {
    const auto& cache = pybind_kalvero::getPyObjects();
    const auto& pa = cache.pyarrow;
    if (isInstance(arrowType, pa.paListType)) {
        const TypeRequest element = getTypeFromArrowType(arrowType.attr("value_type"));
        return TypeRequest{element.type + krv::ARRAY_TYPE_BASE, element.scale};
    }
    const std::pair<const py::object*, HELPER_TYPE> rows[] = {
        {&pa.paBool, krv::DT_BOOL},          {&pa.paInt8, krv::DT_CHAR},
        {&pa.paInt16, krv::DT_SHORT},        {&pa.paInt32, krv::DT_INT},
        {&pa.paInt64, krv::DT_LONG},         {&pa.paFloat32, krv::DT_FLOAT},
        {&pa.paFloat64, krv::DT_DOUBLE},     {&pa.paDate32, krv::DT_DATE},
        {&pa.paTime32Second, krv::DT_SECOND}, {&pa.paTime32Milli, krv::DT_TIME},
        {&pa.paTime64Nano, krv::DT_NANOTIME}, {&pa.paTimestampSecond, krv::DT_DATETIME},
        {&pa.paTimestampMilli, krv::DT_TIMESTAMP}, {&pa.paTimestampNano, krv::DT_NANOTIMESTAMP},
    };
    for (const auto& row : rows)
        if (sameDtype(arrowType, *row.first)) return TypeRequest{row.second, UNSET_SCALE};
    if (isInstance(arrowType, pa.paDictionaryType)) {
        py::object values = arrowType.attr("value_type");
        if (sameDtype(arrowType.attr("index_type"), pa.paInt32) &&
            (sameDtype(values, pa.paUtf8) || sameDtype(values, pa.paLargeUtf8)))
            return TypeRequest{krv::DT_SYMBOL, UNSET_SCALE};
    } else {
        if (sameDtype(arrowType, pa.paUtf8) || sameDtype(arrowType, pa.paLargeUtf8))
            return TypeRequest{krv::DT_STRING, UNSET_SCALE};
        if (sameDtype(arrowType, pa.paBinary16)) return TypeRequest{krv::DT_INT128, UNSET_SCALE};
        if (sameDtype(arrowType, pa.paLargeBinary)) return TypeRequest{krv::DT_BLOB, UNSET_SCALE};
        if (isInstance(arrowType, pa.paDecimal128Type))
            return TypeRequest{krv::DT_DECIMAL128, arrowType.attr("scale").cast<int32_t>()};
    }
    throwDataError("Cannot convert from pandas pyarrow dtype " + toStdString(arrowType) + ".");
}

krv::VectorSP createAndAppendVectorWithPandasArrow(py::handle column, py::handle dtype, TypeRequest& request,
                                                          const VectorInfo& info) {
    const TypeRequest source = getTypeFromArrowType(dtype.attr("pyarrow_dtype"));
    // Every reading copies the column: a length no engine vector can hold is
    // refused before.
    checkedVectorSize(py::len(column));
    if (isFloating(source.type)) {
        if (request.type == krv::DT_FLOAT) return readFloats<float>(column, request);
        if (request.type == krv::DT_DOUBLE) return readFloats<double>(column, request);
        if (isIntegral(request.type)) {
            // Arrow's cast to the integer width keeps the nulls and refuses
            // NaN, fractions and values beyond the width, for every width.
            const auto& cache = pybind_kalvero::getPyObjects();
            const auto& pa = cache.pyarrow;
            const py::object& width = request.type == krv::DT_SHORT ? pa.paInt16
                                      : request.type == krv::DT_INT ? pa.paInt32
                                      : request.type == krv::DT_LONG ? pa.paInt64
                                                                     : pa.paInt8;
            py::object integral = column.attr("astype")(arrowDtype(width));
            return readColumn(integral, integral.attr("dtype"), request, info);
        }
    }
    if (krv::VectorSP vector = readIntegralWidened(column, source.type, request)) return vector;
    // Texts and bytes have no numeric reading: pandas, pyarrow or numpy
    // refuse them with an error of their own.
    if (isBytes(source.type) && readsNumbers(request.type)) {
        try {
            return readColumn(column, dtype, request, info);
        } catch (py::error_already_set& failure) {
            passInterrupt(failure);
            cannotRead(dtype, request);
        }
    }
    // Integers into a narrower integer type: read as int64 (nulls as the
    // request's null), then narrowed with the range check of the numpy arrays.
    auto integral = [](HELPER_TYPE code) { return code >= krv::DT_BOOL && code <= krv::DT_LONG; };
    if (integral(request.type) && integral(source.type) &&
        krv::typeWidth(static_cast<krv::DATA_TYPE>(source.type)) > krv::typeWidth(static_cast<krv::DATA_TYPE>(request.type))) {
        const long long nullUnit = request.type == krv::DT_SHORT ? krv::NULL_SHORT
                                   : request.type == krv::DT_INT ? krv::NULL_INT
                                                                 : krv::NULL_CHAR;
        py::object values = column.attr("to_numpy")(py::arg("dtype") = "int64", py::arg("na_value") = py::int_(nullUnit));
        return createAndAppendWithArrayT(values, request, info);
    }
    // Another temporal unit than the column's: read the column's own type,
    // then the engine's cast, as the numpy paths do.
    if (isTemporal(request.type) && isTemporal(source.type) && source.type != request.type) {
        TypeRequest own{source.type, UNSET_SCALE};
        return castTo(readColumn(column, dtype, own, info), request);
    }
    return readColumn(column, dtype, request, info);
}

krv::VectorSP createAndAppendArrayVectorWithPandasArrow(py::handle column, py::handle dtype,
                                                               TypeRequest& elementRequest, const VectorInfo& info) {
    const auto& cache = pybind_kalvero::getPyObjects();
    const HELPER_TYPE code = elementRequest.type;
    const bool readable = (code >= krv::DT_BOOL && code <= krv::DT_NANOTIMESTAMP) || code == krv::DT_FLOAT ||
                          code == krv::DT_DOUBLE || code == krv::DT_DATEHOUR || code == krv::DT_UUID ||
                          code == krv::DT_INT128 || code == krv::DT_IPADDR || code == krv::DT_DECIMAL32 ||
                          code == krv::DT_DECIMAL64 || code == krv::DT_DECIMAL128;
    if (!readable) cannotRead(dtype, elementRequest);
    checkedVectorSize(py::len(column));
    // Only a list column has rows to read as an array vector.
    py::object arrowType = dtype.attr("pyarrow_dtype");
    if (!isInstance(arrowType, cache.pyarrow.paListType))
        cannotRead(dtype, TypeRequest{code + krv::ARRAY_TYPE_BASE, elementRequest.scale});
    py::object valueType = arrowType.attr("value_type");
    if ((code == krv::DT_DECIMAL32 || code == krv::DT_DECIMAL64 || code == krv::DT_DECIMAL128) &&
        !elementRequest.hasScale() && isInstance(valueType, cache.pyarrow.paDecimal128Type))
        elementRequest.scale = valueType.attr("scale").cast<int>();

    py::object array = combinedArray(column);
    py::array_t<int, py::array::c_style | py::array::forcecast> offsets(
        array.attr("offsets").attr("to_numpy")(py::arg("zero_copy_only") = false));
    const krv::INDEX rows = offsets.size() > 0 ? checkedVectorSize(static_cast<std::size_t>(offsets.size() - 1)) : -1;
    const int* off = offsets.data();
    // Rows of a sliced column start past 0: rebase them onto their own
    // slice of the child array.
    const int base = rows >= 0 ? off[0] : 0;
    krv::VectorSP index = createVector(TypeRequest{krv::DT_INT, UNSET_SCALE}, 0, std::max<krv::INDEX>(rows, 0));
    std::vector<int> ends(RUN);
    for (krv::INDEX start = 0; start < rows; start += RUN) {
        const krv::INDEX end = std::min<krv::INDEX>(rows, start + RUN);
        for (krv::INDEX i = start; i < end; ++i) ends[i - start] = off[i + 1] - base;
        if (!appendChunk(index, ends.data(), static_cast<int>(end - start)))
            throwDataError("Failed to append data to an INT vector.");
    }
    const int last = rows > 0 ? off[rows] : base;
    py::object values = array.attr("values").attr("slice")(base, last - base);
    py::object childDtype = arrowDtype(valueType);
    py::object child = cache.pandas.seriesType(values, py::arg("dtype") = childDtype);
    krv::VectorSP flat = createAndAppendVectorWithPandasArrow(child, childDtype, elementRequest, info);
    std::vector<krv::ConstantSP> args{index, flat};
    return krv::OperatorImp::arrayVector(pybind_kalvero::getCurrentHeap(), args).staticCast<krv::Vector>();
}

}  // namespace converter
