// Python Decimal values to engine decimals.
#include "convert/from_python_decimal.h"

#include <limits>
#include <memory>

#include "convert/decimal_units.h"
#include "convert/engine_builders.h"
#include "convert/scalar_makers.h"
#include "convert/keyboard_interrupts.h"
#include "krv/type_traits.h"

namespace py = pybind11;

namespace converter {

namespace {

// The as_tuple() of a Decimal: sign, digit list and integer exponent.
struct DecimalParts {
    int sign = 0;
    bool special = false;  // NaN, signalling NaN or infinity: no integer exponent
    int64_t exponent = 0;
    int64_t count = 0;
    // One digit per byte, most significant first, and only the first `count` bytes are written;
    // the rest stay uninitialised, so a reader must stop at `count`.
    unsigned char small[64];
    std::unique_ptr<unsigned char[]> large;  // beyond 64 digits
    // The pointer leads into this object or its heap block, so it must not be used after the
    // DecimalParts is gone.
    const unsigned char* digits() const { return large ? large.get() : small; }
};

// decimal.Decimal.as_tuple() of `decimal`.
py::object asTuple(py::handle decimal) {
    static PyObject* name = PyUnicode_InternFromString("as_tuple");
    PyObject* tuple = PyObject_CallMethodNoArgs(decimal.ptr(), name);
    if (tuple == nullptr) throw py::error_already_set();
    if (!PyTuple_Check(tuple) || PyTuple_GET_SIZE(tuple) < 3) {
        Py_DECREF(tuple);
        throw py::type_error("as_tuple() did not return a (sign, digits, exponent) tuple");
    }
    // The call returned a new reference; stealing it leaves its release to the py::object.
    return py::reinterpret_steal<py::object>(tuple);
}

// A small Python int; pybind11's cast error when it does not fit T.
template <class T>
T readInt(PyObject* object) {
    int overflow = 0;
    // A non-int is never handed to the C API here; the -1 only fills `v`, and the type test below
    // sends the object to the cast.
    const long long v = PyLong_Check(object) ? PyLong_AsLongLongAndOverflow(object, &overflow) : -1;
    // -1 is both a real value and the C API's error mark, so it counts as a failure only with an
    // exception pending. For int the limits do real work: 3000000000 fits long long but is
    // refused.
    if (!PyLong_Check(object) || overflow != 0 || v < std::numeric_limits<T>::min() ||
        v > std::numeric_limits<T>::max() || (v == -1 && PyErr_Occurred())) {
        clearUnlessInterrupt();
        return py::handle(object).cast<T>();  // raises the cast error (or converts a non-int)
    }
    return static_cast<T>(v);
}

// Fills `parts` from one as_tuple() call. Decimal('-1.25') gives sign 1, digits 1, 2, 5, count 3
// and exponent -2. The items are borrowed from `tuple`, which must stay alive until the last digit
// is read.
void readParts(py::handle decimal, DecimalParts& parts) {
    py::object tuple = asTuple(decimal);
    PyObject* t = tuple.ptr();
    PyObject* exponent = PyTuple_GET_ITEM(t, 2);
    // NaN and the infinities carry a letter in place of the exponent. Sign and digits are then
    // left at their defaults, so callers must test `special` before using them.
    if (PyUnicode_Check(exponent)) {
        parts.special = true;
        return;
    }
    parts.exponent = readInt<int64_t>(exponent);
    parts.sign = readInt<int>(PyTuple_GET_ITEM(t, 0));
    PyObject* digits = PyTuple_GET_ITEM(t, 1);
    if (!PyTuple_Check(digits)) throw py::type_error("as_tuple() digits are not a tuple");
    const Py_ssize_t n = PyTuple_GET_SIZE(digits);
    parts.count = n;
    unsigned char* out = parts.small;
    // Up to 64 digits need no allocation; the 65th moves all of them to the heap, and digits()
    // then picks that block by itself.
    if (n > static_cast<Py_ssize_t>(sizeof(parts.small))) {
        parts.large.reset(new unsigned char[static_cast<std::size_t>(n)]);
        out = parts.large.get();
    }
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(readInt<int>(PyTuple_GET_ITEM(digits, i)));
}

// `isNull` is only ever set to true here and never cleared, so the caller must start it at false.
template <class T>
T readMantissa(py::handle decimal, bool& isNull, int32_t scale) {
    DecimalParts parts;
    readParts(decimal, parts);
    if (parts.special) {
        isNull = true;
        return krv::nullOf<T>();
    }
    return mantissaFromDigits<T>(parts.sign, parts.digits(), parts.count, parts.exponent, scale);
}

}  // namespace

// Reads the exponent alone and skips the digits: Decimal('1.25') gives 2, Decimal('1E+3') gives
// -3.
int32_t getDecimalScale(py::handle decimal) {
    py::object tuple = asTuple(decimal);
    PyObject* exponent = PyTuple_GET_ITEM(tuple.ptr(), 2);
    if (PyUnicode_Check(exponent)) return UNSET_SCALE;
    return -readInt<int32_t>(exponent);
}

int32_t decimalToInt32(py::handle decimal, bool& isNull, int32_t scale) {
    return readMantissa<int>(decimal, isNull, scale);
}
int64_t decimalToInt64(py::handle decimal, bool& isNull, int32_t scale) {
    return readMantissa<long long>(decimal, isNull, scale);
}
krv::int128 decimalToInt128(py::handle decimal, bool& isNull, int32_t scale) {
    return readMantissa<krv::int128>(decimal, isNull, scale);
}

krv::ConstantSP decimalToScalar(py::handle decimal, TypeRequest request) {
    DecimalParts parts;
    readParts(decimal, parts);
    int32_t scale = request.scale;
    if (scale == UNSET_SCALE) {
        // With neither a scale nor a numeric value there is nothing to derive a scale from, so the
        // null is built here, for non-decimal targets too.
        if (parts.special)
            return createNullConstant(TypeRequest{request.withDefault(krv::DT_DECIMAL128).type, UNSET_SCALE});
        // The Decimal's own scale; a positive exponent is written out at scale 0.
        scale = parts.exponent > 0 ? 0 : static_cast<int32_t>(-parts.exponent);
    }
    const TypeRequest target{request.withDefault(krv::DT_DECIMAL128).type, scale};
    // The argument only carries the type T that each decimal width needs; its value is not used.
    // The scale is checked first, so a bad scale is refused even when the value is a null.
    auto mantissa = [&](auto zero) {
        using T = decltype(zero);
        checkDecimalScale(target.type, scale);
        if (parts.special) return krv::nullOf<T>();
        return mantissaFromDigits<T>(parts.sign, parts.digits(), parts.count, parts.exponent, scale);
    };
    switch (target.type) {
        case krv::DT_DECIMAL128: return createDecimal128(scale, mantissa(krv::int128(0)), true);
        case krv::DT_DECIMAL64: return createScalarWithLong(target, "Decimal", mantissa(0LL), true);
        case krv::DT_DECIMAL32: return createScalarWithInt(target, "Decimal", mantissa(0), true);
        default: {
            // Other types take the Decimal's float value (NaN gives the null).
            PyObject* f = PyNumber_Float(decimal.ptr());
            // `f` is a new reference: it is released by hand below, once its double has been
            // copied out.
            if (f == nullptr) {
                clearUnlessInterrupt();
                (void)decimal.cast<double>();  // raises pybind11's cast error (a signalling NaN)
                throw py::error_already_set();
            }
            const double x = PyFloat_AS_DOUBLE(f);
            Py_DECREF(f);
            return createScalarWithDouble(target, "Decimal", x);
        }
    }
}

}  // namespace converter
