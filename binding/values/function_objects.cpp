// FunctionDef, MetaCode, Handle and Resource.
#include "values/function_objects.h"
#include "values/table_columns.h"

#include <algorithm>
#include <vector>

#include "core/builtins.h"
#include "core/context.h"
#include "core/engine_log.h"
#include "core/exceptions.h"
#include "core/interruptible.h"
#include "core/runtime_runs.h"
#include "core/pybind.h"
#include "core/registration.h"
#include "core/runtime.h"
#include "core/wrapped_object.h"
#include "krv/function_def.h"
#include "krv/operator_imp.h"
#include "krv/script.h"
#include "session/python_function.h"
#include "values/dictionary_elements.h"
#include "values/enums.h"
#include "values/operand.h"
#include "values/scalars.h"
#include "values/wrap.h"

namespace py = pybind11;

namespace pybind_kalvero {

// ---- TervaneFunctionDef ------------------------------------------------------

// The signature stays empty (read as None): the built-in wrappers are made
// during static initialisation, when no Python object may be touched.
TervaneFunctionDef::TervaneFunctionDef() : kind_(ENGINE_FUNCTION), paramCount_(0), bound_(false) {}

TervaneFunctionDef::TervaneFunctionDef(krv::ConstantSP function, int32_t kind, py::object signature, bool bound)
    : TervaneScalar(std::move(function)), kind_(kind), signature_(std::move(signature)), paramCount_(0),
      bound_(bound) {
    if (signature_ && !signature_.is_none()) paramCount_ = static_cast<int64_t>(py::len(signature_.attr("parameters")));
    readSignature();
}

void TervaneFunctionDef::readSignature() {
    positionalOnly_ = false;
    defaults_.clear();
    if (!signature_ || signature_.is_none()) return;
    // Only inspect's own Signature: another object binds its own way.
    py::module_ inspect = py::module_::import("inspect");
    if (!py::type::handle_of(signature_).is(inspect.attr("Signature"))) return;
    py::object parameterClass = inspect.attr("Parameter");
    py::object empty = parameterClass.attr("empty");
    const py::object kinds[] = {parameterClass.attr("POSITIONAL_ONLY"), parameterClass.attr("POSITIONAL_OR_KEYWORD")};
    std::vector<py::object> defaults;
    for (py::handle parameter : signature_.attr("parameters").attr("values")()) {
        py::object kind = parameter.attr("kind");
        if (!kind.equal(kinds[0]) && !kind.equal(kinds[1])) return;
        py::object dflt = parameter.attr("default");
        defaults.push_back(dflt.is(empty) ? py::object() : dflt);
    }
    defaults_ = std::move(defaults);
    positionalOnly_ = true;
}

bool TervaneFunctionDef::bindPositional(py::handle args, py::object& positional) const {
    if (!positionalOnly_) return false;
    const Py_ssize_t given = PyTuple_GET_SIZE(args.ptr());
    const auto total = static_cast<Py_ssize_t>(defaults_.size());
    if (given > total) return false;
    for (Py_ssize_t i = given; i < total; ++i)
        if (!defaults_[static_cast<std::size_t>(i)]) return false;
    if (given == total) {
        positional = py::reinterpret_borrow<py::object>(args);
        return true;
    }
    // Making the tuple may run Python code (a collection), and with it
    // another thread's stop of the runtime, which drops a built-in's
    // signature and defaults: they are read again after it.
    py::tuple all(total);
    if (!positionalOnly_ || static_cast<Py_ssize_t>(defaults_.size()) != total) return false;
    for (Py_ssize_t i = 0; i < total; ++i) {
        PyObject* item = i < given ? PyTuple_GET_ITEM(args.ptr(), i) : defaults_[static_cast<std::size_t>(i)].ptr();
        if (item == nullptr) return false;
        Py_INCREF(item);
        PyTuple_SET_ITEM(all.ptr(), i, item);
    }
    positional = std::move(all);
    return true;
}

TervaneFunctionDef::~TervaneFunctionDef() {
    // The built-in wrappers are statics destroyed at process exit, possibly
    // after the interpreter is gone: touch the signature only when it is safe.
    if (!(Py_IsInitialized() && PyGILState_Check())) {
        if (signature_) signature_.release();
        for (auto& dflt : defaults_) dflt.release();
    }
}

py::object TervaneFunctionDef::getDataType() const { return makeDataType(krv::DT_FUNCTIONDEF); }

std::string TervaneFunctionDef::OperatorStr() const { return getString(); }

std::string TervaneFunctionDef::OperatorRepr() const { return "FunctionDef(" + getString() + ")"; }

py::object TervaneFunctionDef::toPython() const { return py::cast(this, py::return_value_policy::reference); }

namespace {

bool isDefaultPlaceholder(const krv::ConstantSP& value) {
    return value->isScalar() && value->getType() == krv::DT_VOID && value->isDefault();
}

}  // namespace

py::object TervaneFunctionDef::call(py::args args, py::kwargs kwargs) { return call(args, kwargs.ptr()); }

py::object TervaneFunctionDef::call(py::handle args, PyObject* kwargs) {
    EngineLogFlush logged;
    // The built-ins run on a started runtime: before tv_init (and after
    // tv_uninit) say so, rather than that the wrapper is still empty.
    if (isBuiltinWrapper(*this)) checkRuntimeInitialized();
    // A function object without an engine function cannot run.
    // Held for the call: the runtime's next start binds a built-in wrapper
    // to a new function while a call on another thread may still use this one.
    const krv::ConstantSP held = checkValidReference(value());
    auto* function = static_cast<krv::FunctionDef*>(held.get());

    // The positional list: the arguments as given, or bound through the
    // signature with its defaults applied. Keywords it does not place are dropped.
    py::object positional = py::reinterpret_borrow<py::object>(args);
    // Held for the call too: the runtime's stop drops the built-ins'
    // signatures, and the binding below runs Python code.
    const py::object signature = signature_;
    const bool hasSignature = signature && !signature.is_none();
    // Without keywords a signature of positional parameters binds by position:
    // the arguments, then the defaults of the parameters not given.
    const bool noKeywords = kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0;
    const bool boundByPosition = hasSignature && noKeywords && bindPositional(args, positional) &&
                                 PyTuple_GET_SIZE(positional.ptr()) >= function->getMinParamCount();
    if (boundByPosition) {
        // bound: the alias and signature steps have nothing to do
    } else if (hasSignature || (!meta_.empty() && kwargs != nullptr)) {
        positional = py::reinterpret_borrow<py::object>(args);
        // The aliases change a copy: the caller's dict stays as it was.
        py::dict keywords = kwargs != nullptr ? py::dict(py::reinterpret_borrow<py::dict>(kwargs)) : py::dict();
        // Keyword aliases: a keyword named by a key moves to its target name.
        for (const auto& alias : meta_) {
            py::str key(alias.first);
            if (!keywords.contains(key)) continue;
            keywords[py::str(alias.second)] = keywords[key];
            PyDict_DelItem(keywords.ptr(), key.ptr());
        }
        if (hasSignature) {
            py::object bound = signature.attr("bind_partial")(*py::reinterpret_borrow<py::tuple>(args), **keywords);
            bound.attr("apply_defaults")();
            positional = bound.attr("args");
            if (py::len(positional) < static_cast<std::size_t>(function->getMinParamCount())) {
                py::object arguments = bound.attr("arguments");
                std::vector<std::string> missing;
                for (py::handle name : signature.attr("parameters")) {
                    if (!arguments.contains(name)) missing.push_back(name.cast<std::string>());
                }
                std::sort(missing.begin(), missing.end());
                std::string names;
                for (const std::string& name : missing) names += (names.empty() ? "" : ", ") + name;
                throw BindProgrammingException(function->getName() + " missing " + std::to_string(missing.size()) +
                                               " required positional arguments: " + names);
            }
        }
    }

    krv::Heap* heap = getCurrentHeap();
    const int optional = function->getMaxParamCount() - function->getMinParamCount();
    const bool buildCall = getCurrentContext()->metaCode() == 1;

    std::vector<krv::ConstantSP> arguments;
    const Py_ssize_t count = PyTuple_GET_SIZE(positional.ptr());
    arguments.reserve(static_cast<std::size_t>(count) + (buildCall ? 1 : 0));
    if (buildCall) arguments.push_back(held);
    int trailingDefaults = 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
        arguments.push_back(toEngineValue(PyTuple_GET_ITEM(positional.ptr(), i)));
        trailingDefaults = isDefaultPlaceholder(arguments.back()) ? trailingDefaults + 1 : 0;
    }
    // Trailing omitted optional arguments take the engine function's own defaults.
    const int drop = std::min(trailingDefaults, optional);
    if (drop > 0) arguments.resize(arguments.size() - static_cast<std::size_t>(drop));

