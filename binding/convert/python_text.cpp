// Text between the engine and Python.
#include "convert/python_text.h"

#include "core/helpers.h"

namespace py = pybind11;

namespace converter {

py::str decodeUtf8Lenient(const char* bytes, std::size_t length) {
    const auto n = static_cast<Py_ssize_t>(length);
    PyObject* text = PyUnicode_DecodeUTF8(bytes, n, nullptr);
    if (text == nullptr) {
        PyErr_Clear();
        text = PyUnicode_DecodeUTF8(bytes, n, "ignore");
        if (text == nullptr) {  // only when out of memory
            PyErr_Clear();
            text = PyUnicode_FromStringAndSize("", 0);
        }
        pybind_kalvero::logError("Cannot decode data: " + std::string(bytes, length) +
                                 ", Please encode the string using the UTF-8 format.");
    }
    return py::reinterpret_steal<py::str>(text);
}

std::string toStdString(py::handle object) {
    py::object text;
    if (PyUnicode_Check(object.ptr())) {
        text = py::reinterpret_borrow<py::object>(object);
    } else {
        PyObject* s = PyObject_Str(object.ptr());
        if (s == nullptr) throw py::error_already_set();
        text = py::reinterpret_steal<py::object>(s);
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr) throw py::error_already_set();
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace converter
