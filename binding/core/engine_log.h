// The engine's log lines (krv::log_inst, and through it the add-ons' lines)
// as records of Python's logging, on the logger "_tervanecpp": Python's
// levels and handlers decide what is shown, after the engine's and the
// add-ons' own level gates.
//
// The engine logs from any thread, often holding engine locks and without
// the GIL; taking the GIL there could deadlock with a thread that holds the
// GIL and waits for one of those locks. So the engine's sink only queues the
// line, and a drain thread of the module (started at the first line) takes
// the GIL and hands the lines to Python, as they come, holding nothing else.
// An engine call made from Python (function objects, session scripts and
// calls, the simulator) returns only once the lines its thread logged are
// handled, so they come before anything its caller does next. At
// interpreter exit the drain thread stops, the queue is emptied and the
// engine's lines go to stderr again.
#pragma once

namespace pybind_kalvero {

// Hands the engine's lines to Python's logging from now on; at import.
void installEngineLog();

// Returns once the lines the calling thread logged have been handed to
// Python's logging (emitting them itself, or waiting a bounded time for the
// thread that emits them); needs the GIL. Cheap when nothing is waiting. A
// Python error already set stays set.
void flushEngineLog() noexcept;

// Flushes when it goes out of scope: make it where an engine call from
// Python begins, before the GIL is released.
class EngineLogFlush {
public:
    EngineLogFlush() = default;
    ~EngineLogFlush() { flushEngineLog(); }
    EngineLogFlush(const EngineLogFlush&) = delete;
    EngineLogFlush& operator=(const EngineLogFlush&) = delete;
};

}  // namespace pybind_kalvero
