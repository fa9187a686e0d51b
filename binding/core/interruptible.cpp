// The out-of-line parts of PythonInterrupt (see interruptible.h).
#include "core/interruptible.h"

#include <string>

#include "krv/writes_applied.h"

namespace pybind_kalvero {

namespace detail {
thread_local PythonInterrupt* threadPythonInterrupt = nullptr;
}  // namespace detail

namespace {

// The words a note adds to an error with a text of its own.
const char* const WRITES_APPLIED_NOTE = "its earlier writes were applied.";

const char* const HELD_CTRL_C = "Ctrl-C came once the previous call had finished; this call did not start.";

// The KeyboardInterrupt of a Ctrl-C that came as a call finished (GIL held).
PyObject* heldCtrlC = nullptr;

}  // namespace

void PythonInterrupt::finished() {
    if (saved_ != nullptr) return;
    const bool fired = watch_ && watch_->fired();
    watch_.reset();
    if (type_ == nullptr && fired && PyErr_CheckSignals() != 0) PyErr_Fetch(&type_, &value_, &trace_);
    if (type_ == nullptr) return;
    if (!PyErr_GivenExceptionMatches(type_, PyExc_KeyboardInterrupt)) raiseHeld();
    if (heldCtrlC == nullptr) {
        heldCtrlC = type_;
        type_ = nullptr;
    }
    dropHeld();
}

void PythonInterrupt::raiseHeldCtrlC() {
    if (heldCtrlC == nullptr) return;
    PyObject* type = heldCtrlC;
    heldCtrlC = nullptr;
    PyErr_SetString(type, HELD_CTRL_C);
    Py_DECREF(type);
    throw pybind11::error_already_set();
}

void PythonInterrupt::noteWrites() {
    PyErr_NormalizeException(&type_, &value_, &trace_);
    if (value_ == nullptr) return;
    if (trace_ != nullptr) PyException_SetTraceback(value_, trace_);
    PyObject* args = PyObject_GetAttrString(value_, "args");
    const bool bare = args != nullptr && PyTuple_Check(args) && PyTuple_GET_SIZE(args) == 0;
    Py_XDECREF(args);
    if (PyErr_Occurred()) PyErr_Clear();
    // A bare KeyboardInterrupt takes the text; an error with a text of its
    // own (from the user's handler) keeps it and takes the words as a note.
    const std::string text = krv::writesAppliedText(interrupt_.reason());
    PyObject* said = PyUnicode_FromString(bare ? text.c_str() : WRITES_APPLIED_NOTE);
    if (said == nullptr) {
        PyErr_Clear();
        return;
    }
    if (bare) {
        PyObject* newArgs = PyTuple_Pack(1, said);
        if (newArgs == nullptr || PyObject_SetAttrString(value_, "args", newArgs) != 0) PyErr_Clear();
        Py_XDECREF(newArgs);
    } else {
        PyObject* done = PyObject_CallMethod(value_, "add_note", "O", said);
        if (done == nullptr) PyErr_Clear();
        Py_XDECREF(done);
    }
    Py_DECREF(said);
}

void PythonInterrupt::throwWithWritesNoted() {
    try {
        throw;
    } catch (const krv::InterruptedException& e) {
        throw krv::InterruptedException(krv::writesAppliedText(e.what()));
    } catch (const krv::RuntimeException& e) {
        throw krv::RuntimeException(krv::writesAppliedText(e.what()));
    }
}

void notePythonCallbackInterrupt(PyObject* type, PyObject* value, PyObject* trace) {
    if (type == nullptr || !PyErr_GivenExceptionMatches(type, PyExc_KeyboardInterrupt)) return;
    PythonInterrupt* interrupt = detail::threadPythonInterrupt;
    if (interrupt != nullptr) interrupt->noteCallbackInterrupt(type, value, trace);
}

}  // namespace pybind_kalvero
