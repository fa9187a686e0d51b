// KeyboardInterrupt inside a conversion: Python code a conversion runs (an
// element's __str__, a container's __iter__, pandas' or pyarrow's own code)
// raises it for a Ctrl-C, or on its own. It ends the conversion as itself,
// never as an element's failure nor dropped by a fallback.
#pragma once

#include "core/pybind.h"

namespace converter {

// Drops the pending Python error (a failure a fallback handles), unless it
// is a KeyboardInterrupt, which is raised instead.
inline void clearUnlessInterrupt() {
    if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) throw pybind11::error_already_set();
    PyErr_Clear();
}

// In a handler that turns a failure into an error of its own: lets a
// KeyboardInterrupt go on.
inline void passInterrupt(pybind11::error_already_set& e) {
    if (e.matches(PyExc_KeyboardInterrupt)) throw;
}

}  // namespace converter
