// Constant, Scalar and Iterator: the root of the value wrapper classes, and
// the forwarding classes of Python subclasses.
#include "values/value_root.h"

#include <cstring>

#include "core/table_reads.h"
#include "core/exceptions.h"
#include "core/helpers.h"
#include "core/iteration.h"
#include "core/pybind.h"
#include "core/registration.h"
#include "core/wrapped_object.h"
#include "krv/iterator.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "values/enums.h"
#include "values/wrap.h"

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

bool TervaneConstant::holds(const krv::Constant& stored) const {
    if (value_.get() == &stored) return true;
    if (plainType_ != krv::DT_DOUBLE || stored.getType() != krv::DT_DOUBLE || !stored.isScalar()) return false;
    const double held = value_ ? value_->getDouble() : plainFloating_;
    const double value = stored.getDouble();
    return std::memcmp(&value, &held, sizeof value) == 0;
}

// The scalar the vector's get() makes of the unit (its makeElement).
krv::ConstantSP TervaneConstant::makeDeferredValue() const {
    const auto type = static_cast<krv::DATA_TYPE>(plainType_);
    if (type == krv::DT_VOID) return krv::ConstantSP();
    return type == krv::DT_FLOAT || type == krv::DT_DOUBLE ? krv::makeFloatingScalar(type, plainFloating_)
                                                           : krv::makeIntegralScalar(type, plainInteger_);
}

void TervaneConstant::makeValue() const {
    krv::ConstantSP made = makeDeferredValue();
    if (made) made->setTemporary(false);
    value_ = std::move(made);
}

bool TervaneConstant::isNull() const { return checkValidReference(value())->isNull(); }

py::bool_ TervaneConstant::OperatorBool() const {
    throw BindNotSupportedException("The truth value of a Constant is ambigous.");
}

py::int_ TervaneConstant::OperatorInt() const {
    throw BindNotSupportedException("Conversion to python int is not supported.");
}

py::int_ TervaneConstant::OperatorLen() const {
    const krv::ConstantSP& held = checkValidReference(value());
    PyTableRead read(held.get());
    return py::int_(read.value()->size());
}

py::int_ TervaneConstant::OperatorHash() const {
    return py::int_(static_cast<unsigned long long>(checkValidReference(value())->hash()));
}

std::string TervaneConstant::getString() const {
    const krv::ConstantSP& held = checkValidReference(value());
    PyTableRead read(held.get());
    return escapeInvalidUtf8(read.value()->getString());
}

// ---- TervaneScalar -----------------------------------------------------------

py::object TervaneScalar::getDataForm() const { return makeDataForm(krv::DF_SCALAR); }

// ---- TervaneIterator ---------------------------------------------------------

py::object TervaneIterator::getDataForm() const { return makeDataForm(checkValidReference(value())->getForm()); }

py::object TervaneIterator::getDataType() const { return makeDataTypeOf(checkValidReference(value())); }

std::string TervaneIterator::OperatorStr() const { return getString(); }

std::string TervaneIterator::OperatorRepr() const { return getString(); }

TervaneIterator::TervaneIterator(krv::ConstantSP value)
    : TervaneConstant(std::move(value)), iterator_(dynamic_cast<krv::Iterator*>(this->value().get())) {}

TervaneIterator::TervaneIterator(const krv::ConstantSP& dictionary, DictionaryPart part) {
    walk_.start(dictionary, part);
    deferValue();
}

krv::ConstantSP TervaneIterator::makeDeferredValue() const {
    const krv::ConstantSP keys = walk_.dictionary()->keys();
    return keys->getIterator(keys);
}

PyObject* TervaneIterator::stepIterator() {
    try {
        if (iterator_ == nullptr) throw BindInterfaceException("Invalid Reference of Object.");
        krv::INDEX index = 0;
        const krv::Constant* source = iterator_->step(index);
        if (source == nullptr) return nullptr;
        return wrapElement(*source, index).release().ptr();
    } catch (...) {
        py::detail::try_translate_exceptions();
        return nullptr;
    }
}

py::object TervaneIterator::OperatorNext() {
    PyObject* element = step();
    if (element == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        throw py::stop_iteration("");
    }
    return py::reinterpret_steal<py::object>(element);
}

// ---- forwarding classes --------------------------------------------------------

namespace {

[[noreturn]] void pureVirtual(const char* qualifiedName) {
    py::pybind11_fail(std::string("Tried to call pure virtual function \"") + qualifiedName + "\"");
}

}  // namespace