    // An in-place built-in given a table's column read by name changes the
    // column the table holds now.
    if (!buildCall && count > 0) pointAtTableColumn(PyTuple_GET_ITEM(positional.ptr(), 0), *function, arguments);
    krv::ConstantSP result;
    {
        EngineCallRelease letGoAfter;
        // A Ctrl-C ends the call's waits (for a table's lock, for its
        // workers), with nothing applied. The tables among the arguments are
        // given as a call in script gives them: a stored table to a built-in
        // as one state of it.
        // A call runs as a run of the runtime: refused while it is stopped.
        result = buildCall ? interruptibly([&] { return krv::OperatorImp::makeCall(heap, arguments); })
                           : interruptiblyInRuntime([&] { return krv::Script::call(heap, *function, arguments); });
    }
    return wrapConstant(result);
}

namespace {

// The call slot of FunctionDef: calls go straight to the function object,
// without a bound method and the generic argument dispatch on every call.
// Errors are translated as for any bound member.
PyObject* callSlot(PyObject* self, PyObject* args, PyObject* kwargs) {
    try {
        auto& function = wrappedSelf<TervaneFunctionDef>(self);
        return function.call(args, kwargs).release().ptr();
    } catch (...) {
        py::detail::try_translate_exceptions();
        return nullptr;
    }
}

}  // namespace

