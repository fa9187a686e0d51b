// The reference the scalar conversion benchmark measures the binding against:
// the least a pybind11 module does to take a Python value into a counted heap
// value behind a registered class, and to build a Python value back from a
// C++ number. Built only for the benchmark.
#include <pybind11/pybind11.h>
// After Python.h, which pybind11 includes.
#include <datetime.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

namespace py = pybind11;

namespace {

// One value of a few kinds, the way an engine holds a scalar.
struct Value {
    enum Kind { NONE, BOOL, LONG, DOUBLE, TEXT, TIMESTAMP, DECIMAL } kind = NONE;
    long long number = 0;  // LONG, BOOL, TIMESTAMP (ms since the epoch), DECIMAL (unscaled)
    double real = 0;
    int scale = 0;
    std::string text;
};

// The minimal registered class: one shared, counted heap value.
struct Wrap {
    std::shared_ptr<Value> value;
};

Wrap make(Value v) { return Wrap{std::make_shared<Value>(std::move(v))}; }

py::object steal(PyObject* object) {
    if (object == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(object);
}

// Days since 1970-01-01 of a civil date, and back.
long long daysFromCivil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

void civilFromDays(long long z, int& y, int& m, int& d) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(static_cast<long long>(yoe) + era * 400 + (m <= 2));
}

long long floorDiv(long long a, long long b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Python value to a wrapped heap value, read through the C API.
Wrap wrap(py::handle object) {
    PyObject* o = object.ptr();
    Value v;
    if (o == Py_None) {
        v.kind = Value::NONE;
    } else if (PyBool_Check(o)) {
        v.kind = Value::BOOL;
        v.number = o == Py_True;
    } else if (PyLong_Check(o)) {
        v.kind = Value::LONG;
        v.number = PyLong_AsLongLong(o);
        if (v.number == -1 && PyErr_Occurred()) throw py::error_already_set();
    } else if (PyFloat_Check(o)) {
        v.kind = Value::DOUBLE;
        v.real = PyFloat_AS_DOUBLE(o);
    } else if (PyUnicode_Check(o)) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(o, &size);
        if (data == nullptr) throw py::error_already_set();
        v.kind = Value::TEXT;
        v.text.assign(data, static_cast<std::size_t>(size));
    } else {
        throw py::type_error("unsupported type");
    }
    return make(std::move(v));
}

// A datetime (or a date) read field by field through the datetime C API.
Wrap wrapDatetime(py::handle object) {
    PyObject* o = object.ptr();
    if (!PyDate_Check(o)) throw py::type_error("not a date");
    long long days = daysFromCivil(PyDateTime_GET_YEAR(o), PyDateTime_GET_MONTH(o), PyDateTime_GET_DAY(o));
    long long ms = days * 86400000LL;
    if (PyDateTime_Check(o)) {
        ms += PyDateTime_DATE_GET_HOUR(o) * 3600000LL + PyDateTime_DATE_GET_MINUTE(o) * 60000LL +
              PyDateTime_DATE_GET_SECOND(o) * 1000LL + PyDateTime_DATE_GET_MICROSECOND(o) / 1000;
    }
    Value v;
    v.kind = Value::TIMESTAMP;
    v.number = ms;
    return make(std::move(v));
}

// A decimal.Decimal through as_tuple(), its digits folded into an integer.
Wrap wrapDecimal(py::handle object) {
    py::tuple t = object.attr("as_tuple")();
    py::tuple digits = t[1];
    long long unscaled = 0;
    for (py::handle digit : digits) unscaled = unscaled * 10 + PyLong_AsLong(digit.ptr());
    if (PyErr_Occurred()) throw py::error_already_set();
    if (py::cast<int>(t[0]) != 0) unscaled = -unscaled;
    Value v;
    v.kind = Value::DECIMAL;
    v.number = unscaled;
    v.scale = -py::cast<int>(t[2]);
    return make(std::move(v));
}

// The wrapped value back as a Python value, built from the C++ number.
py::object toPython(const Wrap& w) {
    const Value& v = *w.value;
    switch (v.kind) {
        case Value::NONE: return py::none();
        case Value::BOOL: return py::bool_(v.number != 0);
        case Value::LONG: return steal(PyLong_FromLongLong(v.number));
        case Value::DOUBLE: return steal(PyFloat_FromDouble(v.real));
        case Value::TEXT: return steal(PyUnicode_FromStringAndSize(v.text.data(), static_cast<Py_ssize_t>(v.text.size())));
        case Value::TIMESTAMP: {
            const long long days = floorDiv(v.number, 86400000LL);
            const long long rest = v.number - days * 86400000LL;
            int y = 0, m = 0, d = 0;
            civilFromDays(days, y, m, d);
            return steal(PyDateTime_FromDateAndTime(y, m, d, static_cast<int>(rest / 3600000), static_cast<int>(rest / 60000 % 60),
                                                    static_cast<int>(rest / 1000 % 60), static_cast<int>(rest % 1000) * 1000));
        }
        case Value::DECIMAL: {
            static py::object decimalType = py::module_::import("decimal").attr("Decimal");
            const unsigned long long magnitude =
                v.number < 0 ? 0ULL - static_cast<unsigned long long>(v.number) : static_cast<unsigned long long>(v.number);
            char digits[32];
            int n = std::snprintf(digits, sizeof digits, "%llu", magnitude);
            std::string text = v.number < 0 ? "-" : "";
            if (v.scale <= 0) {
                text.append(digits, static_cast<std::size_t>(n));
            } else {
                if (n <= v.scale) text += "0." + std::string(static_cast<std::size_t>(v.scale - n), '0') + digits;
                else text += std::string(digits, static_cast<std::size_t>(n - v.scale)) + "." + (digits + n - v.scale);
            }
            return decimalType(py::str(text));
        }
    }
    return py::none();
}

}  // namespace

// Baselines of the session benchmark (peer_session.cpp).
void registerSessionBaselines(py::module_& m);

PYBIND11_MODULE(peer, m) {
    m.doc() = "Minimal pybind11 reference for the scalar conversion benchmark.";
    PyDateTime_IMPORT;
    if (PyDateTimeAPI == nullptr) throw py::error_already_set();

    py::class_<Wrap>(m, "Wrap")
        .def(py::init([](double x) {
            Value v;
            v.kind = Value::DOUBLE;
            v.real = x;
            return make(std::move(v));
        }))
        .def_static("timestamp", [](long long ms) {
            Value v;
            v.kind = Value::TIMESTAMP;
            v.number = ms;
            return make(std::move(v));
        })
        .def_static("decimal", [](long long unscaled, int scale) {
            Value v;
            v.kind = Value::DECIMAL;
            v.number = unscaled;
            v.scale = scale;
            return make(std::move(v));
        })
        .def("to_python", &toPython);

    m.def("wrap", &wrap);
    m.def("wrap_datetime", &wrapDatetime);
    m.def("wrap_decimal", &wrapDecimal);
    m.def("identity", [](py::object x) { return x; });
    registerSessionBaselines(m);
}
