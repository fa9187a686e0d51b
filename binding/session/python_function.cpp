// Python callables as engine functions, and FunctionDef objects made from
// callables and from script code.
#include "session/python_function.h"

#include <mutex>
#include <optional>
#include <vector>

#include "core/context.h"
#include "core/exceptions.h"
#include "core/helpers.h"
#include "core/interruptible.h"
#include "core/pybind.h"
#include "krv/call_depth.h"
#include "krv/operator_imp.h"
#include "krv/scalar.h"
#include "values/dictionary_elements.h"
#include "values/function_objects.h"
#include "values/operand.h"
#include "values/scalars.h"
#include "values/value_root.h"
#include "values/wrap.h"

namespace py = pybind11;

namespace pybind_kalvero {

bool interpreterUnavailable() {
#if PY_VERSION_HEX >= 0x030D0000
    return !Py_IsInitialized() || Py_IsFinalizing();
#else
    return !Py_IsInitialized() || _Py_IsFinalizing();
#endif
}

// ---- PythonCallbackError ----------------------------------------------------------------

namespace {

void releaseErrorObjects(PythonCallbackError::Objects* objects) {
    if (!interpreterUnavailable()) {
        py::gil_scoped_acquire gil;
        // A Python error being handled on this thread stays as it is.
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        Py_XDECREF(objects->type);
        Py_XDECREF(objects->value);
        Py_XDECREF(objects->trace);
        PyErr_Restore(type, value, trace);
    }
    delete objects;
}

std::shared_ptr<PythonCallbackError::Objects> holdErrorObjects(PyObject* type, PyObject* value, PyObject* trace) {
    return std::shared_ptr<PythonCallbackError::Objects>(new PythonCallbackError::Objects{type, value, trace},
                                                         &releaseErrorObjects);
}

}  // namespace

PythonCallbackError::PythonCallbackError(std::shared_ptr<Objects> objects, std::string text)
    : krv::ForeignException(std::move(text)), objects_(std::move(objects)) {}

PythonCallbackError PythonCallbackError::fetch() {
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    // The exception object itself, with its traceback, as Python's own
    // handlers see it.
    PyErr_NormalizeException(&type, &value, &trace);
    if (type == nullptr) {
        Py_INCREF(PyExc_SystemError);
        type = PyExc_SystemError;
        value = PyUnicode_FromString("error return without exception set");
    }
    if (trace != nullptr && value != nullptr) PyException_SetTraceback(value, trace);
    if (PyErr_Occurred()) PyErr_Clear();
    notePythonCallbackInterrupt(type, value, trace);
    std::shared_ptr<Objects> objects = holdErrorObjects(type, value, trace);
    return PythonCallbackError(std::move(objects), pythonErrorText(type, value, trace));
}

PythonCallbackError::PythonCallbackError(const py::error_already_set& error)
    : PythonCallbackError(holdErrorObjects(error.type().inc_ref().ptr(), error.value().inc_ref().ptr(),
                                           error.trace().inc_ref().ptr()),
                          pythonErrorText(error.type().ptr(), error.value().ptr(), error.trace().ptr())) {
    notePythonCallbackInterrupt(error.type().ptr(), error.value().ptr(), error.trace().ptr());
}

void PythonCallbackError::restore() const {
    Py_XINCREF(objects_->type);
    Py_XINCREF(objects_->value);
    Py_XINCREF(objects_->trace);
    PyErr_Restore(objects_->type, objects_->value, objects_->trace);
}

namespace {

const char* const SHUTTING_DOWN = "the Python interpreter is shutting down";

void checkInterpreter() {
    if (interpreterUnavailable()) throw krv::RuntimeException(SHUTTING_DOWN);
}

// Calls `callable` with the wrapped arguments (GIL held); a Python error
// becomes a PythonCallbackError. Each call gets new wrappers, so a wrapper a
// callable keeps is never given another value; what the callable lets go is
// gone when the call ends. The wrapped containers keep their element objects
// with the engine values themselves (values/dictionary_elements.h), so a new
// wrapper of a dictionary passed again starts with them.
py::object callWithEngineValues(PyObject* callable, const std::vector<krv::ConstantSP>& args) {
    // A few arguments go by vectorcall from the stack: no argument tuple per call.
    constexpr std::size_t STACK_ARGS = 8;
    if (args.size() <= STACK_ARGS) {
        PyObject* stack[STACK_ARGS + 1];
        stack[0] = nullptr;  // the slot vectorcall may use in front of the arguments
        std::size_t made = 0;
        struct Release {
            PyObject** values;
            std::size_t& count;
            ~Release() {
                for (std::size_t i = 0; i < count; ++i) Py_DECREF(values[i]);
            }
        } release{stack + 1, made};
        for (; made < args.size(); ++made) stack[1 + made] = wrapConstant(args[made]).release().ptr();
        PyObject* result = PyObject_Vectorcall(callable, stack + 1, made | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
        if (result == nullptr) throw PythonCallbackError::fetch();
        return py::reinterpret_steal<py::object>(result);
    }
    py::tuple positional(args.size());
    for (size_t i = 0; i < args.size(); ++i)
        PyTuple_SET_ITEM(positional.ptr(), static_cast<Py_ssize_t>(i), wrapConstant(args[i]).release().ptr());
    PyObject* result = PyObject_Call(callable, positional.ptr(), nullptr);
    if (result == nullptr) throw PythonCallbackError::fetch();
    return py::reinterpret_steal<py::object>(result);
}

// The context of an engine call into Python (GIL held): the calling heap's,
// as a script's call has; a call made without a heap (an engine's output
// handler) runs on the calling thread's own context, as a Python caller's
// module calls do.
class CallContext {
public:
    explicit CallContext(krv::Heap* heap) {
        if (heap == nullptr) return;
        context_.emplace(heap);
        pushContext(&*context_);
    }

private:
    std::optional<HeapContext> context_;  // leaves the stack as it goes
};

}  // namespace

PythonFunctionDef::PythonFunctionDef(const std::string& name, std::vector<krv::ParamSP> params, bool aggregation,
                                     py::handle callable)
    : krv::FunctionDef(DEF_TYPE, name, std::move(params), true, aggregation, false, false),
      pyFunc_(callable.inc_ref().ptr()), baseFlag_(true), aggregation_(aggregation) {}

PythonFunctionDef::PythonFunctionDef(const PythonFunctionDef& other)
    : krv::FunctionDef(other), pyFunc_(nullptr), baseFlag_(other.baseFlag_), aggregation_(other.aggregation_) {
    checkInterpreter();
    py::gil_scoped_acquire gil;
    pyFunc_ = py::handle(other.pyFunc_).inc_ref().ptr();
}

namespace {

// Callables released by threads that may not wait for the GIL; the next
// pending call on the main thread drops them.
std::mutex releasedMutex;
std::vector<PyObject*> releasedCallables;
bool releaseScheduled = false;

int dropReleasedCallables(void*) {
    std::vector<PyObject*> callables;
    {
        std::lock_guard<std::mutex> lock(releasedMutex);
        callables.swap(releasedCallables);
        releaseScheduled = false;
    }
    for (PyObject* callable : callables) Py_DECREF(callable);
    return 0;
}

// A thread tearing down its sessions at exit is no longer known to Python:
// waiting for the GIL there while the interpreter finalizes ends the thread
// inside a destructor. The reference is handed to the main thread instead
// (Py_AddPendingCall needs no GIL); one still queued at exit is leaked.
void releaseLater(PyObject* callable) {
    std::lock_guard<std::mutex> lock(releasedMutex);
    releasedCallables.push_back(callable);
    if (!releaseScheduled) releaseScheduled = Py_AddPendingCall(dropReleasedCallables, nullptr) == 0;
}

}  // namespace

// After the interpreter is gone (a session torn down at process exit) the
// callable is left alone: leaked, never touched.
PythonFunctionDef::~PythonFunctionDef() {
    if (pyFunc_ == nullptr || interpreterUnavailable()) return;
    if (threadContextExiting() && !PyGILState_Check()) {
        releaseLater(pyFunc_);
        pyFunc_ = nullptr;
        return;
    }
    py::gil_scoped_acquire gil;
    Py_CLEAR(pyFunc_);
}

int PythonFunctionDef::serialize(krv::Heap*, const krv::SmartPointer<krv::ByteArrayCodeBuffer>&) const {
    throw BindNotSupportedException("unsupport serialize PythonFunctionDef.");
}

krv::ConstantSP PythonFunctionDef::getInstance() const {
    throw BindNotSupportedException("unsupport getInstance of PythonFunctionDef.");
}

krv::ConstantSP PythonFunctionDef::getValue() const { return krv::ConstantSP(new PythonFunctionDef(*this)); }

// A call counts as one function call of the engine (krv::HostCallDepth):
// engine code and Python calling each other in turn end in the engine's
// depth error, not at the end of the thread's stack. A Python error raised
// on the way (by the callable, or by Python code the conversion of its
// result runs) reaches the engine as a PythonCallbackError.
krv::ConstantSP PythonFunctionDef::call(krv::Heap* heap, std::vector<krv::ConstantSP>& args) {
    checkInterpreter();
    krv::HostCallDepth depth;
    prepareArguments(args);
    py::gil_scoped_acquire gil;
    try {
        dropHeldObjects();
        py::object result;
        {
            // The callable's module calls run on the calling heap; the context is
            // gone before the result is converted.
            CallContext context(heap);
            result = callWithEngineValues(pyFunc_, args);
        }
        return toEngineValue(result);
    } catch (const py::error_already_set& e) {
        throw PythonCallbackError(e);
    }
}

krv::ConstantSP PythonFunctionDef::call(krv::Heap* heap, const krv::ConstantSP& a, const krv::ConstantSP& b) {
    std::vector<krv::ConstantSP> args{a, b};
    return call(heap, args);
}

void PythonFunctionDef::callEach(krv::Heap* heap, const std::vector<krv::ConstantSP>& args,
                                 const std::vector<bool>& perElement, krv::INDEX count,
                                 std::vector<krv::ConstantSP>& results) {
    checkInterpreter();
    krv::HostCallDepth depth;  // one level: the calls follow each other
    py::gil_scoped_acquire gil;
    try {
        CallContext context(heap);
        std::vector<krv::ConstantSP> callArgs;
        callArgs.reserve(args.size());
        for (krv::INDEX i = 0; i < count; ++i) {
            callArgs.clear();
            for (size_t k = 0; k < args.size(); ++k) callArgs.push_back(perElement[k] ? args[k]->get(i) : args[k]);
            prepareArguments(callArgs);
            results.push_back(toEngineValue(callWithEngineValues(pyFunc_, callArgs)));
        }
    } catch (const py::error_already_set& e) {
        throw PythonCallbackError(e);
    }
}

void PythonFunctionDef::registerVortanImplementation(krv::VortanJitEntry) {
    throw krv::RuntimeException("registerVortanImplementation not implemented.");
}

krv::VortanJitEntry PythonFunctionDef::getVortanJitFuncPtr() {
    throw krv::RuntimeException(getScript() +
                                " is not a function that have a JIT-compatible implementation or can be JIT-compiled.");
}

// ---- FunctionDef constructors --------------------------------------------------------

TervaneFunctionDef* functionDefFromCallable(const py::function& func, const std::string& name, bool aggregation) {
    py::module_ inspect = py::module_::import("inspect");
    py::object signature = inspect.attr("signature")(func);
    py::object empty = inspect.attr("_empty");
    std::vector<krv::ParamSP> params;
    for (py::handle parameter : signature.attr("parameters").attr("values")()) {
        py::object dflt = parameter.attr("default");
        std::string paramName = parameter.attr("name").cast<std::string>();
        if (empty.equal(dflt)) {
            params.emplace_back(new krv::Param(paramName, false));
        } else {
            params.emplace_back(new krv::Param(paramName, false, toEngineValue(dflt)));
        }
    }
    krv::ConstantSP function(new PythonFunctionDef(name, std::move(params), aggregation, func));
    return new TervaneFunctionDef(function, TervaneFunctionDef::USER_FUNCTION, signature, false);
}

TervaneFunctionDef* functionDefFromCode(const std::string& code, bool state) {
    krv::Heap* heap = getCurrentHeap();
    std::vector<krv::ConstantSP> text{krv::ConstantSP(new krv::String(code))};
    std::vector<krv::ConstantSP> parsed{krv::OperatorImp::parseExpression(heap, text)};
    krv::ConstantSP value = krv::OperatorImp::evaluate(heap, parsed);
    if (!value || !value->isScalar() || value->getType() != krv::DT_FUNCTIONDEF ||
        dynamic_cast<krv::FunctionDef*>(value.get()) == nullptr)
        throw BindProgrammingException("Invalid user defined function code.");
    // The flag goes on a copy: the evaluated definition may be a built-in or
    // another holder's definition.
    krv::ConstantSP copy = value->getValue();
    auto* function = static_cast<krv::FunctionDef*>(copy.get());
    function->setSequential(state);

    // A definition listing fewer parameters than it takes (a native built-in)
    // gets no signature: positional arguments only.
    py::object signature = py::none();
    const int count = function->getMaxParamCount();
    if (function->getParamCount() >= count) {
        py::module_ inspect = py::module_::import("inspect");
        py::object parameterClass = inspect.attr("Parameter");
        py::list parameters;
        for (int i = 0; i < count; ++i) {
            krv::ParamSP param = function->getParam(i);
            const std::string& paramName = param->getName();
            PyObject* decoded = PyUnicode_DecodeUTF8(paramName.data(), static_cast<Py_ssize_t>(paramName.size()), "strict");
            if (decoded == nullptr) throw py::error_already_set();
            py::object name = py::reinterpret_steal<py::object>(decoded);
            if (!param->hasDefault()) {
                parameters.append(parameterClass(name, 1));
            } else {
                py::object marker = py::cast(new TervaneVoid(TervaneVoid::DFLT_VALUE), py::return_value_policy::take_ownership);
                parameters.append(parameterClass(name, 1, py::arg("default") = marker));
            }
        }
        signature = inspect.attr("Signature")(parameters);
    }
    return new TervaneFunctionDef(copy, TervaneFunctionDef::USER_FUNCTION, signature, false);
}

}  // namespace pybind_kalvero
