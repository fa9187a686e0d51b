// isinstance() for the conversion paths, without the generic machinery where
// its answer is known from the object's type alone, and the dtype equality
// they share.
#pragma once

#include "core/pybind.h"

namespace converter {

// True for the exact built-in types (and numpy.ndarray) whose instances
// always report their own type as __class__.
inline bool hasPlainClass(PyTypeObject* type) {
    return type == &PyDict_Type || type == &PyList_Type || type == &PyTuple_Type || type == &PyUnicode_Type ||
           type == &PyLong_Type || type == &PyFloat_Type || type == &PyBool_Type || type == Py_TYPE(Py_None) ||
           type == &PyBytes_Type || type == &PySet_Type || type == pybind11::detail::npy_api::get().PyArray_Type_;
}

// True for a class whose metaclass is `type` or pybind11's: neither has a
// __instancecheck__ of its own (an ABC's metaclass has).
inline bool hasPlainInstanceCheck(PyObject* cls) {
    if (PyType_CheckExact(cls)) return true;
    return PyType_Check(cls) &&
           Py_TYPE(cls) == reinterpret_cast<PyTypeObject*>(pybind11::detail::get_internals().default_metaclass);
}

// isinstance(object, cls): 1, 0, or -1 with a Python error set.
inline int isInstanceOfType(PyObject* object, PyObject* cls) {
    PyTypeObject* type = Py_TYPE(object);
    if (reinterpret_cast<PyObject*>(type) == cls) return 1;
    if (hasPlainClass(type) && hasPlainInstanceCheck(cls))
        return PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(cls));
    return PyObject_IsInstance(object, cls);
}

// isinstance(object, cls) as a bool; a Python error raised by the check is
// thrown on. An unset class (a module that is not loaded, a class not yet
// registered) has no instances.
inline bool isInstance(pybind11::handle object, pybind11::handle cls) {
    if (!cls) return false;
    const int r = isInstanceOfType(object.ptr(), cls.ptr());
    if (r < 0) throw pybind11::error_already_set();
    return r == 1;
}

// dtype == cached, for numpy dtypes and Arrow types, which compare with ==;
// the canonical ones are shared objects, so identity answers first. An unset
// cached dtype matches nothing.
inline bool sameDtype(pybind11::handle dtype, pybind11::handle cached) {
    if (dtype.ptr() == cached.ptr()) return true;
    if (!cached) return false;
    const int r = PyObject_RichCompareBool(dtype.ptr(), cached.ptr(), Py_EQ);
    if (r < 0) throw pybind11::error_already_set();
    return r == 1;
}

}  // namespace converter
