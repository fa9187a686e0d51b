// Python iterators over engine containers that end the way CPython's own
// iterators do.
#pragma once

#include "core/pybind.h"
#include "core/wrapped_object.h"

namespace pybind_kalvero {

// Gives a registered iterator class a tp_iternext slot that calls `Step`, a
// member returning the next element as a new reference, or null at the end
// (no error set) or on a failure (the Python error set). The iteration ends
// by returning null with no error set: ending through a thrown
// pybind11::stop_iteration costs tens of microseconds of unwinding, which in
// a short loop (unpacking a pair, walking a callback's message) is most of
// the loop's time. The instance's object is read straight from it (the slot
// is called with instances of the class only), with no call between the
// loop and the step: a dictionary walk hands out each kept element in a
// step of a few instructions (bench/convert/bench_dictionary_access.py).
// The class's `__next__` method stays for explicit calls.
template <typename T, PyObject* (T::*Step)()>
void endIterationWithoutThrowing(pybind11::handle cls) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    type->tp_iternext = [](PyObject* self) -> PyObject* {
        if (T* it = slotSelf<T>(self)) return (it->*Step)();
        try {
            return (wrappedSelf<T>(self).*Step)();
        } catch (...) {
            pybind11::detail::try_translate_exceptions();
            return nullptr;
        }
    };
    PyType_Modified(type);
}

}  // namespace pybind_kalvero
