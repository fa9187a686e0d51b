// Engine work from Python that runs as a run of the runtime.
#pragma once

#include <utility>

#include "core/exceptions.h"
#include "core/interruptible.h"
#include "krv/interrupt.h"
#include "krv/runs_closed.h"

namespace pybind_kalvero {

// Runs `operation` as a run of the runtime (krv::RunScope): engine code a
// Python call runs (a script, a call of a function, the making of what
// outlives the call: a shared table, an engine, a subscription). Once
// tv_uninit has stopped the runtime, and until tv_init starts it again, it
// does not run: InterfaceError "Please initialize Kalvero runtime first", as
// the built-ins give. (Before the first tv_init scripts run as they always
// have.) A run under way when tv_uninit begins is stopped and
// waited for; one that starts later is refused as it starts, so nothing it
// would make reaches the next tv_init.
template <class Operation>
auto asRuntimeRun(Operation&& operation) -> decltype(operation()) {
    try {
        krv::RunScope run;
        return operation();
    } catch (const krv::RunsClosedException& e) {
        throw BindInterfaceException(e.what());
    }
}

// interruptibly and interruptiblyHoldingGil for a run of the runtime (asRuntimeRun).
template <class Operation>
auto interruptiblyInRuntime(Operation&& operation) -> decltype(operation()) {
    return interruptibly([&]() -> decltype(operation()) { return asRuntimeRun(operation); });
}

template <class Operation>
auto interruptiblyInRuntimeHoldingGil(Operation&& operation) -> decltype(operation()) {
    return interruptiblyHoldingGil([&]() -> decltype(operation()) { return asRuntimeRun(operation); });
}

}  // namespace pybind_kalvero
