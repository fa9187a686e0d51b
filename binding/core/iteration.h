// Python iterators over engine containers that end the way CPython's own
// iterators do.
#pragma once

#include "core/pybind.h"
#include "core/wrapped_object.h"

namespace pybind_kalvero {

// Gives a registered iterator class a tp_iternext slot that calls `Next`, a
// member returning the next element or an empty object at the end, and ends
// the iteration by returning null with no error set. Ending through a thrown
// pybind11::stop_iteration costs tens of microseconds of unwinding, which in
// a short loop (unpacking a pair, walking a callback's message) is most of
// the loop's time. An error from `Next` reaches Python through the module's
// exception translators. The class's `__next__` method stays for explicit
// calls.
template <typename T, pybind11::object (T::*Next)()>
void endIterationWithoutThrowing(pybind11::handle cls) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    type->tp_iternext = [](PyObject* self) -> PyObject* {
        try {
            return (wrappedSelf<T>(self).*Next)().release().ptr();
        } catch (...) {
            pybind11::detail::try_translate_exceptions();
            return nullptr;
        }
    };
    PyType_Modified(type);
}

}  // namespace pybind_kalvero
