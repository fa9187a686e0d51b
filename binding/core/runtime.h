// The engine runtime's state and its start and stop.
//
// Lock order: the GIL first, then runtimeMutex.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "core/pybind.h"
#include "krv/mutex.h"
#include "krv/types.h"

namespace pybind_kalvero {

// True from a successful start of the runtime until it is finalized. Written
// under runtimeMutex; read without it.
extern std::atomic<bool> runtimeInitialized;
// Guards starting and stopping the runtime.
extern krv::Mutex runtimeMutex;
// How many times tv_uninit has finalized the runtime. A stop ends every
// subscription, engine and shared name of its run: an object that stands
// for one of them records the count when it is made, so that it can tell
// when its run has ended.
extern std::atomic<unsigned long long> runtimeStops;
// Run in order by tv_uninit, under runtimeMutex, while the runtime runs.
extern std::vector<void (*)()> cleanupCallbacks;
// The first and third argument of the last tv_info call. A topic whose node
// part is empty takes nodeAlias in its place when that is not empty.
extern std::string infoText;
extern std::string nodeAlias;

// InterfaceError "Please initialize Kalvero runtime first" unless the runtime runs.
void checkRuntimeInitialized();

// Starts the runtime with the engine start-up arguments unless it runs (a
// failed start leaves it stopped, so a later call tries again), then binds the
// built-in functions through the calling thread's session.
void tv_init(const std::vector<std::string>& args);
// Refuses conversions from now on (until tv_init), runs the cleanup
// callbacks, releases the run's subscriptions, engines and shared names,
// releases the Python object cache once the conversions under way have ended,
// clears the calling thread's context stack (its root session goes before the
// runtime), finalizes the runtime and drops the built-ins' Python signatures.
void tv_uninit();

// The engine value set_dynamic_config passes for a Python value: an int in the
// INT range an INT, any other int a LONG (pybind11's cast error beyond 64
// bits), anything else converted with no type request.
krv::ConstantSP dynamicConfigValue(pybind11::handle value);

}  // namespace pybind_kalvero
