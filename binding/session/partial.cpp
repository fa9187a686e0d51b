// create_partial: fixes arguments of a function object by position or by
// keyword and returns a function object over the engine's partial function.
#include <vector>

#include "core/exceptions.h"
#include "core/pybind.h"
#include "core/registration.h"
#include "krv/expression.h"
#include "krv/function_def.h"
#include "krv/util.h"
#include "values/function_objects.h"
#include "values/operand.h"

namespace py = pybind11;

namespace pybind_kalvero {

namespace {

// Kinds of inspect.Parameter.
enum ParameterKind { POSITIONAL_ONLY = 0, POSITIONAL_OR_KEYWORD = 1, VAR_POSITIONAL = 2, KEYWORD_ONLY = 3, VAR_KEYWORD = 4 };

}  // namespace

py::object createPartial(TervaneFunctionDef& func, py::args args, py::kwargs kwargs) {
    const py::object signature = func.signature() ? func.signature() : py::none();
    py::dict parameters(signature.attr("parameters"));  // AttributeError without a signature

    // An alias fixes the parameter it names (the alias stays in the dict).
    for (py::handle key : py::list(kwargs.attr("keys")())) {
        auto alias = func.meta().find(key.cast<std::string>());
        if (alias != func.meta().end()) kwargs[py::str(alias->second)] = kwargs[key];
    }

    const std::size_t given = args.size();
    std::size_t position = 0;
    std::size_t trailingOpen = 0;
    std::vector<krv::ConstantSP> values;
    py::list open;
    for (auto item : parameters) {
        py::handle parameter = item.second;
        if (position < given) {
            values.push_back(toEngineValue(args[position++]));
            continue;
        }
        switch (parameter.attr("kind").cast<int>()) {
            case POSITIONAL_ONLY:
                values.push_back(krv::Expression::void_);
                open.append(parameter);
                break;
            case POSITIONAL_OR_KEYWORD: {
                py::object name = parameter.attr("name");
                if (kwargs.contains(name)) {
                    values.push_back(toEngineValue(kwargs[name]));
                    trailingOpen = 0;
                } else {
                    ++trailingOpen;
                    values.push_back(krv::Expression::void_);
                    open.append(parameter);
                }
                break;
            }
            case VAR_POSITIONAL:
                open.append(parameter);
                break;
            case KEYWORD_ONLY:
                throw BindNotSupportedException("unsupport keyword_only param.");
            default:
                throw BindNotSupportedException("unsupport create PartialFunctionDef with **kwargs.");
        }
    }
    // The open places after the last keyword-fixed one are left to the call.
    values.resize(values.size() - trailingOpen);

    const krv::ConstantSP& held = checkValidReference(func.value());
    krv::FunctionDefSP function(static_cast<krv::FunctionDef*>(held.get()));
    krv::ConstantSP partial(krv::Util::createPartialFunction(function, values));
    py::object newSignature = py::module_::import("inspect").attr("Signature")(open);
    return py::cast(new TervaneFunctionDef(partial, TervaneFunctionDef::PARTIAL_FUNCTION, newSignature, false),
                    py::return_value_policy::take_ownership);
}

void registerCreatePartial(py::module_& m) { m.def("create_partial", &createPartial); }

}  // namespace pybind_kalvero