#define KRV_FORWARD_PURE(Return, Name, ...) \
    PYBIND11_OVERRIDE_PURE_NAME(Return, TervaneConstant, #Name, Name, __VA_ARGS__)

bool PyTervaneConstant::isNull() const { PYBIND11_OVERRIDE_PURE_NAME(bool, TervaneConstant, "isNull", isNull); }
py::object PyTervaneConstant::getDataForm() const {
    PYBIND11_OVERRIDE_PURE_NAME(py::object, TervaneConstant, "getDataForm", getDataForm);
}
py::object PyTervaneConstant::getDataType() const {
    PYBIND11_OVERRIDE_PURE_NAME(py::object, TervaneConstant, "getDataType", getDataType);
}
// Any result stands for its truth value.
py::bool_ PyTervaneConstant::OperatorBool() const {
    py::gil_scoped_acquire gil;
    py::function override = py::get_override(static_cast<const TervaneConstant*>(this), "OperatorBool");
    if (!override) pureVirtual("TervaneConstant::OperatorBool");
    return py::bool_(override());
}
// Any result goes through Python's int().
py::int_ PyTervaneConstant::OperatorInt() const {
    py::gil_scoped_acquire gil;
    py::function override = py::get_override(static_cast<const TervaneConstant*>(this), "OperatorInt");
    if (!override) pureVirtual("TervaneConstant::OperatorInt");
    return py::int_(override());
}
std::string PyTervaneConstant::OperatorStr() const {
    PYBIND11_OVERRIDE_PURE_NAME(std::string, TervaneConstant, "OperatorStr", OperatorStr);
}
std::string PyTervaneConstant::OperatorRepr() const {
    PYBIND11_OVERRIDE_PURE_NAME(std::string, TervaneConstant, "OperatorRepr", OperatorRepr);
}
py::object PyTervaneConstant::OperatorNeg() const {
    PYBIND11_OVERRIDE_PURE_NAME(py::object, TervaneConstant, "OperatorNeg", OperatorNeg);
}
py::object PyTervaneConstant::OperatorAbs() const {
    PYBIND11_OVERRIDE_PURE_NAME(py::object, TervaneConstant, "OperatorAbs", OperatorAbs);
}

#define KRV_FORWARD_BINARY(Name) \
    py::object PyTervaneConstant::Name(py::object other) const { KRV_FORWARD_PURE(py::object, Name, other); }

KRV_FORWARD_BINARY(OperatorAdd)
KRV_FORWARD_BINARY(OperatorAddR)
KRV_FORWARD_BINARY(OperatorSub)
KRV_FORWARD_BINARY(OperatorSubR)
KRV_FORWARD_BINARY(OperatorMul)
KRV_FORWARD_BINARY(OperatorMulR)
KRV_FORWARD_BINARY(OperatorTrueDiv)
KRV_FORWARD_BINARY(OperatorTrueDivR)
KRV_FORWARD_BINARY(OperatorFloorDiv)
KRV_FORWARD_BINARY(OperatorFloorDivR)
KRV_FORWARD_BINARY(OperatorMod)
KRV_FORWARD_BINARY(OperatorModR)
KRV_FORWARD_BINARY(OperatorPow)
KRV_FORWARD_BINARY(OperatorPowR)
KRV_FORWARD_BINARY(OperatorLT)
KRV_FORWARD_BINARY(OperatorLE)
KRV_FORWARD_BINARY(OperatorEQ)
KRV_FORWARD_BINARY(OperatorNE)
KRV_FORWARD_BINARY(OperatorGT)
KRV_FORWARD_BINARY(OperatorGE)
KRV_FORWARD_BINARY(OperatorAnd)
KRV_FORWARD_BINARY(OperatorAndR)
KRV_FORWARD_BINARY(OperatorOr)
KRV_FORWARD_BINARY(OperatorOrR)
KRV_FORWARD_BINARY(OperatorXor)
KRV_FORWARD_BINARY(OperatorXorR)

#undef KRV_FORWARD_BINARY
#undef KRV_FORWARD_PURE

py::object PyTervaneScalar::getDataType() const {
    PYBIND11_OVERRIDE_PURE_NAME(py::object, TervaneScalar, "getDataType", getDataType);
}
// The Python method is looked up through Scalar (the class Python knows the
// instance by); the error names the operation where TervaneConstant declares it.
std::string PyTervaneScalar::OperatorStr() const {
    PYBIND11_OVERRIDE_IMPL(std::string, TervaneScalar, "OperatorStr");
    pureVirtual("TervaneConstant::OperatorStr");
}
std::string PyTervaneScalar::OperatorRepr() const {
    PYBIND11_OVERRIDE_IMPL(std::string, TervaneScalar, "OperatorRepr");
    pureVirtual("TervaneConstant::OperatorRepr");
}
py::object PyTervaneScalar::toPython() const {
    PYBIND11_OVERRIDE_PURE_NAME(py::object, TervaneScalar, "toPython", toPython);
}

// ---- registration ------------------------------------------------------------

void refuseConstruction(py::handle cls) {
    py::cpp_function refuse(
        [](py::handle self, py::args, py::kwargs) {
            const std::string name =
                py::detail::get_fully_qualified_tp_name(Py_TYPE(self.ptr()));
            throw py::type_error(name + ": No constructor defined!");
        },
        py::name("__init__"), py::is_method(cls));
    py::setattr(cls, "__init__", refuse);
}

namespace {

// A plain C method: a strategy reads most engine values it is handed
// through to_python, and pybind11's general dispatch costs several times
// the conversion itself.
PyMethodDef quickToPython = {
    "to_python",
    [](PyObject* self, PyObject*) -> PyObject* {
        try {
            return wrappedSelf<const TervaneScalar>(self).toPython().release().ptr();
        } catch (...) {
            py::detail::try_translate_exceptions();
            return nullptr;
        }
    },
    METH_NOARGS, "to_python(self: _tervanecpp.Scalar) -> object\n"};

}  // namespace

void addQuickToPython(py::handle cls) {
    PyObject* method = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &quickToPython);
    if (method == nullptr || PyObject_SetAttrString(cls.ptr(), "to_python", method) != 0) {
        Py_XDECREF(method);
        throw py::error_already_set();
    }
    Py_DECREF(method);
}

