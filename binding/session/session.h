// Sessions: the Python face of one engine session, and the four session
// algorithms every script path of the module runs (exec, call by name,
// upload, undefine).
#pragma once

#include <string>

#include "core/pybind.h"
#include "krv/object_ptr.h"

namespace krv {
class Session;
}

namespace pybind_kalvero {

using EngineSession = krv::SmartPointer<krv::Session>;

// Each raises InterfaceError "Invalid Reference of Object." for a null session.
// Runs script text; `vars` None or a dict of text to values defined for the run.
pybind11::object execInSession(const EngineSession& session, const std::string& script, pybind11::object vars);
// Runs the function `name` over the converted arguments; its last written
// value is the result. A failure raises DatabaseError with the session's error text.
pybind11::object callInSession(const EngineSession& session, const std::string& name, pybind11::tuple args);
// Defines every entry of the dict (str or bytes keys) as a variable. Both run
// as runs of the runtime: refused while it is stopped, nothing set or dropped.
bool uploadVariables(const EngineSession& session, pybind11::dict variables);
// Undefines a variable; nothing happens when the session does not hold it.
void undefInSession(const EngineSession& session, const std::string& name);

// Python Session. A borrowed session belongs to someone else: dropping the
// borrowed holder makes every copy of its reference see no session.
class TervaneSession {
public:
    // A new engine session of its own.
    TervaneSession();
    TervaneSession(EngineSession session, bool borrowed);
    TervaneSession(const TervaneSession& other) = default;
    TervaneSession& operator=(const TervaneSession&) = delete;
    virtual ~TervaneSession();

    virtual pybind11::object exec(const std::string& script, pybind11::object vars);
    virtual pybind11::object call(const std::string& name, pybind11::tuple args);
    virtual bool vars(pybind11::dict variables);
    virtual void undef(const std::string& name);

    const EngineSession& engineSession() const { return engineSession_; }
    bool borrowed() const { return borrowed_; }

protected:
    EngineSession engineSession_;
    bool borrowed_;
};

// Backs Python subclasses of Session: each operation calls the subclass's
// method of its name ("vars" for variable) and has no fallback.
class PyTervaneSession : public TervaneSession {
public:
    using TervaneSession::TervaneSession;
    pybind11::object exec(const std::string& script, pybind11::object vars) override;
    pybind11::object call(const std::string& name, pybind11::tuple args) override;
    bool vars(pybind11::dict variables) override;
    void undef(const std::string& name) override;
};

}  // namespace pybind_kalvero
