// Engine work from Python that Python's Ctrl-C ends.
#pragma once

#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/pybind.h"
#include "core/sigint_watch.h"
#include "krv/interrupt.h"

namespace pybind_kalvero {

class PythonInterrupt;

namespace detail {
// The outermost PythonInterrupt of the calling thread; null while none lives.
extern thread_local PythonInterrupt* threadPythonInterrupt;
}  // namespace detail

// The user's Ctrl-C for engine work a Python thread starts: a script, a call
// of an engine function, a conversion or a change of a table that waits for
// the table's lock. Made and ended with the GIL held.
//
// On Python's main thread, the only one that gets Python's signals, a SIGINT
// raises the run's interrupt at once (SigintWatch): the work ends at its next
// check, on its workers too, wherever it is (a loop of a script, a long
// built-in, a sleep, a wait). Writes into tables and stream engines apply
// whole or not at all (krv::WholeWrite): a stop never leaves half of one.
// While it lives, the work's waits (for a table's lock, an engine's turn, the
// workers of a statement, a node) also ask Python every 100 ms for a pending
// signal; the signal's handler runs then, and when it raises
// (KeyboardInterrupt) the run's interrupt is raised. Only the thread that
// made it asks: Python runs signal handlers on its main thread only, and a
// worker taking the GIL to ask would find nothing.
//
// How the call ends (stopped() from the handler of the work's error,
// finished() after work that ended well):
// - work that a Ctrl-C stopped raises the error of Python's handler
//   (KeyboardInterrupt); when the run had written before it stopped, its
//   text says "The call was interrupted (Ctrl-C); its earlier writes were
//   applied." A Python callable the run called that raised
//   KeyboardInterrupt (a metric, a function of `each`) stops it the same way
//   (notePythonCallbackInterrupt), with that error itself;
// - work that finished is answered as finished: its result is returned, and
//   the Ctrl-C is held: the next such call raises it as it starts, "Ctrl-C
//   came once the previous call had finished; this call did not start."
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
        outer_ = detail::threadPythonInterrupt;
        detail::threadPythonInterrupt = this;
        main_ = onPythonMainThread();
        if (main_) watch_.emplace(&interrupt_);
    }
    ~PythonInterrupt() {
        watch_.reset();
        if (saved_ == nullptr) {
            krv::detail::threadInterrupt = nullptr;
            detail::threadPythonInterrupt = outer_;
        }
        Py_XDECREF(type_);
        Py_XDECREF(value_);
        Py_XDECREF(trace_);
    }
    PythonInterrupt(const PythonInterrupt&) = delete;
    PythonInterrupt& operator=(const PythonInterrupt&) = delete;

    // Raises, before the work starts (which it then does not): a Ctrl-C
    // held since the last call finished (see finished()), or the Python
    // error of a signal that came before (its handler runs now).
    void checkPending() {
        if (saved_ != nullptr) return;
        if (main_) raiseHeldCtrlC();
        if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
    }

    // Called from the handler of the error the work ended with (GIL held):
    // raises the Python error of a Ctrl-C that stopped it, if any; else the
    // caller lets its own error go on.
    void stopped() {
        if (saved_ != nullptr) return;
        const bool fired = watch_ && watch_->fired();
        watch_.reset();
        if (type_ == nullptr && (fired || interrupt_.raised()) && PyErr_CheckSignals() != 0)
            PyErr_Fetch(&type_, &value_, &trace_);
        if (type_ == nullptr) {
            if (interrupt_.raised() && interrupt_.wrote()) throwWithWritesNoted();
            return;
        }
        if (interrupt_.wrote()) noteWrites();
        raiseHeld();
    }

    // After work that ended well (GIL held): the call is answered as
    // finished. A Ctrl-C that came meanwhile is held, and the next call on
    // Python's main thread raises it before it starts; the error of another
    // signal's handler is raised.
    void finished();

    // A Python callable the run called raised KeyboardInterrupt (GIL held):
    // the run stops, and the call raises that error (see stopped()).
    void noteCallbackInterrupt(PyObject* type, PyObject* value, PyObject* trace) {
        if (type_ == nullptr) {
            Py_XINCREF(type);
            Py_XINCREF(value);
            Py_XINCREF(trace);
            type_ = type;
            value_ = value;
            trace_ = trace;
        }
        interrupt_.raise("The call was interrupted (Ctrl-C).");
    }

private:
    void raiseHeld() {
        PyErr_Restore(type_, value_, trace_);
        type_ = value_ = trace_ = nullptr;
        throw pybind11::error_already_set();
    }
    void dropHeld() {
        Py_XDECREF(type_);
        Py_XDECREF(value_);
        Py_XDECREF(trace_);
        type_ = value_ = trace_ = nullptr;
    }
    // Raises the Ctrl-C a call that finished held, if any.
    static void raiseHeldCtrlC();
    // The held error says that the run's earlier writes stand.
    void noteWrites();
    // The work's own error (a stop seen by no Python handler) with the same words.
    [[noreturn]] void throwWithWritesNoted();

    krv::Interrupt interrupt_;
    krv::Interrupt* saved_;
    std::thread::id owner_;
    PythonInterrupt* outer_ = nullptr;
    bool main_ = false;
    std::optional<SigintWatch> watch_;
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* trace_ = nullptr;
};

// A Python callable the engine called raised `type` (GIL held): a
// KeyboardInterrupt stops the calling thread's run, and the Python call that
// started it raises that error, whatever error the engine made of it.
void notePythonCallbackInterrupt(PyObject* type, PyObject* value, PyObject* trace);

// Runs `operation` under a PythonInterrupt, the GIL held (waits for a
// table's lock let it go meanwhile, see installTableLockHooks). A Ctrl-C
// that stopped the operation wins over the error it ended with; one that
// came once it could no longer stop it leaves its result (see
// PythonInterrupt).
template <class Operation>
auto interruptiblyHoldingGil(Operation&& operation) -> decltype(operation()) {
    PythonInterrupt interrupt;
    interrupt.checkPending();
    if constexpr (std::is_void_v<decltype(operation())>) {
        try {
            operation();
        } catch (...) {
            interrupt.stopped();
            throw;
        }
        interrupt.finished();
    } else {
        auto result = [&]() -> decltype(operation()) {
            try {
                return operation();
            } catch (...) {
                interrupt.stopped();
                throw;
            }
        }();
        interrupt.finished();
        return result;
    }
}

// Runs a conversion between Python and engine values (GIL held), which
// checks for a stop between its blocks (an element reader's, a column's),
// so that a Ctrl-C ends a long one as it does a script: KeyboardInterrupt,
// nothing of the conversion kept. Inside a run (a Python function a script
// calls converts its result) the conversion is one of the run's steps and
// obeys the run's interrupt.
template <class Conversion>
auto interruptibleConversion(Conversion&& conversion) -> decltype(conversion()) {
    if (krv::currentInterrupt() != nullptr) return conversion();
    return interruptiblyHoldingGil(std::forward<Conversion>(conversion));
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
