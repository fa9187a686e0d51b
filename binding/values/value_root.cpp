// Constant, Scalar and FunctionDef: the root of the value wrapper classes.
#include "values/value_root.h"

#include "core/exceptions.h"
#include "core/helpers.h"
#include "core/pybind.h"
#include "core/registration.h"
#include "krv/function_def.h"

namespace py = pybind11;

namespace pybind_kalvero {

const krv::ConstantSP& checkValidReference(const krv::ConstantSP& value) {
    if (value.isNull()) throw BindInterfaceException("Invalid Reference of Object.");
    return value;
}

// ---- TervaneConstant ---------------------------------------------------------

TervaneConstant::TervaneConstant(krv::ConstantSP value) : value_(std::move(value)) {
    if (value_) value_->setTemporary(false);
}

TervaneConstant::~TervaneConstant() = default;

bool TervaneConstant::isNull() const { return checkValidReference(value_)->isNull(); }

py::int_ TervaneConstant::OperatorLen() const { return py::int_(checkValidReference(value_)->size()); }

py::int_ TervaneConstant::OperatorHash() const {
    return py::int_(static_cast<unsigned long long>(checkValidReference(value_)->hash()));
}

std::string TervaneConstant::getString() const { return escapeInvalidUtf8(checkValidReference(value_)->getString()); }

// ---- TervaneScalar -----------------------------------------------------------

bool TervaneScalar::OperatorBool() const {
    throw BindNotSupportedException("The truth value of a Constant is ambigous.");
}

py::int_ TervaneScalar::OperatorInt() const {
    throw BindNotSupportedException("Conversion to python int is not supported.");
}

// ---- trampolines -------------------------------------------------------------

bool PyTervaneConstant::isNull() const { PYBIND11_OVERRIDE_PURE_NAME(bool, TervaneConstant, "isNull", isNull); }
bool PyTervaneConstant::OperatorBool() const {
    PYBIND11_OVERRIDE_PURE_NAME(bool, TervaneConstant, "OperatorBool", OperatorBool);
}
py::int_ PyTervaneConstant::OperatorInt() const {
    PYBIND11_OVERRIDE_PURE_NAME(py::int_, TervaneConstant, "OperatorInt", OperatorInt);
}
std::string PyTervaneConstant::OperatorStr() const {
    PYBIND11_OVERRIDE_PURE_NAME(std::string, TervaneConstant, "OperatorStr", OperatorStr);
}
std::string PyTervaneConstant::OperatorRepr() const {
    PYBIND11_OVERRIDE_PURE_NAME(std::string, TervaneConstant, "OperatorRepr", OperatorRepr);
}

// The Python method is looked up through Scalar (the class Python knows the
// instance by); the error names the operation where TervaneConstant declares it.
std::string PyTervaneScalar::OperatorStr() const {
    PYBIND11_OVERRIDE_IMPL(std::string, TervaneScalar, "OperatorStr");
    py::pybind11_fail("Tried to call pure virtual function \"TervaneConstant::OperatorStr\"");
}
std::string PyTervaneScalar::OperatorRepr() const {
    PYBIND11_OVERRIDE_IMPL(std::string, TervaneScalar, "OperatorRepr");
    py::pybind11_fail("Tried to call pure virtual function \"TervaneConstant::OperatorRepr\"");
}
py::object PyTervaneScalar::toPython() const {
    PYBIND11_OVERRIDE_PURE_NAME(py::object, TervaneScalar, "toPython", toPython);
}

// ---- TervaneFunctionDef ------------------------------------------------------

// The signature stays empty (read as None): the built-in wrappers are made
// during static initialisation, when no Python object may be touched.
TervaneFunctionDef::TervaneFunctionDef() : kind_(ENGINE_FUNCTION), paramCount_(0), bound_(false) {}

TervaneFunctionDef::TervaneFunctionDef(krv::ConstantSP function, int32_t kind, py::object signature, bool bound)
    : TervaneScalar(std::move(function)), kind_(kind), signature_(std::move(signature)), paramCount_(0),
      bound_(bound) {
    if (signature_ && !signature_.is_none()) paramCount_ = static_cast<int64_t>(py::len(signature_.attr("parameters")));
}

TervaneFunctionDef::~TervaneFunctionDef() {
    // The built-in wrappers are statics destroyed at process exit, possibly
    // after the interpreter is gone: touch the signature only when it is safe.
    if (signature_ && !(Py_IsInitialized() && PyGILState_Check())) signature_.release();
}

std::string TervaneFunctionDef::OperatorStr() const { return getString(); }

std::string TervaneFunctionDef::OperatorRepr() const { return "FunctionDef(" + getString() + ")"; }

py::object TervaneFunctionDef::toPython() const { return py::cast(this, py::return_value_policy::reference); }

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
}

void TervaneFunctionDef::setFunction(krv::ConstantSP function) { value_ = std::move(function); }

void TervaneFunctionDef::clearSignature() { signature_ = py::object(); }

// ---- registration ------------------------------------------------------------

void registerValueRootClasses(py::module_& m) {
    py::class_<TervaneConstant, PyTervaneConstant>(m, "Constant")
        .def(py::init<>())
        .def("__str__", &TervaneConstant::OperatorStr)
        .def("__repr__", &TervaneConstant::OperatorRepr)
        .def("__bool__", &TervaneConstant::OperatorBool)
        .def("__int__", &TervaneConstant::OperatorInt)
        .def("__len__", &TervaneConstant::OperatorLen)
        .def("__hash__", &TervaneConstant::OperatorHash)
        .def("is_null", &TervaneConstant::isNull);

    py::class_<TervaneScalar, PyTervaneScalar, TervaneConstant>(m, "Scalar")
        .def(py::init<>())
        .def("to_python", &TervaneScalar::toPython);
}

void registerFunctionDefClass(py::module_& m) {
    py::class_<TervaneFunctionDef, TervaneScalar>(m, "FunctionDef", py::dynamic_attr())
        .def("set_meta", &TervaneFunctionDef::setMeta);
}

}  // namespace pybind_kalvero
