// The engine's log lines as records of Python's logging (see engine_log.h).
#include "core/engine_log.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "core/pybind.h"
#include "krv/logger.h"

namespace py = pybind11;

namespace pybind_kalvero {

namespace {

// Lines kept while Python takes none (a thread holding the GIL for long);
// past it the oldest go, and a warning says how many.
constexpr std::size_t MOST_QUEUED = 100000;

struct QueuedLine {
    krv::severity_type severity;
    std::string message;
    double time;  // when it was logged, seconds since the epoch
    unsigned long long seq;
};

struct LogQueue {
    std::mutex mutex;
    std::condition_variable wake;     // a line queued, or the exit
    std::condition_variable emitted;  // a batch emitted, or emitting ended
    std::condition_variable stopped;  // the drain thread has ended
    std::deque<QueuedLine> lines;
    std::size_t dropped = 0;
    unsigned long long lastSeq = 0;  // of the last line queued
    bool exiting = false;            // the interpreter is exiting: stderr from now on
    bool drainRunning = false;
    // The thread emitting (its handlers may release the GIL; a second
    // emitter would reorder lines), and how far emitting has got.
    bool emitting = false;
    std::thread::id emitter;
    std::atomic<unsigned long long> emittedSeq{0};
};

// Made at install, never destroyed: engine threads may log while the
// process ends. A forked child gets a new one (afterForkInChild).
LogQueue* currentQueue = nullptr;

LogQueue& logQueue() { return *currentQueue; }

// The last line this thread queued.
thread_local unsigned long long lastQueuedHere = 0;

// With the GIL: the logger, a reference kept for the process's life.
PyObject* engineLogger = nullptr;

double now() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

int pythonLevel(krv::severity_type severity) {
    switch (severity) {
        case krv::severity_type::debug: return 10;    // logging.DEBUG
        case krv::severity_type::info: return 20;     // logging.INFO
        case krv::severity_type::warning: return 30;  // logging.WARNING
        case krv::severity_type::error: return 40;    // logging.ERROR
    }
    return 40;  // a severity of no name: as an error
}

// One record, stamped with the time the engine logged it. The add-ons'
// lines start with a blank (" [PluginBacktest] ..."), which goes.
void emit(const QueuedLine& line) {
    if (engineLogger == nullptr)
        engineLogger = py::module_::import("logging").attr("getLogger")("_tervanecpp").release().ptr();
    py::handle logger(engineLogger);
    const int level = pythonLevel(line.severity);
    if (!logger.attr("isEnabledFor")(level).cast<bool>()) return;
    const std::size_t start = line.message.find_first_not_of(' ');
    // An engine line may quote bytes that are no UTF-8 (a text being
    // refused, say): they are shown as replacement characters, not lost
    // with the whole line.
    const std::string body = start == std::string::npos ? std::string() : line.message.substr(start);
    PyObject* decoded = PyUnicode_DecodeUTF8(body.data(), static_cast<Py_ssize_t>(body.size()), "replace");
    if (decoded == nullptr) throw py::error_already_set();
    py::str text = py::reinterpret_steal<py::str>(decoded);
    py::object record =
        logger.attr("makeRecord")(logger.attr("name"), level, "_tervanecpp", 0, text, py::tuple(), py::none());
    const double made = record.attr("created").cast<double>();
    const double whole = static_cast<double>(static_cast<long long>(line.time));
    record.attr("created") = line.time;
    record.attr("msecs") = static_cast<double>(static_cast<long long>((line.time - whole) * 1000));
    record.attr("relativeCreated") = record.attr("relativeCreated").cast<double>() - (made - line.time) * 1000;
    logger.attr("handle")(record);
}

// With the GIL: emits until the queue is empty. False, emitting nothing,
// when another thread is emitting (it empties the queue).
bool emitQueued() noexcept {
    LogQueue& queue = logQueue();
    try {
        std::lock_guard<std::mutex> lock(queue.mutex);
        if (queue.emitting) return false;
        queue.emitting = true;
        queue.emitter = std::this_thread::get_id();
    } catch (...) {
        return false;
    }
    // Every line up to `last` is handled.
    auto published = [&queue](unsigned long long last) noexcept {
        try {
            // Under the mutex, so a thread about to wait for it sees it or is woken.
            std::lock_guard<std::mutex> lock(queue.mutex);
            queue.emittedSeq.store(last, std::memory_order_release);
        } catch (...) {
        }
        queue.emitted.notify_all();
    };
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    while (true) {
        std::deque<QueuedLine> batch;
        std::size_t dropped = 0;
        unsigned long long last = 0;
        try {
            std::lock_guard<std::mutex> lock(queue.mutex);
            batch.swap(queue.lines);
            dropped = queue.dropped;
            queue.dropped = 0;
            last = queue.lastSeq;
        } catch (...) {
            break;
        }
        if (batch.empty() && dropped == 0) {
            published(last);
            break;
        }
        try {
            if (dropped > 0)
                batch.push_front({krv::severity_type::warning,
                                  std::to_string(dropped) + " engine log lines were dropped: more than " +
                                      std::to_string(MOST_QUEUED) + " waited for Python's logging.",
                                  batch.empty() ? now() : batch.front().time, 0});
        } catch (...) {
        }
        for (const QueuedLine& line : batch) {
            try {
                emit(line);
            } catch (py::error_already_set& e) {
                e.discard_as_unraisable("engine log line");
            } catch (...) {
                // nothing to emit it with: the line goes
            }
        }
        // A handler that calls the engine queues its lines on this thread;
        // they are in the next batch. The lines of this batch count as
        // handled only with them, so a caller waiting for its own line also
        // sees what the handlers of that line logged.
        if (lastQueuedHere <= last) published(last);
    }
    PyErr_Restore(type, value, traceback);
    try {
        std::lock_guard<std::mutex> lock(queue.mutex);
        queue.emitting = false;
    } catch (...) {
    }
    queue.emitted.notify_all();
    return true;
}

// The drain thread: waits for lines, takes the GIL and emits them. It keeps
// one thread state for its life.
void drainLoop() {
    pthread_setname_np(pthread_self(), "krv-log");
    LogQueue& queue = logQueue();
    PyGILState_STATE gil = PyGILState_Ensure();
    PyThreadState* state = PyEval_SaveThread();
    while (true) {
        {
            std::unique_lock<std::mutex> lock(queue.mutex);
            queue.wake.wait(lock, [&] { return queue.exiting || !queue.lines.empty() || queue.dropped > 0; });
            if (queue.exiting) break;
        }
        PyEval_RestoreThread(state);
        const bool emptied = emitQueued();
        state = PyEval_SaveThread();
        // Another thread is emitting: it takes these lines too.
        if (!emptied) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    PyEval_RestoreThread(state);
    PyGILState_Release(gil);
    {
        std::lock_guard<std::mutex> lock(queue.mutex);
        queue.drainRunning = false;
    }
    queue.stopped.notify_all();
}

// The engine's sink: queues the line, starting the drain thread if needed.
// Takes only the queue's mutex, never the GIL.
void queueLine(krv::severity_type severity, const std::string& message) noexcept {
    try {
        LogQueue& queue = logQueue();
        {
            std::lock_guard<std::mutex> lock(queue.mutex);
            if (!queue.exiting) {
                if (queue.lines.size() >= MOST_QUEUED) {
                    queue.lines.pop_front();
                    ++queue.dropped;
                }
                queue.lines.push_back({severity, message, now(), ++queue.lastSeq});
                lastQueuedHere = queue.lastSeq;
                if (!queue.drainRunning) {
                    try {
                        std::thread(drainLoop).detach();
                        queue.drainRunning = true;
                    } catch (...) {
                        // no thread now: the calls' flushes emit the lines
                    }
                }
                queue.wake.notify_one();
                return;
            }
        }
        krv::Logger::printToStderr(severity, message);
    } catch (...) {
        // No memory or no thread: the line goes where it went before.
        try {
            krv::Logger::printToStderr(severity, message);
        } catch (...) {
        }
    }
}

// At interpreter exit (an atexit hook, with the GIL): stops the drain
// thread, emits what is queued and gives the engine's lines back to stderr.
void stopEngineLog() {
    LogQueue& queue = logQueue();
    {
        std::lock_guard<std::mutex> lock(queue.mutex);
        queue.exiting = true;
    }
    queue.wake.notify_all();
    {
        // The drain thread may be waiting for the GIL. A handler that never
        // returns does not hold the exit up for more than a few seconds.
        py::gil_scoped_release release;
        std::unique_lock<std::mutex> lock(queue.mutex);
        queue.stopped.wait_for(lock, std::chrono::seconds(5), [&] { return !queue.drainRunning; });
    }
    krv::log_inst.setSink(nullptr);
    emitQueued();
}

// A forked child has only the forking thread: no drain thread and nobody
// emitting. Its queue is a new one holding the lines queued so far: the old
// one's mutex is held (by beforeFork) and its condition variables may count
// waiters of the parent, which would make notifying them hang.
void beforeFork() { logQueue().mutex.lock(); }
void afterForkInParent() { logQueue().mutex.unlock(); }
void afterForkInChild() {
    LogQueue& old = logQueue();
    auto* fresh = new LogQueue();
    fresh->lines.swap(old.lines);
    fresh->dropped = old.dropped;
    fresh->lastSeq = old.lastSeq;
    fresh->emittedSeq.store(old.emittedSeq.load());
    currentQueue = fresh;  // the old one is left as it is
}

}  // namespace

void flushEngineLog() noexcept {
    if (currentQueue == nullptr) return;  // not installed (the C++ tests of the binding)
    LogQueue& queue = logQueue();
    const unsigned long long mine = lastQueuedHere;
    if (queue.emittedSeq.load(std::memory_order_acquire) >= mine) return;
    // Bounded: a handler that never returns must not hold every call up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    try {
        while (!emitQueued()) {
            {
                // Called from a handler of the emitting loop: that loop
                // emits these lines next.
                std::lock_guard<std::mutex> lock(queue.mutex);
                if (queue.emitting && queue.emitter == std::this_thread::get_id()) return;
            }
            // Another thread is emitting: wait for it to pass this thread's
            // lines, or to stop before them (then emit them here).
            py::gil_scoped_release release;
            std::unique_lock<std::mutex> lock(queue.mutex);
            const bool woken = queue.emitted.wait_until(lock, deadline, [&] {
                return !queue.emitting || queue.emittedSeq.load(std::memory_order_acquire) >= mine;
            });
            if (!woken || queue.emittedSeq.load(std::memory_order_acquire) >= mine) return;
        }
    } catch (...) {
        // no thread support left: the drain thread has the lines
    }
}

void installEngineLog() {
    if (currentQueue == nullptr) currentQueue = new LogQueue();
    static const int atFork = pthread_atfork(&beforeFork, &afterForkInParent, &afterForkInChild);
    (void)atFork;
    py::module_::import("atexit").attr("register")(py::cpp_function(&stopEngineLog));
    krv::log_inst.setSink(&queueLine);
}

}  // namespace pybind_kalvero
