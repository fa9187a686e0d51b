// The builders of MetaCodeContextImpl. Each works on the connection that was
// current when the context was made, entered or not.
#include <string>
#include <vector>

#include "core/context.h"
#include "core/exceptions.h"
#include "core/pybind.h"
#include "krv/expression.h"
#include "krv/function_def.h"
#include "krv/meta_code.h"
#include "krv/operator_imp.h"
#include "krv/scalar.h"
#include "krv/session.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "session/meta_code.h"
#include "values/function_objects.h"
#include "values/operand.h"
#include "values/wrap.h"

namespace py = pybind11;

namespace pybind_kalvero {

namespace {

// Builds engine code objects from the calls of a MetaCodeContext and hands them back as Python
// objects. The usual path is the same: arguments become engine constants in a vector whose order
// the engine function expects, that function makes the expression, and the result is wrapped.
// Results of OperatorImp are wrapped as they come, while plain values, table joiners and case
// expressions are first put inside an engine MetaCode. The case builder alone takes no plain
// values: its parts must already be MetaCode.
krv::ConstantSP text(const std::string& value) { return krv::ConstantSP(new krv::String(value)); }

// Takes the code by value and moves it on, so a temporary passed in is not counted once more.
py::object newMetaCode(krv::ConstantSP code) { return wrapConstant(krv::ConstantSP(new krv::MetaCode(std::move(code)))); }

// The code object a Python MetaCode stands for: the code inside an engine
// MetaCode, or the code value itself. Anything else is refused, never read
// as meta code.
krv::ConstantSP codeOf(py::handle item, const std::string& what) {
    if (!py::isinstance<TervaneMetaCode>(item)) throw BindProgrammingException("casewhen: " + what + " is not a MetaCode.");
    const krv::ConstantSP& value = item.cast<const TervaneMetaCode&>().value();
    // The Python type does not show what the object holds, so the engine value is tested as well;
    // an empty one is refused before getType is called on it.
    if (!value || value->getType() != krv::DT_CODE) throw BindProgrammingException("casewhen: " + what + " is not a MetaCode.");
    // The cast gives null for a code value that is not itself a MetaCode, and that value is then
    // returned unchanged.
    if (auto* meta = dynamic_cast<krv::MetaCode*>(value.get())) return meta->getCode();
    return value;
}

krv::ConstantSP codeVector(const py::list& items, const char* which) {
    krv::VectorSP codes = krv::Util::createVector(krv::DT_ANY, 0, static_cast<krv::INDEX>(items.size()));
    int position = 0;
    for (py::handle item : items) {
        // Counted from 1 for the message: a wrong second condition is reported as "element 2 of
        // the first list".
        ++position;
        codes->append(codeOf(item, "element " + std::to_string(position) + " of the " + which + " list"));
    }
    return codes;
}

}  // namespace

py::object MetaCodeContext::var(const std::string& name) {
    TervaneConnection* connection = getConnection();
    {
        // The guard covers the name test and the upload together and ends with this block, before
        // the expression is parsed.
        SessionGuard guard = connection->getSessionGuard();
        krv::Session* session = guard.session().get();
        if (session == nullptr) throw BindInterfaceException("Invalid Reference of Object.");
        // A name the session does not know is defined as void first.
        if (!session->getHeap()->contains(name)) session->upload({name}, {krv::Expression::void_});
    }
    std::vector<krv::ConstantSP> args{text(name)};
    return wrapConstant(krv::OperatorImp::parseExpression(connection->getHeap(), args));
}

py::object MetaCodeContext::col(const std::string& name, py::object qualifier) {
    krv::Heap* heap = getConnection()->getHeap();
    std::vector<krv::ConstantSP> args{text(name)};
    if (!qualifier.is_none()) {
        const auto table = qualifier.cast<std::string>();  // str, bytes or bytearray
        // The qualifier belongs in the fourth place, so two voids fill the second and third:
        // col("price", "t") passes price, void, void, t, while col("price") passes the name alone.
        args.push_back(krv::Expression::void_);
        args.push_back(krv::Expression::void_);
        args.push_back(text(table));
    }
    return wrapConstant(krv::OperatorImp::sqlCol(heap, args));
}

// The converted value itself becomes the code; parse, in contrast, hands its value to
// parseExpression.
py::object MetaCodeContext::constant(py::object value) { return newMetaCode(toEngineValue(value)); }

py::object MetaCodeContext::colAlias(py::object column, py::object alias) {
    krv::Heap* heap = getConnection()->getHeap();
    // Braced lists are evaluated from left to right, so when neither argument can be converted the
    // error of the column is the one raised.
    std::vector<krv::ConstantSP> args{toEngineValue(column), toEngineValue(alias)};
    return wrapConstant(krv::OperatorImp::sqlColAlias(heap, args));
}

py::object MetaCodeContext::parse(py::object value) {
    krv::Heap* heap = getConnection()->getHeap();
    std::vector<krv::ConstantSP> args{toEngineValue(value)};
    return wrapConstant(krv::OperatorImp::parseExpression(heap, args));
}

py::object MetaCodeContext::call(py::object function, py::args args) {
    // The cast refuses a Python object that is not a TervaneConstant, before the heap is asked for
    // or an argument is converted.
    const krv::ConstantSP& callee = checkValidReference(function.cast<const TervaneConstant&>().value());
    krv::Heap* heap = getConnection()->getHeap();
    // The callee has to come first, with the arguments after it in call order: call(f, 1, 2)
    // passes f, 1, 2.
    std::vector<krv::ConstantSP> values{callee};
    for (py::handle arg : args) values.push_back(toEngineValue(arg));
    return wrapConstant(krv::OperatorImp::makeCall(heap, values));
}

py::object MetaCodeContext::tableJoiner(const std::string& name, py::args args) {
    std::vector<krv::ConstantSP> values;
    // Converted before the guard is taken, so the session is held for the lookup of the name only.
    for (py::handle arg : args) values.push_back(toEngineValue(arg));
    krv::FunctionDefSP joiner;
    {
        SessionGuard guard = getConnection()->getSessionGuard();
        krv::Session* session = guard.session().get();
        if (session == nullptr) throw BindInterfaceException("Invalid Reference of Object.");
        joiner = session->getFunctionDefByName(name);
    }
    return newMetaCode(tableJoinerFactory.create(name, joiner, values));
}

py::object MetaCodeContext::caseWhen(py::list conditions, py::list values, py::object defaultValue) {
    // The conditions are checked in full before the values, and the default last, so the first
    // wrong item in that order is the one reported.
    krv::ConstantSP first = codeVector(conditions, "first");
    krv::ConstantSP second = codeVector(values, "second");
    krv::ConstantSP fallback = codeOf(defaultValue, "the default");
    return newMetaCode(krv::ConstantSP(new krv::CaseWhen(first, second, fallback)));
}

}  // namespace pybind_kalvero
