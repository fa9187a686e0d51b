// Starting and stopping the engine runtime, and the module's runtime,
// script, server-information and plugin-information functions.
#include "core/runtime.h"

#include <climits>

#include "convert/converter.h"
#include "core/arg_types.h"
#include "core/builtins.h"
#include "core/context.h"
#include "core/engine_log.h"
#include "core/exceptions.h"
#include "core/pybind.h"
#include "core/registration.h"
#include "krv/interrupt.h"
#include "krv/runs_closed.h"
#include "krv/kalvero_lib.h"
#include "krv/operator_imp.h"
#include "krv/scalar.h"
#include "krv/stream/subscription.h"
#include "krv/util.h"
#include "pycache/pyobjs.h"
#include "session/session.h"
#include "values/fast_convert.h"
#include "values/function_objects.h"

namespace py = pybind11;

namespace pybind_kalvero {

namespace {
const char* const NOT_STARTED = "Please initialize Kalvero runtime first";
}  // namespace

void checkRuntimeInitialized() {
    if (!runtimeInitialized.load(std::memory_order_acquire)) throw BindInterfaceException(NOT_STARTED);
}

void tv_init(const std::vector<std::string>& args) {
    py::gil_scoped_acquire gil;
    EngineLogFlush logged;
    {
        krv::LockGuard<krv::Mutex> lock(&runtimeMutex);
        if (!runtimeInitialized.load(std::memory_order_relaxed)) {
            // argv: one writable copy per text, then a null entry.
            std::vector<std::string> texts(args);
            std::vector<char*> argv;
            argv.reserve(texts.size() + 1);
            for (std::string& text : texts) argv.push_back(&text[0]);
            argv.push_back(nullptr);
            krv::KalveroLib::initializeRuntime(static_cast<int>(texts.size()), argv.data());
            // Only a runtime that did start counts: a failed start is tried again.
            runtimeInitialized.store(true, std::memory_order_release);
            // Scripts and calls run from now on (see asRuntimeRun).
            krv::openRuns();
        }
    }
    bindBuiltinFunctions();
}

void tv_uninit() {
    py::gil_scoped_acquire gil;
    EngineLogFlush logged;
    // A conversion that starts while the runtime stops is refused; those
    // under way are waited for before the Python object cache goes (below).
    // Once stopped, conversions run again (they need no runtime), on a cache
    // built anew.
    PyObjectUsesClosed noConversions(NOT_STARTED);
    {
        krv::LockGuard<krv::Mutex> lock(&runtimeMutex);
        if (runtimeInitialized.load(std::memory_order_relaxed))
            for (void (*callback)() : cleanupCallbacks) callback();
    }
    // What still runs (a handler, a Session.exec on another thread) stops at
    // its next check and is waited for, and what starts until the runtime is
    // finalized is stopped as it starts: nothing of this run reaches the
    // next. What the run's sessions made (subscriptions, stream engines,
    // simulators, shared names) is released with the GIL released: a
    // subscription worker may hold an engine's lock while it waits for the
    // GIL (a handler or metric in Python). The runtime's finalization releases
    // again what another thread made meanwhile.
    krv::RunStop stop("The runtime was stopped.");
    // No run starts from here on (one is refused as the built-ins are) until
    // the next tv_init: the stop ends those under way, and nothing a later
    // one would make (a shared name, an engine) can outlive the runtime.
    krv::closeRuns(NOT_STARTED);
    if (runtimeInitialized.load(std::memory_order_acquire)) {
        py::gil_scoped_release released;
        stop.wait();
        krv::KalveroLib::releaseSessionObjects();
    }
    // After the runs' stop: a conversion inside a run (a handler's) may wait
    // for what the stop ends. It waits for the conversions with the GIL
    // released and never frees what one still holds.
    releasePyObjectCache();
    // The root's session goes before the runtime; the next use on this
    // thread builds a new root.
    clearThreadContextStack();
    {
        krv::LockGuard<krv::Mutex> lock(&runtimeMutex);
        if (runtimeInitialized.load(std::memory_order_relaxed)) {
            krv::KalveroLib::finalizeRuntime();
            runtimeInitialized.store(false, std::memory_order_release);
            runtimeStops.fetch_add(1, std::memory_order_release);
        }
    }
    for (auto& entry : builtinFunctions) entry.second->clearSignature();
}

krv::ConstantSP dynamicConfigValue(py::handle value) {
    if (py::isinstance<py::int_>(value)) {
        const long long v = value.cast<long long>();  // pybind11's cast error beyond 64 bits
        if (v >= INT_MIN && v <= INT_MAX) return krv::ConstantSP(new krv::Int(static_cast<int>(v)));
        return krv::ConstantSP(new krv::Long(v));
    }
    return converter::Converter::toConstant(value);
}

namespace {

std::string serverInfo() {
    std::vector<krv::ConstantSP> args(2);
    return krv::OperatorImp::version(getCurrentHeap(), args)->getString();
}

std::string runtimeDirectory(const std::string& directory) {
    checkRuntimeInitialized();
    return directory;
}

}  // namespace

void registerRuntimeFunctions(py::module_& m) {
    m.def("pyobjs_init", &pyobjs_init);
    m.def("tv_init", [](const TextListArg& args) { tv_init(args.values); });
    m.def("tv_uninit", &tv_uninit);
    m.def("tv_check", []() { return runtimeInitialized.load(std::memory_order_acquire); });
    m.def("tv_info", [](const std::string& first, IntArg<long long>, const std::string& third) {
        infoText = first;
        nodeAlias = third;
        krv::SubscriptionManager::setNodeAlias(third);
    });
    // At interpreter exit the subscriptions end and their workers are joined
    // with the GIL released, so a handler waiting for the GIL can finish.
    // Then a runtime still running is finalized as tv_uninit does: here every
    // thread's thread-local state (the table locks' holds among it) is still
    // alive, which it no longer is when the C runtime's exit handlers run.
    py::module_::import("atexit").attr("register")(py::cpp_function([]() {
        {
            py::gil_scoped_release release;
            krv::SubscriptionManager::instance().stopAll();
        }
        if (!runtimeInitialized.load(std::memory_order_acquire)) return;
        try {
            tv_uninit();
        } catch (const std::exception&) {
            // Nobody is left to report to at exit.
        }
    }));
    m.def("set_dynamic_config", [](const std::string& name, py::object value) {
        std::vector<krv::ConstantSP> args{krv::ConstantSP(new krv::String(name)), dynamicConfigValue(value)};
        krv::OperatorImp::setDynamicConfig(getCurrentHeap(), args);
    });
    m.def("get_home_dir", []() { return runtimeDirectory(krv::Util::HOME_DIR); });
    m.def("get_working_dir", []() { return runtimeDirectory(krv::Util::WORKING_DIR); });
    m.def("get_exec_dir", []() { return runtimeDirectory(krv::Util::EXEC_DIR); });
}

namespace {

// Runs `operation` on the current connection's session, lent for the call.
template <class Operation>
auto onCurrentSession(Operation operation) {
    SessionGuard guard = getCurrentConnection()->getSessionGuard();
    EngineSession session = guard.session();
    return operation(session);
}

}  // namespace

// The script functions run on the calling thread's current connection.
void registerScriptFunctions(py::module_& m) {
    m.def(
        "_global_exec",
        [](const std::string& script, py::object vars) {
            return onCurrentSession([&](const EngineSession& s) { return execInSession(s, script, vars); });
        },
        py::arg("script"), py::arg("vars") = py::none());
    m.def("_global_call", [](const std::string& name, py::args args) {
        return onCurrentSession([&](const EngineSession& s) { return callInSession(s, name, args); });
    });
    m.def("_global_vars", [](py::dict variables) {
        return onCurrentSession([&](const EngineSession& s) { return uploadVariables(s, variables); });
    });
    m.def("_global_undef", [](const std::string& name) {
        onCurrentSession([&](const EngineSession& s) {
            undefInSession(s, name);
            return true;
        });
    });
    m.def("_global_sql", [](const std::string& script, py::object vars) {
        return getCurrentConnection()->sql(script, std::move(vars));
    });
    m.def("fast_convert", &fastConvert);
}

void registerServerInfoFunctions(py::module_& m) {
    m.def("get_server_info", &serverInfo);
    m.def("get_server_version", []() {
        const std::vector<std::string> pieces = krv::Util::split(serverInfo(), ' ');
        return pieces.empty() ? std::string() : pieces.front();
    });
}

void registerPluginInfoFunctions(py::module_& m) {
    m.def("get_plugin_info", []() { return std::string("3.00.4.3 2025.10.23"); });
    m.def("get_plugin_version", []() { return std::string("3.00.4.3"); });
}

}  // namespace pybind_kalvero
