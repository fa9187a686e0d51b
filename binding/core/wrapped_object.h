// The C++ object behind a Python wrapper, found without pybind11's general
// cast machinery.
#pragma once

#include <typeinfo>

#include "core/pybind.h"

namespace pybind_kalvero {

// The T inside `object` when it is an instance of T's registered class or of
// a subclass with a single pybind11 base; null otherwise (not a T, an object
// whose constructor has not run, a layout with several pybind11 bases): the
// caller then takes pybind11's own cast, which also reports what is wrong.
//
// The registered class is looked up once. A cast through pybind11 looks it
// up on every call under the internals lock; in a backtest's callbacks,
// where each bar reads a few values (to_python, d[key]) and each order
// converts a tuple of wrappers, that lookup was about 5% of the run
// (bench/backtest/bench_bar_callback_costs.py, perf).
template <class T>
T* wrappedObject(PyObject* object) {
    static const pybind11::detail::type_info* const info = pybind11::detail::get_type_info(typeid(T));
    if (info == nullptr || !info->simple_type) return nullptr;
    PyTypeObject* type = Py_TYPE(object);
    if (type != info->type && !PyType_IsSubtype(type, info->type)) return nullptr;
    auto* instance = reinterpret_cast<pybind11::detail::instance*>(object);
    if (!instance->simple_layout) return nullptr;
    // Single inheritance: the derived object's address is its T's, as
    // pybind11 itself reads it for such classes.
    return static_cast<T*>(instance->simple_value_holder[0]);
}

// The T inside `self`, through pybind11's cast when the quick way does not
// apply (which throws pybind11::reference_cast_error for a wrong object).
template <class T>
T& wrappedSelf(PyObject* self) {
    if (T* object = wrappedObject<T>(self)) return *object;
    return pybind11::handle(self).cast<T&>();
}

}  // namespace pybind_kalvero