void TervaneFunctionDef::setMeta(py::object signature, py::object meta) {
    if (!meta.is_none()) {
        if (!py::isinstance<py::dict>(meta))
            throw py::cast_error("Unable to cast Python instance of type " + py::str(py::type::of(meta)).cast<std::string>() +
                                 " to C++ type 'dict[str, str]'");
        meta_ = meta.cast<std::unordered_map<std::string, std::string>>();
    }
    // Counted first: an object without "parameters" does not replace the signature.
    const auto count = static_cast<int64_t>(py::len(signature.attr("parameters")));
    signature_ = std::move(signature);
    paramCount_ = count;
    readSignature();
}

void TervaneFunctionDef::setFunction(krv::ConstantSP function) { setValue(std::move(function)); }

void TervaneFunctionDef::clearSignature() {
    signature_ = py::object();
    positionalOnly_ = false;
    defaults_.clear();
}

// ---- MetaCode, Handle, Resource ----------------------------------------------------

py::object TervaneMetaCode::getDataType() const { return makeDataType(krv::DT_CODE); }
std::string TervaneMetaCode::OperatorStr() const { return getString(); }
std::string TervaneMetaCode::OperatorRepr() const { return scalarRepr(*this, "MetaCode"); }
py::object TervaneMetaCode::toPython() const {
    throw BindNotSupportedException("Cannot convert a MetaCode to python object.");
}

py::object TervaneHandle::getDataType() const { return makeDataType(krv::DT_HANDLE); }
std::string TervaneHandle::OperatorStr() const { return getString(); }
std::string TervaneHandle::OperatorRepr() const { return scalarRepr(*this, "Handle"); }
py::object TervaneHandle::toPython() const { throw BindNotSupportedException("Cannot convert a Handle to python object."); }

py::object TervaneResource::getDataType() const { return makeDataType(krv::DT_RESOURCE); }
std::string TervaneResource::OperatorStr() const { return getString(); }
std::string TervaneResource::OperatorRepr() const { return scalarRepr(*this, "Resource"); }
py::object TervaneResource::toPython() const {
    throw BindNotSupportedException("Cannot convert a Resource to python object.");
}

// ---- registration ------------------------------------------------------------

void registerFunctionDefClass(py::module_& m) {
    py::class_<TervaneFunctionDef, TervaneScalar> cls(m, "FunctionDef", py::dynamic_attr());
    // From a callable first; a first argument that is not callable (text)
    // falls through to the script-code constructor.
    cls.def(py::init(&functionDefFromCallable), py::arg("func"), py::kw_only(), py::arg("name") = "<lambda>",
            py::arg("aggregation") = py::none())
        .def(py::init(&functionDefFromCode), py::arg("code"), py::kw_only(), py::arg("state") = py::none())
        .def("set_meta", &TervaneFunctionDef::setMeta)
        // The bound callable holds the instance and the function object, so it
        // stays usable however long it lives.
        .def("__get__",
             [](TervaneFunctionDef& self, py::object instance, py::object) -> py::object {
                 py::object function = py::cast(&self, py::return_value_policy::reference);
                 return py::cpp_function([function, instance](py::args args, py::kwargs kwargs) -> py::object {
                     py::list positional;
                     positional.append(instance);
                     for (py::handle arg : args) positional.append(arg);
                     return function.cast<TervaneFunctionDef&>().call(py::args(py::tuple(positional)), std::move(kwargs));
                 });
             })
        .def("__call__", py::overload_cast<py::args, py::kwargs>(&TervaneFunctionDef::call));
    // __call__ stays registered (its signature and explicit calls); calling
    // the object goes through the slot. Subclasses made later inherit it.
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    type->tp_call = &callSlot;
    PyType_Modified(type);
}

void registerCodeClasses(py::module_& m) {
    py::class_<TervaneMetaCode, TervaneScalar> metaCode(m, "MetaCode");
    refuseConstruction(metaCode);
    metaCode.def("eval", &TervaneMetaCode::eval, py::arg("conn") = py::none());
    refuseConstruction(py::class_<TervaneHandle, TervaneScalar>(m, "Handle"));
    refuseConstruction(py::class_<TervaneResource, TervaneScalar>(m, "Resource"));
}

}  // namespace pybind_kalvero
