// The shared operators of the value classes: the other operand is converted
// with no type request, the engine's script operator runs on the calling
// thread's current heap and the result is wrapped.
#include <vector>

#include "core/context.h"
#include "core/exceptions.h"
#include "core/interruptible.h"
#include "core/pybind.h"
#include "krv/expression.h"
#include "krv/operator_imp.h"
#include "values/operand.h"
#include "values/value_root.h"
#include "values/wrap.h"

namespace py = pybind11;

namespace pybind_kalvero {

namespace {

using EngineOperator = krv::ConstantSP (*)(krv::Heap*, std::vector<krv::ConstantSP>&);

[[noreturn]] void raiseNotImplemented(const krv::IncompatibleTypeException& e) {
    PyErr_SetString(PyExc_NotImplementedError, e.what());
    throw py::error_already_set();
}

py::object runOperator(EngineOperator op, krv::ConstantSP first, krv::ConstantSP second) {
    std::vector<krv::ConstantSP> args{std::move(first), std::move(second)};
    return wrapConstant(op(getCurrentHeap(), args));
}

// (self, other) or, reflected, (other, self). An operand the converter
// refuses gives NotImplemented, so Python tries the other side.
py::object applyOperator(EngineOperator op, const krv::ConstantSP& self, const py::object& other, bool reflected) {
    try {
        const krv::ConstantSP& held = checkValidReference(self);
        krv::ConstantSP operand = toEngineValue(other);
        return reflected ? runOperator(op, std::move(operand), held) : runOperator(op, held, std::move(operand));
    } catch (const krv::IncompatibleTypeException& e) {
        raiseNotImplemented(e);
    } catch (const BindDataException&) {
        return py::reinterpret_borrow<py::object>(py::handle(Py_NotImplemented));
    }
}

py::object applyUnary(EngineOperator op, const krv::ConstantSP& self) {
    try {
        return runOperator(op, checkValidReference(self), krv::Expression::void_);
    } catch (const krv::IncompatibleTypeException& e) {
        raiseNotImplemented(e);
    }
}

}  // namespace

py::object TervaneConstant::contains(py::object item) const {
    krv::ConstantSP converted = toEngineValue(item);
    return runOperator(&krv::OperatorImp::in, std::move(converted), checkValidReference(value()));
}

py::object TervaneConstant::OperatorNeg() const { return applyUnary(&krv::OperatorImp::neg, value()); }
py::object TervaneConstant::OperatorAbs() const { return applyUnary(&krv::OperatorImp::abs, value()); }

#define KRV_BINARY(Name, Op, Reflected) \
    py::object TervaneConstant::Name(py::object other) const { \
        return applyOperator(&krv::OperatorImp::Op, value(), other, Reflected); \
    }

KRV_BINARY(OperatorAdd, add, false)
KRV_BINARY(OperatorAddR, add, true)
KRV_BINARY(OperatorSub, sub, false)
KRV_BINARY(OperatorSubR, sub, true)
KRV_BINARY(OperatorMul, multiply, false)
KRV_BINARY(OperatorMulR, multiply, true)
KRV_BINARY(OperatorTrueDiv, ratio, false)
KRV_BINARY(OperatorTrueDivR, ratio, true)
// Python's // floors every quotient, a floating one too (the engine's
// `divide` is the script's `/`, which floors only integers).
KRV_BINARY(OperatorFloorDiv, floorDivide, false)
KRV_BINARY(OperatorFloorDivR, floorDivide, true)
KRV_BINARY(OperatorMod, mod, false)
KRV_BINARY(OperatorModR, mod, true)
KRV_BINARY(OperatorPow, power, false)
KRV_BINARY(OperatorPowR, power, true)
KRV_BINARY(OperatorLT, lt, false)
KRV_BINARY(OperatorLE, le, false)
KRV_BINARY(OperatorEQ, equal, false)
KRV_BINARY(OperatorNE, ne, false)
KRV_BINARY(OperatorGT, gt, false)
KRV_BINARY(OperatorGE, ge, false)
KRV_BINARY(OperatorAnd, bitAnd, false)
KRV_BINARY(OperatorAndR, bitAnd, true)
KRV_BINARY(OperatorOr, bitOr, false)
KRV_BINARY(OperatorOrR, bitOr, true)
KRV_BINARY(OperatorXor, bitXor, false)
KRV_BINARY(OperatorXorR, bitXor, true)

#undef KRV_BINARY

py::object TervaneConstant::OperatorCopy() const {
    std::vector<krv::ConstantSP> args{checkValidReference(value()), krv::Expression::void_};
    return wrapConstant(interruptiblyHoldingGil([&] { return krv::OperatorImp::copy(nullptr, args); }));
}

// `memo` is accepted for copy.deepcopy and not consulted.
py::object TervaneConstant::OperatorDeepCopy(py::dict) const {
    std::vector<krv::ConstantSP> args{checkValidReference(value()), krv::Expression::void_};
    krv::Heap* heap = getCurrentHeap();
    return wrapConstant(interruptiblyHoldingGil([&] { return krv::OperatorImp::deepCopy(heap, args); }));
}

}  // namespace pybind_kalvero
