// Sessions and the four session algorithms.

#include "session/session.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/engine_log.h"
#include "core/exceptions.h"
#include "core/interruptible.h"
#include "core/runtime_runs.h"
#include "core/pybind.h"
#include "krv/kalvero_lib.h"
#include "krv/operator_imp.h"
#include "krv/table.h"
#include "krv/output.h"
#include "krv/session.h"
#include "values/operand.h"
#include "values/wrap.h"

namespace py = pybind11;

namespace pybind_kalvero {

namespace {

krv::Session& sessionOf(const EngineSession& session) {
    krv::Session* target = session.get();
    if (target == nullptr) throw BindInterfaceException("Invalid Reference of Object.");
    return *target;
}

// Puts the session's previous output back however the call ends.
class OutputSwap {
public:
    OutputSwap(krv::Session& session, const krv::OutputSP& replacement)
        : session_(session), kept_(session.getOutput()) {
        session_.setOutput(replacement);
    }
    ~OutputSwap() { session_.setOutput(kept_); }
    OutputSwap(const OutputSwap&) = delete;
    OutputSwap& operator=(const OutputSwap&) = delete;

private:
    krv::Session& session_;
    krv::OutputSP kept_;
};

// The common case read straight from the dict: every key a str. False
// (with nothing converted) for anything else, which the general path reads.
bool strKeyedVars(const py::object& vars, std::unordered_map<std::string, krv::ConstantSP>& values) {
    if (!PyDict_CheckExact(vars.ptr())) return false;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    std::vector<std::pair<std::string, PyObject*>> named;
    named.reserve(static_cast<size_t>(PyDict_GET_SIZE(vars.ptr())));
    while (PyDict_Next(vars.ptr(), &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) return false;
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(key, &size);
        if (text == nullptr) {
            PyErr_Clear();
            return false;
        }
        named.emplace_back(std::string(text, static_cast<size_t>(size)), value);
    }
    // Converted in key order, as the general path does (the first failure is the same).
    if (named.size() > 1)
        std::sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    values.reserve(named.size());
    for (auto& entry : named) values.emplace(std::move(entry.first), toEngineValue(py::handle(entry.second)));
    return true;
}

}  // namespace

py::object execInSession(const EngineSession& session, const std::string& script, py::object vars) {
    EngineLogFlush logged;
    sessionOf(session);
    krv::ConstantSP result;
    // A Ctrl-C ends the run's waits, with nothing applied (see interruptibly).
    if (vars.is_none()) {
        result = interruptiblyInRuntime([&] { return krv::KalveroLib::execute(session, script); });
    } else {
        // Text keys (str, bytes or bytearray); the first of equal keys wins.
        std::unordered_map<std::string, krv::ConstantSP> values;
        if (!strKeyedVars(vars, values)) {
            values.clear();
            auto named = vars.cast<std::map<std::string, py::object>>();
            values.reserve(named.size());
            for (const auto& entry : named) values.emplace(entry.first, toEngineValue(entry.second));
        }
        result = interruptiblyInRuntime([&] { return krv::KalveroLib::execute(session, script, values); });
    }
    return wrapConstant(result);
}

py::object callInSession(const EngineSession& session, const std::string& name, py::tuple args) {
    EngineLogFlush logged;
    krv::Session& target = sessionOf(session);
    std::vector<krv::ConstantSP> values;
    values.reserve(args.size());
    for (py::handle arg : args) values.push_back(toEngineValue(arg));
    // A failed call fails inside the interruptible part, so that a Ctrl-C
    // that stopped it is raised in its place.
    krv::ConstantSP result = interruptiblyInRuntime([&] {
        // Taken with the GIL released: a thread holding this lock may need the
        // GIL for a Python function the call reaches. Its wait ends at a Ctrl-C.
        krv::LockGuard<krv::GraphMutex> turn(&target.callMutex());
        krv::SmartPointer<krv::DummyOutput> sink(new krv::DummyOutput());
        OutputSwap swap(target, krv::OutputSP(sink));
        if (!target.run(name, values)) throw BindDatabaseException(target.getLastErrorMessage());
        return sink->takeLastValue();
    });
    return wrapConstant(result);
}

// Setting and dropping variables run as runs of the runtime, as scripts do:
// refused while it is stopped, before anything is converted or set, so that
// nothing set then outlives the stop. A Ctrl-C ends a long conversion of the
// values, with nothing set.
bool uploadVariables(const EngineSession& session, py::dict variables) {
    return interruptiblyInRuntimeHoldingGil([&] {
        krv::Session& target = sessionOf(session);
        std::vector<std::string> names;
        std::vector<krv::ConstantSP> values;
        for (auto item : variables) {
            if (!py::isinstance<py::str>(item.first) && !py::isinstance<py::bytes>(item.first))
                throw BindProgrammingException("non-string key in upload dictionary is not allowed.");
            names.push_back(item.first.cast<std::string>());
            values.push_back(toEngineValue(item.second));
        }
        return target.upload(names, values);
    });
}

void undefInSession(const EngineSession& session, const std::string& name) {
    asRuntimeRun([&] {
        krv::Session& target = sessionOf(session);
        if (!target.contains(name)) {
            // A shared table's name is not the session's to drop: never done in silence.
            if (krv::OperatorImp::getSharedTable(name))
                throw BindProgrammingException("undef: '" + name + "' is a shared table; undefine it with undef(`" +
                                               name + ", SHARED).");
            return;
        }
        krv::ConstantSP value = target.getVariable(name);
        target.undefine(name, value->getObjectType(), 0);
    });
}

// ---- Session --------------------------------------------------------------------------

TervaneSession::TervaneSession() : engineSession_(krv::KalveroLib::createSession()), borrowed_(false) {}

TervaneSession::TervaneSession(EngineSession session, bool borrowed)
    : engineSession_(std::move(session)), borrowed_(borrowed) {}

TervaneSession::~TervaneSession() {
    if (borrowed_) engineSession_.clear();
}

py::object TervaneSession::exec(const std::string& script, py::object vars) {
    return execInSession(engineSession_, script, std::move(vars));
}

py::object TervaneSession::call(const std::string& name, py::tuple args) {
    return callInSession(engineSession_, name, std::move(args));
}

bool TervaneSession::vars(py::dict variables) { return uploadVariables(engineSession_, std::move(variables)); }

void TervaneSession::undef(const std::string& name) { undefInSession(engineSession_, name); }

py::object PyTervaneSession::exec(const std::string& script, py::object vars) {
    PYBIND11_OVERRIDE_PURE_NAME(py::object, TervaneSession, "exec", exec, script, vars);
}

py::object PyTervaneSession::call(const std::string& name, py::tuple args) {
    PYBIND11_OVERRIDE_PURE_NAME(py::object, TervaneSession, "call", call, name, args);
}

bool PyTervaneSession::vars(py::dict variables) {
    PYBIND11_OVERRIDE_PURE_NAME(bool, TervaneSession, "vars", vars, variables);
}

void PyTervaneSession::undef(const std::string& name) {
    PYBIND11_OVERRIDE_PURE_NAME(void, TervaneSession, "undef", undef, name);
}

}  // namespace pybind_kalvero
