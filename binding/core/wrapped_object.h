// The C++ object behind a Python wrapper, found without pybind11's general
// cast machinery.
#pragma once

#include <typeinfo>

#include "core/exceptions.h"
#include "core/pybind.h"

namespace pybind_kalvero {

// How an object stands to T's registered class.
enum class WrappedState { Held, Empty, Other };

// Whether `object` is an instance of T's registered class (or of a subclass
// with a single pybind11 base) holding a T (`Held`, *out set), one made
// without running its constructor, Class.__new__(Class) (`Empty`), or
// anything else (`Other`: another class, a layout with several pybind11
// bases), which the caller leaves to pybind11's own cast.
//
// The registered class is looked up once. A cast through pybind11 looks it
// up on every call under the internals lock; in a backtest's callbacks,
// where each bar reads a few values (to_python, d[key]) and each order
// converts a tuple of wrappers, that lookup was about 5% of the run
// (bench/backtest/bench_bar_callback_costs.py, perf).
template <class T>
WrappedState wrappedState(PyObject* object, T*& out) {
    static const pybind11::detail::type_info* const info = pybind11::detail::get_type_info(typeid(T));
    if (info == nullptr || !info->simple_type) return WrappedState::Other;
    PyTypeObject* type = Py_TYPE(object);
    // A typed scalar's class derives from Scalar directly: its base is
    // checked before the walk of its MRO (0.3% of the instructions of
    // bench/backtest/bench_bar_backtest.py's per-symbol run, callgrind).
    if (type != info->type && type->tp_base != info->type && !PyType_IsSubtype(type, info->type))
        return WrappedState::Other;
    auto* instance = reinterpret_cast<pybind11::detail::instance*>(object);
    if (!instance->simple_layout) return WrappedState::Other;
    // Single inheritance: the derived object's address is its T's, as
    // pybind11 itself reads it for such classes.
    out = static_cast<T*>(instance->simple_value_holder[0]);
    return out != nullptr ? WrappedState::Held : WrappedState::Empty;
}

// The T inside `object`, or null when it holds none or is no T.
template <class T>
T* wrappedObject(PyObject* object) {
    T* out = nullptr;
    return wrappedState<T>(object, out) == WrappedState::Held ? out : nullptr;
}

// The T inside `self`, for a type slot of T's registered class, which
// Python calls with instances of that class or of its subclasses only: read
// straight from the instance, with no test of its class. Null for an
// instance that holds none or has another layout (several pybind11 bases),
// which the caller leaves to wrappedSelf.
template <class T>
T* slotSelf(PyObject* self) {
    auto* instance = reinterpret_cast<pybind11::detail::instance*>(self);
    return instance->simple_layout ? static_cast<T*>(instance->simple_value_holder[0]) : nullptr;
}

// The T inside `self`: "Invalid Reference of Object." for an instance that
// holds none, as for an empty wrapper; pybind11's cast (and its cast_error)
// for an object the quick way does not cover.
template <class T>
T& wrappedSelf(PyObject* self) {
    T* out = nullptr;
    switch (wrappedState<T>(self, out)) {
        case WrappedState::Held: return *out;
        case WrappedState::Empty: throw BindInterfaceException("Invalid Reference of Object.");
        case WrappedState::Other: break;
    }
    return pybind11::handle(self).cast<T&>();
}

}  // namespace pybind_kalvero
