// Runs of the engine that Python's Ctrl-C ends.
#pragma once

#include <exception>
#include <utility>

#include "core/pybind.h"
#include "krv/constant.h"
#include "krv/interrupt.h"

namespace pybind_kalvero {

// Runs `operation` (a script, a call, a round trip to a node) without the
// GIL, so other Python threads go on meanwhile. While it waits (for a
// table's lock, an engine's turn, a node) it asks Python every 100 ms for a
// pending signal (a Ctrl-C); the signal's handler runs then, and when it
// raises (KeyboardInterrupt) the wait ends with nothing applied (a call on a
// node is cancelled, its connection closes) and the Python error
// propagates. Only the main thread sees signals; elsewhere the asking finds none.
template <class Operation>
krv::ConstantSP interruptibly(Operation&& operation) {
    krv::Interrupt interrupt;
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* trace = nullptr;
    interrupt.poll = [&] {
        pybind11::gil_scoped_acquire gil;
        if (PyErr_CheckSignals() == 0) return false;
        PyErr_Fetch(&type, &value, &trace);
        return true;
    };
    krv::ConstantSP result;
    std::exception_ptr error;
    {
        krv::InterruptScope scope(&interrupt);
        pybind11::gil_scoped_release release;
        try {
            result = operation();
        } catch (...) {
            error = std::current_exception();
        }
    }
    if (type) {
        PyErr_Restore(type, value, trace);
        throw pybind11::error_already_set();
    }
    if (error) std::rethrow_exception(error);
    return result;
}

}  // namespace pybind_kalvero
