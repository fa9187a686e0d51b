// One Python value as one engine scalar.
#include "convert/from_python_scalar.h"
#include "convert/instance_check.h"

#include <datetime.h>

#include <cfloat>
#include <cmath>
#include <string_view>
#include <utility>

#include "convert/conversion_errors.h"
#include "convert/converter.h"
#include "convert/engine_builders.h"
#include "convert/from_python_decimal.h"
#include "convert/numpy_dtype.h"
#include "convert/python_text.h"
#include "convert/scalar_makers.h"
#include "convert/keyboard_interrupts.h"
#include "core/helpers.h"
#include "krv/scalar.h"
#include "krv/temporal.h"
#include "krv/type_traits.h"
#include "pycache/pyobjs.h"

namespace py = pybind11;

namespace converter {

namespace {

using pybind_kalvero::PyObjectCache;

// A Python int as a signed 64-bit value; pybind11's cast error beyond it.
long long readLong(py::handle object) {
    // Also serves numpy integer scalars, which the C API reads through their integer protocol.
    // Overflow is reported in the flag without an exception, whereas other failures return -1 with
    // one pending, so both have to be tested.
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(object.ptr(), &overflow);
    if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
        clearUnlessInterrupt();
        return object.cast<long long>();  // raises the cast error
    }
    return v;
}

// A Python int under the request (default LONG). One beyond 64 bits is the
// float of its value for FLOAT and DOUBLE and out of range for every other type.
krv::ConstantSP intToScalar(py::handle object, TypeRequest request) {
    // The value is first tried as 64 bits. 2**63 is the first positive int that sets `overflow`;
    // with a DOUBLE request it goes on as 9223372036854775808.0, with a LONG request it ends in
    // the out of range error.
    const TypeRequest target = request.withDefault(krv::DT_LONG);
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(object.ptr(), &overflow);
    if (overflow == 0) {
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        return createScalarWithLong(target, "int", v, false);
    }
    if (target.type == krv::DT_FLOAT || target.type == krv::DT_DOUBLE) {
        const double x = PyLong_AsDouble(object.ptr());
        if (x == -1.0 && PyErr_Occurred()) {
            // An int too large even for a double, such as 10**400, raises OverflowError; that one
            // is dropped so that the common out of range error below is thrown instead. Other
            // errors reach the caller unchanged.
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
            clearUnlessInterrupt();
        } else {
            return createScalarWithDouble(target, "int", x);
        }
    }
    throwOutOfRange("int", target.type);
}

// Takes anything with a float value, numpy float scalars included. Unlike readLong() it passes the
// Python error on as it is; -1.0 alone is no failure, as it may be the value itself.
double readDouble(py::handle object) {
    const double v = PyFloat_AsDouble(object.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// The UTF-8 text of a str with its length (zero bytes kept); pybind11's cast
// error when it cannot be encoded.
std::string_view readUtf8(py::handle object) {
    // The text belongs to the str object, which keeps its UTF-8 form, so the returned view is
    // valid only while that object lives.
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(object.ptr(), &size);
    if (text == nullptr) {
        clearUnlessInterrupt();
        (void)object.cast<std::string>();  // raises the cast error
        throw py::error_already_set();
    }
    return {text, static_cast<std::size_t>(size)};
}

// The view borrows from `object`, which the caller holds for the whole call. Pointer and length
// travel together because 'a\0b' has three bytes and must not stop at the zero.
krv::ConstantSP strToScalar(py::handle object, TypeRequest request) {
    const std::string_view text = readUtf8(object);
    return createScalarWithString(request.withDefault(krv::DT_STRING), "str", text.data(), text.size());
}

// The PyBytes macros do not check their argument, so callers must have established that `o` is a
// bytes object or a subclass of it.
krv::ConstantSP bytesToScalar(PyObject* o, TypeRequest request) {
    return createScalarWithString(request.withDefault(krv::DT_BLOB), "bytes", PyBytes_AS_STRING(o),
                                      static_cast<std::size_t>(PyBytes_GET_SIZE(o)));
}

// The requested type, or the default type with the unset scale.
inline TypeRequest temporalTarget(TypeRequest request, HELPER_TYPE defaultType) {
    return request.hasType() ? request : TypeRequest{defaultType, UNSET_SCALE};
}

// Builds the scalar from the clock fields as they stand. The tzinfo is not read, so an aware
// datetime converts by its local fields, with no shift to UTC. The field macros do not check the
// type; the caller has to.
krv::ConstantSP datetimeToScalar(py::handle object, TypeRequest request) {
    const TypeRequest target = temporalTarget(request, krv::DT_TIMESTAMP);
    PyObject* o = object.ptr();
    CalendarParts parts;
    parts.year = PyDateTime_GET_YEAR(o);
    parts.month = PyDateTime_GET_MONTH(o);
    parts.day = PyDateTime_GET_DAY(o);
    parts.hour = PyDateTime_DATE_GET_HOUR(o);
    parts.minute = PyDateTime_DATE_GET_MINUTE(o);
    parts.second = PyDateTime_DATE_GET_SECOND(o);
    krv::ConstantSP scalar = createTemporalScalar(parts, PyDateTime_DATE_GET_MICROSECOND(o), target);
    // Two failures are told apart: an empty pointer means that the target type takes no datetime,
    // a null scalar that the type is right but the value does not fit.
    if (!scalar) throwDataError("Unsupported conversion from python datetime.datetime to " + getDataTypeString(target));
    // The fields of a datetime are always valid: a null is a count outside the type's range.
    if (scalar->isNull()) throwOutOfRange("datetime", target.type);
    return scalar;
}

// Same path as datetimeToScalar(), with the time fields left at the CalendarParts defaults and
// zero microseconds.
krv::ConstantSP dateToScalar(py::handle object, TypeRequest request) {
    const TypeRequest target = temporalTarget(request, krv::DT_DATE);
    PyObject* o = object.ptr();
    CalendarParts parts;
    parts.year = PyDateTime_GET_YEAR(o);
    parts.month = PyDateTime_GET_MONTH(o);
    parts.day = PyDateTime_GET_DAY(o);
    krv::ConstantSP scalar = createTemporalScalar(parts, 0, target);
    if (!scalar) throwDataError("Unsupported conversion from python datetime.date to " + getDataTypeString(target));
    if (scalar->isNull()) throwOutOfRange("date", target.type);
    return scalar;
}

// Only the time fields are filled in, and a tzinfo is ignored as it is for datetimes. An empty
// pointer again means that the target type cannot hold a time of day.
krv::ConstantSP timeToScalar(py::handle object, TypeRequest request) {
    const TypeRequest target = temporalTarget(request, krv::DT_NANOTIME);
    PyObject* o = object.ptr();
    CalendarParts parts;  // year 0, month 0, day 1
    parts.hour = PyDateTime_TIME_GET_HOUR(o);
    parts.minute = PyDateTime_TIME_GET_MINUTE(o);
    parts.second = PyDateTime_TIME_GET_SECOND(o);
    krv::ConstantSP scalar = createTemporalScalar(parts, PyDateTime_TIME_GET_MICROSECOND(o), target);
    if (!scalar) throwDataError("Unsupported conversion from python datetime.time to " + getDataTypeString(target));
    return scalar;
}

// A pandas Timestamp that is no datetime: its nanoseconds as a TIMESTAMP, cast
// to another temporal type when one is requested.
krv::ConstantSP pandasTimestampToScalar(py::handle object, TypeRequest request) {
    const long long ns = readLong(object.attr("value"));
    // The value goes through milliseconds whatever the request: 5000000 ns becomes 5, and other
    // temporal types are cast from that.
    krv::ConstantSP millis = new krv::Timestamp(ns / 1000000);
    if (!request.hasType() || request.type == krv::DT_TIMESTAMP) return millis;
    if (krv::typeCategory(request.type) == krv::TEMPORAL) return castConstant(millis, request);
    throwCannotConvert("Timestamp", request.type);
}

// The count of a datetime64 value in the engine type its unit gives, or
// false when it does not fit that type.
bool datetime64Count(long long n, char unit, long long& count) {
    // The overflow builtins return true when the result does not fit 64 bits, hence the negation;
    // `count` is then a wrapped number, so it may be used only after a true result. For 'M', n = 0
    // gives 23640 and n = 1 gives 23641.
    switch (unit) {
        case 'M':
            return !__builtin_add_overflow(n, 23640LL, &count) && krv::fitsUnit<int>(count);
        case 'm':
            // Minutes become seconds: 2 gives 120. 35791394 minutes still fit an int as 2147483640
            // seconds, one minute more does not.
            return !__builtin_mul_overflow(n, 60LL, &count) && krv::fitsUnit<int>(count);
        case 'u':
            // Microseconds become nanoseconds, so 5 gives 5000.
            return !__builtin_mul_overflow(n, 1000LL, &count) && krv::fitsUnit<long long>(count);
        case 'D':
        case 's':
        case 'h':
            count = n;
            return krv::fitsUnit<int>(count);
        default:  // ns, ms, no unit: taken as they are
            count = n;
            return true;
    }
}

// The unit letter of a datetime64 dtype ('n', 'D', 'M', 'm', 's', 'h', 'L'
// for ms, 'u', 'g' for no unit) with its engine type; 0 for another unit.
char datetime64Unit(py::handle dtype, HELPER_TYPE& type) {
    // On return `type` is set on both paths, to HT_NONE along with the 0, so callers may pass it
    // uninitialised.
    const auto& cache = pybind_kalvero::getPyObjects();
    const auto& np = cache.numpy;
    struct Unit {
        const py::object* dtype;
        char letter;
        HELPER_TYPE type;
    };
    // The letters are case-sensitive keys for datetime64Count(): 'M' is months, 'm' minutes, and
    // milliseconds get 'L' because both are taken. The type in a row must agree with what that
    // function computes for its letter: 'u' is listed as NANOTIMESTAMP because its counts are
    // multiplied to nanoseconds there.
    const Unit units[] = {
        {&np.dtypeDatetime64Nano, 'n', krv::DT_NANOTIMESTAMP},   {&np.dtypeDatetime64Day, 'D', krv::DT_DATE},
        {&np.dtypeDatetime64Month, 'M', krv::DT_MONTH},          {&np.dtypeDatetime64Minute, 'm', krv::DT_DATETIME},
        {&np.dtypeDatetime64Second, 's', krv::DT_DATETIME},      {&np.dtypeDatetime64Hour, 'h', krv::DT_DATEHOUR},
        {&np.dtypeDatetime64Milli, 'L', krv::DT_TIMESTAMP},      {&np.dtypeDatetime64Micro, 'u', krv::DT_NANOTIMESTAMP},
        {&np.dtypeDatetime64, 'g', krv::DT_NANOTIMESTAMP},
    };
    // Distinct dtypes never compare equal, so the shared objects are tried by
    // identity first; equality decides only for dtypes made elsewhere.
    for (const Unit& u : units) {
        if (dtype.ptr() == u.dtype->ptr()) {
            type = u.type;
            return u.letter;
        }
    }
    for (const Unit& u : units) {
        if (sameDtype(dtype, *u.dtype)) {
            type = u.type;
            return u.letter;
        }
    }
    type = HT_NONE;
    return 0;
}

krv::ConstantSP datetime64ToScalar(py::handle object, py::handle dtype, TypeRequest request) {
    // The cast to int64 yields the raw count in the dtype's own unit, which means nothing until
    // datetime64Unit() has named that unit.
    const long long n = readLong(object.attr("astype")("int64"));
    HELPER_TYPE builtType;
    const char unit = datetime64Unit(dtype, builtType);
    if (unit == 0) throwUnsupportedDtype(dtype);
    // NaT reads as the smallest 64-bit integer. It has to be caught before any scaling, which
    // would treat it as a real count and report an overflow instead of giving a null.
    if (n == krv::NULL_LONG) return createNullConstant(request.withDefault(builtType));
    long long count = 0;
    if ((unit == 's' || unit == 'm') && (request.type == krv::DT_TIMESTAMP || request.type == krv::DT_NANOTIMESTAMP)) {
        // Not through DATETIME, whose 32 bits end in 2038: scaled to the
        // requested unit at once.
        const long long perUnit =
            (unit == 'm' ? 60LL : 1LL) * (request.type == krv::DT_TIMESTAMP ? 1000LL : krv::NANOS_PER_SECOND);
        // One minute gives 60000 for TIMESTAMP. A product that happens to equal the null marker is
        // refused too, since the scalar would otherwise read back as a null.
        if (__builtin_mul_overflow(n, perUnit, &count) || count == krv::NULL_LONG)
            throwOutOfRange(toStdString(dtype), request.type);
        return krv::makeIntegralScalar(static_cast<krv::DATA_TYPE>(request.type), count);
    }
    if (unit == 'u' && microsThroughMillis(request.type)) {
        // Not through NANOTIMESTAMP, which ends in 2262: as milliseconds.
        count = n;
        // One count is converted in place, as an array of length one: 1500000 microseconds become
        // 1500.
        floorCounts(&count, 1, 1000);
        // The count is in milliseconds from here on, so the type has to change with it; left at
        // NANOTIMESTAMP, the same number would be read as nanoseconds.
        builtType = krv::DT_TIMESTAMP;
    } else if (!datetime64Count(n, unit, count)) {
        // The error names the type the unit gives, not the requested one, because the value fails
        // before any cast is tried.
        throwOutOfRange(toStdString(dtype), builtType);
    }
    krv::ConstantSP value = krv::makeIntegralScalar(static_cast<krv::DATA_TYPE>(builtType), count);
    if (!request.hasType() || request.type == builtType) return value;
    // The lambda supplies the source name for an error message; it ignores the index, as there is
    // a single value.
    return castCountsInRange(value, request, [&](krv::INDEX) { return toStdString(dtype); });
}

// numpy int8 and int16 values for targets other than their own: the INT and
// LONG families, DECIMAL128, FLOAT, DOUBLE; empty when none serves.
krv::ConstantSP smallIntegerLadder(TypeRequest request, int v) {
    // Each helper answers with an empty pointer for a type outside its family, and the next is
    // tried only while nothing has been built. A DOUBLE request thus falls through to the last
    // line, and a type that none of them takes returns empty for the caller to handle.
    krv::ConstantSP scalar = createIntFamilyScalar(request, v, false);
    if (!scalar) scalar = createLongFamilyScalar(request, v, false);
    if (!scalar && request.type == krv::DT_DECIMAL128) scalar = createDecimal128(request.scale, v, false);
    // Every 16-bit integer is exact in a float, so this step does not round.
    if (!scalar) scalar = createFromFloat(request, false, static_cast<float>(v));
    if (!scalar) scalar = createFromDouble(request, false, static_cast<double>(v));
    return scalar;
}

// An array of dimension one or more, a Series or another container of values
// is no scalar whatever its dtype: the rules below read one value of the
// object, which numpy and pybind11 refuse with errors of their own.
void refuseManyValues(py::handle object) {
    // Returns quietly when the object may be one value and throws otherwise. It must run before a
    // rule is picked by dtype, because an int64 array has the same dtype as an int64 scalar.
    PyObject* o = object.ptr();
    const std::string type = toStdString(py::type::handle_of(object));
    if (py::detail::npy_api::get().PyArray_Check_(o)) {
        // A zero-dimensional array such as np.array(5) holds exactly one value and is let through.
        if (py::detail::array_proxy(o)->nd == 0) return;
        throwDataError("Cannot convert " + type + " of shape " + toStdString(object.attr("shape")) +
                       " to Scalar as it is not a single value.");
    }
    // Looks for the length slots of the type instead of calling len(), so an object without a
    // length passes with no Python error raised.
    const PySequenceMethods* sequence = Py_TYPE(o)->tp_as_sequence;
    const PyMappingMethods* mapping = Py_TYPE(o)->tp_as_mapping;
    if (!(sequence && sequence->sq_length) && !(mapping && mapping->mp_length)) return;
    // numpy's own scalars of a record dtype have a length: they stay with
    // the dtype rules.
    if (isInstance(object, pybind_kalvero::getPyObjects().numpy.numpyModule.attr("generic"))) return;
    // The length serves only the message: a Series of one element is refused like a longer one.
    const Py_ssize_t length = PyObject_Length(o);
    if (length < 0) throw py::error_already_set();
    throwDataError("Cannot convert " + type + " of length " + std::to_string(length) +
                   " to Scalar as it is not a single value.");
}

// The last resort of Converter::toScalar(), for objects that matched no Python type. It needs a
// dtype attribute, lets refuseManyValues() reject containers, and then picks the rule by dtype.
// Without a request each kind keeps its own width, for example int16 as SHORT.
krv::ConstantSP numpyToScalar(py::handle object, TypeRequest request) {
    const auto& cache = pybind_kalvero::getPyObjects();
    py::object dtype = getDtypeAttribute(object);
    if (!dtype) {
        throwDataError("Cannot convert " + toStdString(py::type::handle_of(object)) +
                       " to Scalar as it is an unsupported python type.");
    }
    refuseManyValues(object);
    const auto& np = cache.numpy;
    if (isInstance(object, np.numpyDatetime64Type)) return datetime64ToScalar(object, dtype, request);
    const NumpyKind kind = numpyKind(dtype);
    if (kind == NumpyKind::Bool) {
        // The truth test runs Python code and returns -1 on failure, which must not be taken for
        // true.
        const int truth = PyObject_IsTrue(object.ptr());
        if (truth < 0) throw py::error_already_set();
        return createScalarWithBool(request.withDefault(krv::DT_BOOL), truth == 1);
    }
    if (kind == NumpyKind::Int8) {
        const TypeRequest target = request.withDefault(krv::DT_CHAR);
        // The dtype already limits the value to 8 bits, so the narrowing loses nothing.
        const auto v = static_cast<char>(readLong(object));
        // These three are built directly; the remaining targets go to the shared ladder, whose
        // empty result becomes the conversion error.
        switch (target.type) {
            case krv::DT_BOOL: return new krv::Bool(v);
            case krv::DT_CHAR: return new krv::Char(v);
            case krv::DT_SHORT: return new krv::Short(v);
            default: break;
        }
        krv::ConstantSP scalar = smallIntegerLadder(target, v);
        if (!scalar) throwCannotConvert("int8", target.type);
        return scalar;
    }
    if (kind == NumpyKind::Int16) {
        const TypeRequest target = request.withDefault(krv::DT_SHORT);
        const auto v = static_cast<short>(readLong(object));
        if (target.type == krv::DT_SHORT) return new krv::Short(v);
        krv::ConstantSP scalar = smallIntegerLadder(target, v);
        if (scalar) return scalar;
        // Guards the narrowing on the next line: 200 would wrap to -56 as a signed 8-bit char. The
        // ladder comes first so that wider targets are not held to this range.
        if (v < -128 || v > 127) throwOutOfRange("int16", target.type);
        scalar = createBoolOrChar(target.type, static_cast<char>(v));
        if (!scalar) throwCannotConvert("int16", target.type);
        return scalar;
    }
    if (kind == NumpyKind::Int32)
        return createScalarWithInt(request.withDefault(krv::DT_INT), "int32",
                                       static_cast<int32_t>(readLong(object)), false);
    if (kind == NumpyKind::Int64)
        return createScalarWithLong(request.withDefault(krv::DT_LONG), "int64", readLong(object), false);
    if (kind == NumpyKind::Float32) {
        const TypeRequest target = request.withDefault(krv::DT_FLOAT);
        const auto v = static_cast<float>(readDouble(object));
        // The limit lies just above the largest finite float, so apart from NaN only the
        // infinities exceed it; both become the null of the target.
        if (std::isnan(v) || std::fabs(v) > 3.4028235e38) return createNullConstant(target);
        // The double helper is asked only when the float helper does not know the target; if both
        // return empty, the type cannot take a float32.
        krv::ConstantSP scalar = createFromFloat(target, true, v);
        if (!scalar) scalar = createFromDouble(target, true, v);
        if (!scalar) throwCannotConvert("float32", target.type);
        return scalar;
    }
    if (kind == NumpyKind::Float64) {
        const TypeRequest target = request.withDefault(krv::DT_DOUBLE);
        const double v = readDouble(object);
        // NaN and both infinities become nulls, in line with the float32 rule.
        if (!std::isfinite(v)) return createNullConstant(target);
        return createScalarWithDouble(target, "float64", v);
    }
    // Text dtypes differ by length, '<U3' from '<U5', so comparing whole dtypes would miss most of
    // them; their scalar type is the same for every length.
    if (py::object(dtype.attr("type")).is(np.numpyStrType)) {
        const std::string text = toStdString(object);
        return createScalarWithString(request.withDefault(krv::DT_STRING),
                                          toStdString(py::type::handle_of(object)), text.data(), text.size());
    }
    throwUnsupportedDtype(dtype);
}

}  // namespace

// Dtypes with no row in the table, such as the unsigned integers and float16, come out as Other.
// numpyToScalar() then accepts them only if they are text and otherwise reports an unsupported
// dtype.
NumpyKind numpyKind(py::handle dtype) {
    const auto& cache = pybind_kalvero::getPyObjects();
    const auto& np = cache.numpy;
    const std::pair<const py::object*, NumpyKind> kinds[] = {
        {&np.dtypeBool, NumpyKind::Bool},       {&np.dtypeInt8, NumpyKind::Int8},
        {&np.dtypeInt16, NumpyKind::Int16},     {&np.dtypeInt32, NumpyKind::Int32},
        {&np.dtypeInt64, NumpyKind::Int64},     {&np.dtypeFloat32, NumpyKind::Float32},
        {&np.dtypeFloat64, NumpyKind::Float64},
    };
    // Distinct dtypes never compare equal: the shared dtype objects are found
    // by identity first, and equality decides for dtypes made elsewhere.
    for (const auto& k : kinds)
        if (dtype.ptr() == k.first->ptr()) return k.second;
    for (const auto& k : kinds)
        if (sameDtype(dtype, *k.first)) return k.second;
    return NumpyKind::Other;
}

// Never returns: numpyToScalar() ends with this call and datetime64ToScalar() relies on it to stop
// at an unknown unit.
void throwUnsupportedDtype(py::handle dtype) {
    throwDataError("Cannot convert " + toStdString(dtype) + " to Scalar as it is an unsupported numpy dtype.");
}

// The unit letter is dropped and only the engine type kept; HT_NONE tells the caller that the
// dtype is not one of the listed datetime64 units.
HELPER_TYPE datetime64Type(py::handle dtype) {
    HELPER_TYPE type;
    datetime64Unit(dtype, type);
    return type;
}

bool isNaNValue(py::handle object) {
    const auto& cache = pybind_kalvero::getPyObjects();
    if (isInstance(object, cache.numpy.numpyFloat32Type)) {
        const double v = readDouble(object);
        return std::isnan(v) || std::fabs(v) > 3.4028235e38;
    }
    if (PyFloat_Check(object.ptr())) {
        const double v = PyFloat_AS_DOUBLE(object.ptr());
        return std::isnan(v) || std::fabs(v) > DBL_MAX;
    }
    return false;
}

// Answers for infinities alone, so a caller can separate them from the NaNs that isNaNValue()
// reports together with them.
bool isInfiniteFloat(py::handle object) {
    if (PyFloat_Check(object.ptr())) return std::isinf(PyFloat_AS_DOUBLE(object.ptr()));
    return isInstance(object, pybind_kalvero::getPyObjects().numpy.numpyFloat32Type) && std::isinf(readDouble(object));
}

// Covers None, pandas NA and NaT, and what isNaNValue() accepts, so a float infinity is a null
// value here too. The identity test for None comes first because it is the cheapest.
bool isNullValue(py::handle object) {
    if (object.is_none()) return true;
    const auto& cache = pybind_kalvero::getPyObjects();
    if (isInstance(object, cache.pandas.naType) || isInstance(object, cache.pandas.natType)) return true;
    return isNaNValue(object);
}

// Compares type pointers, so subclasses never match: a pandas Timestamp, which derives from
// datetime, returns empty here and is left to the isInstance chain of toScalar(). Empty means only
// that no rule applied; failures inside a rule are thrown. The built-in types are tested before
// the object cache is touched.
krv::ConstantSP scalarOfExactType(py::handle object, TypeRequest request) {
    PyObject* o = object.ptr();
    PyTypeObject* type = Py_TYPE(o);
    if (type == &PyLong_Type) return intToScalar(object, request);
    if (type == &PyFloat_Type)
        return createScalarWithDouble(request.withDefault(krv::DT_DOUBLE), "float", PyFloat_AS_DOUBLE(o));
    if (type == &PyUnicode_Type)
        return strToScalar(object, request);
    if (type == &PyBool_Type) return createScalarWithBool(request.withDefault(krv::DT_BOOL), o == Py_True);
    if (o == Py_None) return createNullConstant(request);
    if (type == &PyBytes_Type)
        return bytesToScalar(o, request);
    const auto& cache = pybind_kalvero::getPyObjects();
    const auto& sl = cache.stdlib;
    const auto* t = reinterpret_cast<PyObject*>(type);
    if (t == sl.datetimeType.ptr()) return datetimeToScalar(object, request);
    if (t == sl.decimalType.ptr()) return decimalToScalar(object, request);
    if (t == sl.dateType.ptr()) return dateToScalar(object, request);
    if (t == sl.timeType.ptr()) return timeToScalar(object, request);
    return krv::ConstantSP();
}

// Works from the narrowest test to the widest: exact types, then an engine value if allowed, then
// subclasses, and numpy dtypes at the end. The order of the isInstance tests below matters, since
// several of these types derive from one another.
krv::ConstantSP Converter::toScalar(py::handle object, TypeRequest request, bool allowEngineValue) {
    // Exact built-in and standard-library types carry no engine value and pick
    // their rule at once.
    if (krv::ConstantSP scalar = scalarOfExactType(object, request)) return scalar;

    PyObject* o = object.ptr();
    if (allowEngineValue) {
        krv::ConstantSP value;
        if (tryGetConstant(object, value)) {
            // The form is checked before the cast, so that an engine value that is not a scalar is
            // refused here.
            checkDataForm(value, krv::DF_SCALAR);
            return castConstant(value, request);
        }
    }
    const auto& cache = pybind_kalvero::getPyObjects();
    const auto& sl = cache.stdlib;
    // Has to precede the int test, because bool derives from int and True would otherwise become
    // the LONG 1.
    if (isInstance(object, sl.boolType))
        return createScalarWithBool(request.withDefault(krv::DT_BOOL), PyObject_IsTrue(o) == 1);
    if (isInstance(object, sl.intType)) return intToScalar(object, request);
    // np.float64 derives from float and is taken here, so the Float64 rule of numpyToScalar() is
    // left to other objects of that dtype, such as zero-dimensional arrays.
    if (isInstance(object, sl.floatType))
        return createScalarWithDouble(request.withDefault(krv::DT_DOUBLE), "float", readDouble(object));
    if (isInstance(object, sl.strType))
        return strToScalar(object, request);
    if (isInstance(object, sl.bytesType))
        return bytesToScalar(o, request);
    if (isInstance(object, sl.decimalType)) return decimalToScalar(object, request);
    // Has to precede the datetime test: NaT is an instance of datetime but has no usable fields.
    // Without a request its null is a NANOTIMESTAMP, while pandas NA below brings no type of its
    // own.
    if (isInstance(object, cache.pandas.natType))
        return createNullConstant(request.withDefault(krv::DT_NANOTIMESTAMP));
    // Has to precede the date test, because datetime derives from date and would lose its time of
    // day there.
    if (isInstance(object, sl.datetimeType)) return datetimeToScalar(object, request);
    if (isInstance(object, sl.dateType)) return dateToScalar(object, request);
    if (isInstance(object, sl.timeType)) return timeToScalar(object, request);
    if (isInstance(object, cache.pandas.naType)) return createNullConstant(request);
    if (isInstance(object, cache.pandas.timestampType)) return pandasTimestampToScalar(object, request);
    return numpyToScalar(object, request);
}

}  // namespace converter
