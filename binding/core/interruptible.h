// Engine work from Python that Python's Ctrl-C ends.
#pragma once

#include <exception>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/pybind.h"
#include "krv/interrupt.h"

namespace pybind_kalvero {

// The user's Ctrl-C for engine work a Python thread starts: a script, a call
// of an engine function, a conversion or a change of a table that waits for
// the table's lock. Made and ended with the GIL held. While it lives, the
// work's waits (for a table's lock, an engine's turn, the workers of a
// statement, a node) ask Python every 100 ms for a pending signal; the
// signal's handler runs then, and when it raises (KeyboardInterrupt) the
// run's interrupt is raised: every wait of the run ends, on its workers too,
// with nothing applied, and finish() raises the Python error. Only the
// thread that made it asks: Python runs signal handlers on its main thread
// only, and a worker taking the GIL to ask would find nothing.
//
// Work started inside a run that has an interrupt already (a Python
// function a script calls) keeps the run's: the run's own scope raises.
class PythonInterrupt {
public:
    PythonInterrupt() : saved_(krv::currentInterrupt()), owner_(std::this_thread::get_id()) {
        if (saved_ != nullptr) return;
        interrupt_.poll = [this] {
            if (std::this_thread::get_id() != owner_) return false;
            pybind11::gil_scoped_acquire gil;
            if (PyErr_CheckSignals() == 0) return false;
            // The first error stays; a later one (a second Ctrl-C) goes.
            if (type_ == nullptr) {
                PyErr_Fetch(&type_, &value_, &trace_);
            } else {
                PyErr_Clear();
            }
            return true;
        };
        krv::detail::threadInterrupt = &interrupt_;
    }
    ~PythonInterrupt() {
        if (saved_ == nullptr) krv::detail::threadInterrupt = nullptr;
        Py_XDECREF(type_);
        Py_XDECREF(value_);
        Py_XDECREF(trace_);
    }
    PythonInterrupt(const PythonInterrupt&) = delete;
    PythonInterrupt& operator=(const PythonInterrupt&) = delete;

    // Raises the Python error the signal's handler raised meanwhile, if any.
    void finish() {
        if (type_ == nullptr) return;
        PyErr_Restore(type_, value_, trace_);
        type_ = value_ = trace_ = nullptr;
        throw pybind11::error_already_set();
    }

private:
    krv::Interrupt interrupt_;
    krv::Interrupt* saved_;
    std::thread::id owner_;
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* trace_ = nullptr;
};

// Runs `operation` under a PythonInterrupt, the GIL held (waits for a
// table's lock let it go meanwhile, see installTableLockHooks). A Ctrl-C
// wins over the error the operation ended with, and is raised after an
// operation that ended well too: its handler has run.
template <class Operation>
auto interruptiblyHoldingGil(Operation&& operation) -> decltype(operation()) {
    PythonInterrupt interrupt;
    try {
        if constexpr (std::is_void_v<decltype(operation())>) {
            operation();
            interrupt.finish();
        } else {
            auto result = operation();
            interrupt.finish();
            return result;
        }
    } catch (...) {
        interrupt.finish();
        throw;
    }
}

// Runs `operation` (a script, a call, a round trip to a node) under a
// PythonInterrupt without the GIL, so other Python threads go on meanwhile.
template <class Operation>
auto interruptibly(Operation&& operation) -> decltype(operation()) {
    return interruptiblyHoldingGil([&]() -> decltype(operation()) {
        pybind11::gil_scoped_release release;
        return operation();
    });
}

}  // namespace pybind_kalvero
