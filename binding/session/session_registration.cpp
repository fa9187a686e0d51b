// Python classes of sessions, connections and contexts, in the order the
// module shows them: Session, RemoteSession, ConnectionImpl,
// BaseConnectionImpl, RemoteConnectionImpl, ContextImpl,
// DefaultSessionConnectionImpl, MetaCodeContextImpl, EmptyContextImpl.
#include <memory>

#include "core/context.h"
#include "core/pybind.h"
#include "core/registration.h"
#include "session/python_function.h"
#include "session/remote.h"
#include "session/session.h"
#include "values/value_root.h"
#include "values/wrap.h"

namespace py = pybind11;

namespace pybind_kalvero {

namespace {

// Backs Python subclasses of ConnectionImpl (which has no constructor, so
// none is ever made). The session guard and the heap have no Python form.
class PyTervaneConnection : public TervaneConnection {
public:
    // The Python method is spelled "__enter__", not like the C++ one, so the macro is given the
    // lookup name. With no Python override found, the call raises instead of falling back to a
    // base version.
    py::object enter() override { PYBIND11_OVERRIDE_PURE_NAME(py::object, TervaneConnection, "__enter__", enter); }
    void exit() override { PYBIND11_OVERRIDE_PURE_NAME(void, TervaneConnection, "__exit__", exit); }
    // The macro passes both arguments by position, so a Python override has to accept vars as its
    // second positional argument, although the bound method below takes it by keyword only.
    py::object sql(const std::string& script, py::object vars) override {
        PYBIND11_OVERRIDE_PURE(py::object, TervaneConnection, sql, script, vars);
    }
    SessionGuard getSessionGuard() override {
        py::pybind11_fail("Tried to call pure virtual function \"TervaneConnection::getSessionGuard\"");
    }
    krv::Heap* getHeap() override { py::pybind11_fail("Tried to call pure virtual function \"TervaneConnection::getHeap\""); }
    py::object session() override { PYBIND11_OVERRIDE_PURE(py::object, TervaneConnection, session); }
};

// Backs Python subclasses of ContextImpl (never made either).
class PyTervaneContext : public TervaneContext {
public:
    PyTervaneContext() : TervaneContext(nullptr, 0) {}
    py::object enter() override { PYBIND11_OVERRIDE_PURE_NAME(py::object, TervaneContext, "__enter__", enter); }
    void exit() override { PYBIND11_OVERRIDE_PURE_NAME(void, TervaneContext, "__exit__", exit); }
};

}  // namespace

// A pybind11 base class has to be registered before the classes that name it, or the import fails.
// Here ConnectionImpl precedes BaseConnectionImpl, which precedes DefaultSessionConnectionImpl;
// the catalog and OLTP connections also derive from BaseConnection, so this function must run
// before registerOltpCatalog.
void registerSessionClasses(py::module_& m) {
    // A Python error that engine code carried from a callable is raised again as itself.
    py::register_exception_translator([](std::exception_ptr error) {
        // Only PythonCallbackError is caught. Any other exception leaves the lambda again, and
        // pybind11 then offers it to the next translator.
        try {
            if (error) std::rethrow_exception(error);
        } catch (const PythonCallbackError& e) {
            e.restore();
        }
    });

    // Calling Session itself makes a TervaneSession, while a Python subclass gets a
    // PyTervaneSession. The lambda for call gathers the positional arguments: call("f", 1, 2)
    // passes name "f" and the tuple (1, 2).
    py::class_<TervaneSession, PyTervaneSession>(m, "Session")
        .def(py::init<>())
        .def("exec", &TervaneSession::exec, py::arg("scripts"), py::arg("vars") = py::none())
        .def("call", [](TervaneSession& self, const std::string& name, py::args args) { return self.call(name, args); })
        .def("undef", &TervaneSession::undef)
        .def("variable", &TervaneSession::vars);

    // Python attribute lookup alone would find Session's __init__ here, which makes a plain
    // session and not a RemoteSession.
    refuseConstruction(py::class_<RemoteSession, TervaneSession>(m, "RemoteSession"));

    // Subclasses must keep this shared_ptr holder, since pybind11 needs one holder kind along a
    // hierarchy. __exit__ drops the three exception arguments and returns None, so an exception
    // raised inside a with block goes on to the caller.
    py::class_<TervaneConnection, PyTervaneConnection, std::shared_ptr<TervaneConnection>>(m, "ConnectionImpl")
        .def("__enter__", &TervaneConnection::enter)
        .def("__exit__", [](TervaneConnection& self, py::object, py::object, py::object) { self.exit(); })
        .def("session", &TervaneConnection::session)
        .def("sql", &TervaneConnection::sql, py::arg("sql"), py::kw_only(), py::arg("vars") = py::none());

    py::class_<BaseConnection, TervaneConnection, std::shared_ptr<BaseConnection>>(m, "BaseConnectionImpl");

    py::class_<RemoteConnection, TervaneConnection, std::shared_ptr<RemoteConnection>>(m, "RemoteConnectionImpl")
        .def_static("connect", &RemoteConnection::connect)
        .def_property_readonly("__tn_constant__", [](const RemoteConnection& self) { return wrapConstant(self.handle()); });

    py::class_<TervaneContext, PyTervaneContext>(m, "ContextImpl")
        .def("__enter__", &TervaneContext::enter)
        .def("__exit__", [](TervaneContext& self, py::object, py::object, py::object) { self.exit(); });

    py::class_<DefaultSessionConnection, BaseConnection, std::shared_ptr<DefaultSessionConnection>>(
        m, "DefaultSessionConnectionImpl")
        .def_static("create", []() { return std::make_shared<DefaultSessionConnection>(); });

    // Contexts use the default unique_ptr holder, unlike connections; with take_ownership the
    // Python object destroys the context it wraps. A qualifier goes by keyword, as in col("price",
    // qualifier="t"); a second positional argument raises TypeError.
    py::class_<MetaCodeContext, TervaneContext>(m, "MetaCodeContextImpl")
        .def_static("create", &MetaCodeContext::create, py::return_value_policy::take_ownership)
        .def("var", &MetaCodeContext::var)
        .def("col", &MetaCodeContext::col, py::arg("name"), py::kw_only(), py::arg("qualifier") = py::none())
        .def("const", &MetaCodeContext::constant)
        .def("col_alias", &MetaCodeContext::colAlias)
        .def("parse", &MetaCodeContext::parse)
        .def("call", &MetaCodeContext::call)
        .def("tablejoiner", &MetaCodeContext::tableJoiner)
        .def("casewhen", &MetaCodeContext::caseWhen);

    py::class_<EmptyContext, TervaneContext>(m, "EmptyContextImpl")
        .def_static("create", &EmptyContext::create, py::return_value_policy::take_ownership);
}

}  // namespace pybind_kalvero
