// Letting go of the Python objects kept with engine dictionaries from
// wherever a dictionary dies: any thread, with or without the GIL.
#include <atomic>
#include <mutex>
#include <vector>

#include "session/python_function.h"
#include "values/dictionary_elements.h"

namespace pybind_kalvero {

namespace {

// Objects let go by a thread that does not hold the GIL; the main thread drops
// them at its next pending call. Waiting for the GIL there could deadlock
// against a thread that holds it and waits for this one.
std::mutex pendingMutex;
std::vector<PyObject*> pendingObjects;
bool pendingScheduled = false;

int dropPending(void*) {
    std::vector<PyObject*> objects;
    {
        std::lock_guard<std::mutex> lock(pendingMutex);
        objects.swap(pendingObjects);
        pendingScheduled = false;
    }
    for (PyObject* object : objects) Py_DECREF(object);
    // The list's storage serves the next objects let go: a message let go
    // per fill otherwise grew a new list each time (1% of the instructions of
    // bench/backtest/bench_bar_backtest.py's per-symbol run, callgrind).
    objects.clear();
    std::lock_guard<std::mutex> lock(pendingMutex);
    if (pendingObjects.empty()) pendingObjects.swap(objects);
    return 0;
}

// Objects let go on a thread inside an engine call made from Python (an
// EngineCallRelease alive on it): they wait for the thread to hold the GIL
// again, at the end of that call or at its next callback into Python.
thread_local int engineCallDepth = 0;
thread_local std::vector<PyObject*> heldObjects;
// How many objects wait in the threads' lists: a thread with none to drop
// learns it without reading its own list.
std::atomic<size_t> heldTotal{0};

}  // namespace

void letGo(PyObject* const* objects, size_t count) {
    if (count == 0 || interpreterUnavailable()) return;
    if (PyGILState_Check()) {
        for (size_t i = 0; i < count; ++i) Py_XDECREF(objects[i]);
        return;
    }
    if (engineCallDepth > 0) {
        std::vector<PyObject*>& held = heldObjects;
        const size_t before = held.size();
        for (size_t i = 0; i < count; ++i)
            if (objects[i] != nullptr) held.push_back(objects[i]);
        heldTotal.fetch_add(held.size() - before, std::memory_order_relaxed);
        return;
    }
    std::lock_guard<std::mutex> lock(pendingMutex);
    for (size_t i = 0; i < count; ++i)
        if (objects[i] != nullptr) pendingObjects.push_back(objects[i]);
    if (!pendingScheduled) pendingScheduled = Py_AddPendingCall(dropPending, nullptr) == 0;
}

EngineCallRelease::EngineCallRelease() { ++engineCallDepth; }

EngineCallRelease::~EngineCallRelease() {
    --engineCallDepth;
    dropHeldObjects();
}

void dropHeldObjects() {
    if (heldTotal.load(std::memory_order_relaxed) == 0) return;
    std::vector<PyObject*>& held = heldObjects;
    if (held.empty() || interpreterUnavailable()) return;
    // Dropping an object may let go of more: those join the list and are
    // dropped in turn.
    std::vector<PyObject*> objects;
    while (!held.empty()) {
        objects.swap(held);
        heldTotal.fetch_sub(objects.size(), std::memory_order_relaxed);
        for (PyObject* object : objects) Py_DECREF(object);
        objects.clear();
    }
    held.swap(objects);  // the storage serves the next ones
}

}  // namespace pybind_kalvero