void registerValueRootClasses(py::module_& m) {
    // __hash__ is registered before __eq__, so pybind11 keeps every class hashable.
    py::class_<TervaneConstant, PyTervaneConstant>(m, "Constant")
        .def(py::init_alias<>())
        .def("__str__", &TervaneConstant::OperatorStr)
        .def("__repr__", &TervaneConstant::OperatorRepr)
        .def("__bool__", &TervaneConstant::OperatorBool)
        .def("__int__", &TervaneConstant::OperatorInt)
        .def("__len__", &TervaneConstant::OperatorLen)
        .def("__hash__", &TervaneConstant::OperatorHash)
        .def("__contains__", &TervaneConstant::contains)
        .def("__neg__", &TervaneConstant::OperatorNeg)
        .def("__abs__", &TervaneConstant::OperatorAbs)
        .def("__add__", &TervaneConstant::OperatorAdd)
        .def("__radd__", &TervaneConstant::OperatorAddR)
        .def("__sub__", &TervaneConstant::OperatorSub)
        .def("__rsub__", &TervaneConstant::OperatorSubR)
        .def("__mul__", &TervaneConstant::OperatorMul)
        .def("__rmul__", &TervaneConstant::OperatorMulR)
        .def("__truediv__", &TervaneConstant::OperatorTrueDiv)
        .def("__rtruediv__", &TervaneConstant::OperatorTrueDivR)
        .def("__floordiv__", &TervaneConstant::OperatorFloorDiv)
        .def("__rfloordiv__", &TervaneConstant::OperatorFloorDivR)
        .def("__mod__", &TervaneConstant::OperatorMod)
        .def("__rmod__", &TervaneConstant::OperatorModR)
        .def("__pow__", &TervaneConstant::OperatorPow)
        .def("__rpow__", &TervaneConstant::OperatorPowR)
        .def("__lt__", &TervaneConstant::OperatorLT)
        .def("__le__", &TervaneConstant::OperatorLE)
        .def("__eq__", &TervaneConstant::OperatorEQ)
        .def("__ne__", &TervaneConstant::OperatorNE)
        .def("__gt__", &TervaneConstant::OperatorGT)
        .def("__ge__", &TervaneConstant::OperatorGE)
        .def("__and__", &TervaneConstant::OperatorAnd)
        .def("__rand__", &TervaneConstant::OperatorAndR)
        .def("__or__", &TervaneConstant::OperatorOr)
        .def("__ror__", &TervaneConstant::OperatorOrR)
        .def("__xor__", &TervaneConstant::OperatorXor)
        .def("__rxor__", &TervaneConstant::OperatorXorR)
        .def_property_readonly("type", &TervaneConstant::getDataType, py::return_value_policy::reference_internal)
        .def_property_readonly("form", &TervaneConstant::getDataForm, py::return_value_policy::reference_internal)
        .def("is_null", &TervaneConstant::isNull)
        .def("__copy__", &TervaneConstant::OperatorCopy)
        .def("__deepcopy__", &TervaneConstant::OperatorDeepCopy, py::arg("memo"));

    py::class_<TervaneIterator, TervaneConstant> iterator(m, "Iterator");
    iterator.def("__iter__", [](TervaneIterator& self) -> TervaneIterator& { return self; },
                 py::return_value_policy::reference_internal)
        .def("__next__", &TervaneIterator::OperatorNext);
    endIterationWithoutThrowing<TervaneIterator, &TervaneIterator::step>(iterator);
    refuseConstruction(iterator);

    py::class_<TervaneScalar, PyTervaneScalar, TervaneConstant> scalar(m, "Scalar");
    scalar.def(py::init_alias<>());
    addQuickToPython(scalar);

    registerEnumClasses(m);
}

}  // namespace pybind_kalvero
