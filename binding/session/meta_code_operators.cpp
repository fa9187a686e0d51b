// MetaCode operators and eval: operators build engine expressions over the
// code instead of computing.
#include <vector>

#include "core/context.h"
#include "core/exceptions.h"
#include "core/interruptible.h"
#include "core/runtime_runs.h"
#include "core/pybind.h"
#include "krv/exceptions.h"
#include "krv/function_def.h"
#include "krv/operator_imp.h"
#include "krv/session.h"
#include "values/function_objects.h"
#include "values/operand.h"
#include "values/wrap.h"

namespace py = pybind11;

namespace pybind_kalvero {

namespace {

// Turns Python operators on a MetaCode into engine expressions, and runs such an expression in
// eval. Each operator passes an engine function name to the unary or binary helper, which looks
// the function up in the current session and has OperatorImp build the expression on the current
// heap. An IncompatibleTypeException raised on that path reaches Python as NotImplementedError;
// other exceptions pass unchanged. eval may work on the heap of a given connection instead.
[[noreturn]] void raiseNotImplemented(const krv::IncompatibleTypeException& e) {
    PyErr_SetString(PyExc_NotImplementedError, e.what());
    // The exception object takes over the Python error already pending when it is constructed, so
    // the error must be set first.
    throw py::error_already_set();
}

krv::ConstantSP operatorFunction(const char* name) {
    // Looked up anew for every operator, so the function comes from the session that is current
    // when the expression is built.
    krv::FunctionDefSP function = getCurrentSession()->getFunctionDef(name);
    return krv::ConstantSP(function);
}

// self op other, or (reflected) other op self. A conversion failure is raised,
// never NotImplemented: a MetaCode expression takes no other meaning.
py::object binaryCode(const char* name, const krv::ConstantSP& self, const py::object& other, bool reflected) {
    try {
        const krv::ConstantSP& code = checkValidReference(self);
        krv::Heap* heap = getCurrentHeap();
        krv::ConstantSP function = operatorFunction(name);
        krv::ConstantSP operand = toEngineValue(other);
        if (!reflected) {
            // expression takes the parts as they are written: for x - 5 the list is x, the
            // function, 5.
            std::vector<krv::ConstantSP> args{code, function, operand};
            return wrapConstant(krv::OperatorImp::expression(heap, args));
        }
        // binaryExpr takes both operands first and the function last. For 5 - x the reflected
        // method has x as self and 5 as other, so the list is 5, x, the function; the operand goes
        // first to stay on the left, which matters for subtraction, division and powers.
        std::vector<krv::ConstantSP> args{operand, code, function};
        return wrapConstant(krv::OperatorImp::binaryExpr(heap, args));
    } catch (const krv::IncompatibleTypeException& e) {
        // Does not return, so this path needs no return value.
        raiseNotImplemented(e);
    }
}

py::object unaryCode(const char* name, const krv::ConstantSP& self) {
    try {
        const krv::ConstantSP& code = checkValidReference(self);
        krv::Heap* heap = getCurrentHeap();
        // Here the function precedes its single operand, unlike in the binary list.
        std::vector<krv::ConstantSP> args{operatorFunction(name), code};
        return wrapConstant(krv::OperatorImp::expression(heap, args));
    } catch (const krv::IncompatibleTypeException& e) {
        raiseNotImplemented(e);
    }
}

}  // namespace

// Negation and subtraction are separate engine functions, "-_1" and "-_2".
py::object TervaneMetaCode::OperatorNeg() const { return unaryCode("-_1", value()); }
py::object TervaneMetaCode::OperatorAbs() const { return unaryCode("abs", value()); }

// Defines one method per line below; Reflected is true where self is the right operand. The
// comparisons have no reflected form because Python swaps them itself: 5 < x is tried as x > 5.
#define KRV_META_BINARY(Name, Function, Reflected) \
    py::object TervaneMetaCode::Name(py::object other) const { return binaryCode(Function, value(), other, Reflected); }

// The names follow the engine, not Python: true division is "\_2", written with an escaped
// backslash, and floor division is "/_2". Exchanging the two would still compile but change
// results.
KRV_META_BINARY(OperatorAdd, "+_2", false)
KRV_META_BINARY(OperatorAddR, "+_2", true)
KRV_META_BINARY(OperatorSub, "-_2", false)
KRV_META_BINARY(OperatorSubR, "-_2", true)
KRV_META_BINARY(OperatorMul, "*_2", false)
KRV_META_BINARY(OperatorMulR, "*_2", true)
KRV_META_BINARY(OperatorTrueDiv, "\\_2", false)
KRV_META_BINARY(OperatorTrueDivR, "\\_2", true)
KRV_META_BINARY(OperatorFloorDiv, "/_2", false)
KRV_META_BINARY(OperatorFloorDivR, "/_2", true)
KRV_META_BINARY(OperatorMod, "%_2", false)
KRV_META_BINARY(OperatorModR, "%_2", true)
KRV_META_BINARY(OperatorPow, "pow", false)
KRV_META_BINARY(OperatorPowR, "pow", true)
KRV_META_BINARY(OperatorLT, "<_2", false)
KRV_META_BINARY(OperatorLE, "<=_2", false)
KRV_META_BINARY(OperatorEQ, "==_2", false)
KRV_META_BINARY(OperatorNE, "!=_2", false)
KRV_META_BINARY(OperatorGT, ">_2", false)
KRV_META_BINARY(OperatorGE, ">=_2", false)
KRV_META_BINARY(OperatorAnd, "&_2", false)
KRV_META_BINARY(OperatorAndR, "&_2", true)
KRV_META_BINARY(OperatorOr, "|_2", false)
KRV_META_BINARY(OperatorOrR, "|_2", true)
KRV_META_BINARY(OperatorXor, "^_2", false)
KRV_META_BINARY(OperatorXorR, "^_2", true)

#undef KRV_META_BINARY

py::object TervaneMetaCode::eval(py::object connection) const {
    // Set by either branch below: without a connection eval uses the same current heap as the
    // operators, otherwise the heap of the connection given.
    krv::Heap* heap = nullptr;
    if (connection.is_none()) {
        heap = getCurrentHeap();
    } else {
        py::object target = connection.attr("__tn_connection__");  // AttributeError as raised
        if (target.is_none() || !py::isinstance<TervaneConnection>(target))
            throw BindProgrammingException("Invalid Connection.");
        heap = target.cast<TervaneConnection&>().getHeap();
    }
    // Checked after the connection, so with both wrong the connection is the one reported.
    std::vector<krv::ConstantSP> args{checkValidReference(value())};
    krv::ConstantSP result;
    // The code may call Python functions, also on engine threads; a Ctrl-C
    // ends its waits, with nothing applied.
    result = interruptiblyInRuntime([&] { return krv::OperatorImp::evaluate(heap, args); });
    return wrapConstant(result);
}

}  // namespace pybind_kalvero
