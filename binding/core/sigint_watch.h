// Ctrl-C for engine work that runs on Python's main thread.
//
// Python runs a signal's handler on its main thread only, between two steps
// of Python code; engine work that thread runs (a script, a query, a long
// built-in) takes no such steps. While a SigintWatch lives, a SIGINT that
// reaches the process raises the watched interrupt at once: the work ends at
// its next check. The signal stays pending for Python, whose handler then
// runs as usual (PyErr_CheckSignals, or Python's next step).
//
// The process's SIGINT action is Python's own (a handler function): the
// watch puts in front of it an action that calls it unchanged and then
// tells a watcher thread, which raises the interrupt outside the signal's
// context. Where Python's action is the default or ignores the signal, the
// watch adds nothing: the signal then does what it did.
#pragma once

#include "krv/interrupt.h"

namespace pybind_kalvero {

// True on Python's main thread (GIL held).
bool onPythonMainThread();

class SigintWatch {
public:
    // GIL held, on Python's main thread; one watch at a time.
    explicit SigintWatch(krv::Interrupt* interrupt);
    ~SigintWatch();
    // Whether a SIGINT raised the interrupt.
    bool fired() const;
    SigintWatch(const SigintWatch&) = delete;
    SigintWatch& operator=(const SigintWatch&) = delete;

private:
    bool active_ = false;
};

}  // namespace pybind_kalvero
