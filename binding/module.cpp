// The module's entry point and its body.
#include "core/engine_log.h"
#include "core/helpers.h"
#include "core/pybind.h"
#include "core/registration.h"
#include "core/table_reads.h"

namespace py = pybind11;

#define KRV_STRINGIFY_(x) #x
#define KRV_STRINGIFY(x) KRV_STRINGIFY_(x)

namespace pybind_kalvero {

void registerDocString(py::module_& m) { m.doc() = "_tervanecpp: this is a C++ boosted Kalvero Python API"; }

void installTableLockHooks() {
    krv::TableLock::setHostLockHooks(
        []() -> void* {
            // Only a thread that holds the GIL lets it go: a thread of the
            // engine's own (a query worker, a subscription) has no state here.
            if (!Py_IsInitialized() || PyGILState_Check() == 0) return nullptr;
            return PyEval_SaveThread();
        },
        [](void* state) { PyEval_RestoreThread(static_cast<PyThreadState*>(state)); });
}

void initModule(py::module_& m) {
    registerDocString(m);
    // Before the runtime functions: its exit hook then runs after theirs.
    installEngineLog();
    installTableLockHooks();
    registerRuntimeFunctions(m);
    registerScriptFunctions(m);
    registerSessionClasses(m);
    registerValueRootClasses(m);
    registerFunctionDefClass(m);
    registerContainerClasses(m);
    registerScalarClasses(m);
    registerCodeClasses(m);
    registerDecimalPointClasses(m);
    registerCreatePartial(m);
    registerFactoryFunctions(m);
    registerServerInfoFunctions(m);
    registerBuiltinAttributes(m);
    registerExceptions(m);
    registerSerialization(m);
    registerFunctionDefChecks(m);
    registerEnums(m);
    registerOltpCatalog(m);
    registerStreamTables(m);
    registerStreamEngines(m);
    registerPluginInfoFunctions(m);
    publishBacktestPluginFunctions(m);
    registerMatchingEngineSimulator(m);
}

}  // namespace pybind_kalvero

// Single-phase initialisation: the body runs once per process. The module is
// refused by an interpreter of another "X.Y" release than the one it was
// compiled for.
extern "C" PYBIND11_EXPORT PyObject* PyInit__tervanecpp() {
    static const char compiled[] = KRV_STRINGIFY(PY_MAJOR_VERSION) "." KRV_STRINGIFY(PY_MINOR_VERSION);
    const char* running = Py_GetVersion();
    if (!pybind_kalvero::interpreterVersionMatches(compiled, running)) {
        PyErr_Format(PyExc_ImportError,
                     "Python version mismatch: module was compiled for Python %s, but the interpreter version is "
                     "incompatible: %s.",
                     compiled, running);
        return nullptr;
    }
    try {
        PYBIND11_ENSURE_INTERNALS_READY
        static PyModuleDef definition;
        py::module_ m = py::module_::create_extension_module("_tervanecpp", nullptr, &definition);
        pybind_kalvero::initModule(m);
        return m.ptr();
    } catch (py::error_already_set& e) {
        py::raise_from(e, PyExc_ImportError, "initialization failed");
    } catch (const std::exception& e) {
        py::set_error(PyExc_ImportError, e.what());
    }
    return nullptr;
}
