// Remote sessions and connections.
#include "session/remote.h"

#include <cstdlib>
#include <vector>

#include "core/exceptions.h"
#include "core/interruptible.h"
#include "core/pybind.h"
#include "krv/exceptions.h"
#include "krv/expression.h"
#include "krv/interrupt.h"
#include "krv/kalvero_lib.h"
#include "krv/operator_imp.h"
#include "krv/scalar.h"
#include "krv/session.h"
#include "values/operand.h"
#include "values/wrap.h"

namespace py = pybind11;

namespace pybind_kalvero {

namespace {

krv::ConstantSP textValue(const std::string& value) { return krv::ConstantSP(new krv::String(value)); }

// A null session gives a null heap, so the `->` is never applied to an empty reference.
krv::Heap* heapOf(const EngineSession& session) { return session.get() != nullptr ? session->getHeap() : nullptr; }

// Both ways of running a script end here. `args[0]` is the node's handle, and what follows is
// either a script text or a function definition with its arguments.
krv::ConstantSP runRemotely(krv::Heap* heap, std::vector<krv::ConstantSP>& args) {
    return interruptibly([&] { return krv::OperatorImp::remoteRun(heap, args); });
}

// The timeout of remote connections in seconds from TERVANE_REMOTE_TIMEOUT,
// read at each connect; empty when it is not set. It bounds connecting and
// each later call of the connection (xdb's timeout).
krv::ConstantSP timeoutFromEnvironment() {
    const char* text = std::getenv("TERVANE_REMOTE_TIMEOUT");
    // A variable set to the empty string counts as not set.
    if (!text || !*text) return krv::ConstantSP();
    char* end = nullptr;
    const double seconds = std::strtod(text, &end);
    // The whole text must be one number: "2.5" passes, "30s" stops at the "s", and "abc" leaves
    // `end` at the start. Writing `!(seconds > 0)` instead of `seconds <= 0` also refuses NaN,
    // along with 0 and negatives.
    if (end == text || *end != '\0' || !(seconds > 0)) {
        throw krv::RuntimeException("TERVANE_REMOTE_TIMEOUT must be a positive number of seconds, not '" +
                                    std::string(text) + "'.");
    }
    return krv::ConstantSP(new krv::Double(seconds));
}

}  // namespace

// ---- RemoteSession ------------------------------------------------------------------------

py::object RemoteSession::exec(const std::string& script, py::object vars) {
    // Refused before anything is sent, so variables are never silently dropped from a run.
    if (!vars.is_none()) throw BindProgrammingException("RemoteSession.exec does not support the vars parameter.");
    std::vector<krv::ConstantSP> args{handle_, textValue(script)};
    return wrapConstant(runRemotely(heapOf(engineSession_), args));
}

// The inherited version would run the function in the local session, not on the node, so it is
// overridden to refuse; `vars` and `undef` are for the same reason.
py::object RemoteSession::call(const std::string&, py::tuple) {
    throw BindProgrammingException("Unsupported call method.");
}

bool RemoteSession::vars(py::dict) { throw BindProgrammingException("Unsupported variable method."); }

void RemoteSession::undef(const std::string&) { throw BindProgrammingException("Unsupported undef method."); }

// ---- RemoteConnection -----------------------------------------------------------------------

RemoteConnection::RemoteConnection(krv::ConstantSP handle)
    : remoteSession_(krv::KalveroLib::createSession(), std::move(handle)) {
    // Looked up once and passed along by each `sql` call. The lookup needs the session that
    // `remoteSession_` has just been built with.
    runSql_ = remoteSession_.engineSession()->getFunctionDefByName("runSQL");
}

// runSql goes first, then the handle and the session with the member.
RemoteConnection::~RemoteConnection() { runSql_ = krv::FunctionDefSP(); }

std::shared_ptr<RemoteConnection> RemoteConnection::connect(const std::string& host, int port,
                                                            const std::string& user, const std::string& password) {
    // Lends its heap to the connect call only; the connection returned creates a session of its
    // own.
    EngineSession temporary = krv::KalveroLib::createSession();
    std::vector<krv::ConstantSP> args{textValue(host), krv::ConstantSP(new krv::Int(port)), textValue(user), textValue(password)};
    // Read before connecting, so a malformed setting throws without the node being contacted.
    krv::ConstantSP timeout = timeoutFromEnvironment();
    // With no timeout `xdb` gets four arguments; otherwise the timeout is the fifth.
    if (timeout) args.push_back(timeout);
    krv::ConstantSP handle = interruptibly([&] { return krv::OperatorImp::xdb(temporary->getHeap(), args); });
    return std::make_shared<RemoteConnection>(std::move(handle));
}

py::object RemoteConnection::enter() { throw BindProgrammingException("Unsupported __enter__ method."); }

void RemoteConnection::exit() { throw BindProgrammingException("Unsupported __exit__ method."); }

py::object RemoteConnection::sql(const std::string& script, py::object vars) {
    // The void holds the place after the script, so that `vars`, when given, comes fifth: handle,
    // function, script, void, vars.
    std::vector<krv::ConstantSP> args{remoteSession_.handle(), runSql_, textValue(script), krv::Expression::void_};
    if (!vars.is_none()) args.push_back(toEngineValue(vars));
    return wrapConstant(runRemotely(heapOf(remoteSession_.engineSession()), args));
}

SessionGuard RemoteConnection::getSessionGuard() {
    throw BindProgrammingException("Unsupported getSessionGuard method.");
}

krv::Heap* RemoteConnection::getHeap() { throw BindProgrammingException("Unsupported getHeap method."); }

py::object RemoteConnection::session() {
    // Each call makes a new copy owned by Python, with its own handle member, so it can outlive
    // this connection.
    return py::cast(new RemoteSession(remoteSession_), py::return_value_policy::take_ownership);
}

}  // namespace pybind_kalvero
