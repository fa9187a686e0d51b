// create_partial: fixes arguments of a function object by position or by
// keyword and returns a function object over the engine's partial function.
#include <string>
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

// The name a refusal gives for the function being bound.
std::string partialName(const krv::FunctionDef& function) {
    return function.getName().empty() ? std::string("the function") : "'" + function.getName() + "'";
}

// A function object without a Python signature (a built-in wrapper) binds
// leading values by position only; its engine function says how many it takes.
py::object partialWithoutSignature(const krv::FunctionDefSP& function, const py::args& args,
                                   const py::kwargs& kwargs) {
    // Refused before a value is converted; the message names just the first keyword.
    if (!kwargs.empty()) {
        const std::string key = py::str(*kwargs.begin()->first);
        throw BindProgrammingException("create_partial: " + partialName(*function) +
                                       " has no named parameters; give its values by position, not '" + key +
                                       "'.");
    }
    const int most = function->getMaxParamCount();
    // A negative maximum is taken as no limit. With a maximum of 2, two values pass and three are
    // refused.
    if (most >= 0 && args.size() > static_cast<std::size_t>(most)) {
        throw BindProgrammingException("create_partial: " + partialName(*function) + " takes at most " +
                                       std::to_string(most) + " arguments, " + std::to_string(args.size()) +
                                       " given.");
    }
    std::vector<krv::ConstantSP> values;
    values.reserve(args.size());
    for (py::handle arg : args) values.push_back(toEngineValue(arg));
    krv::ConstantSP partial(krv::Util::createPartialFunction(function, values));
    // take_ownership hands the new object to Python, which deletes it along with its last
    // reference.
    return py::cast(new TervaneFunctionDef(partial, TervaneFunctionDef::PARTIAL_FUNCTION, py::none(), false),
                    py::return_value_policy::take_ownership);
}

}  // namespace

// Walks the signature in order, adding a value for each fixed place and a void for each open one,
// and collects the open parameters for the signature of the result. For f(a, b, c) with 1 given by
// position and c=3, the values are 1, void, 3 and the new signature is (b).
py::object createPartial(TervaneFunctionDef& func, py::args args, py::kwargs kwargs) {
    const krv::ConstantSP& held = checkValidReference(func.value());
    krv::FunctionDefSP function(static_cast<krv::FunctionDef*>(held.get()));
    // An empty signature and a None one are treated alike: without parameters to walk, values can
    // be bound by position only.
    if (!func.signature() || func.signature().is_none()) return partialWithoutSignature(function, args, kwargs);
    // Copies the read-only mapping into a dict, which keeps its order; the loop below relies on
    // that order to match values to places.
    py::dict parameters(func.signature().attr("parameters"));

    // An alias fixes the parameter it names (the alias stays in the dict).
    py::set aliases;
    // Goes through a copy of the keys, because the body may add the real name to kwargs and a dict
    // must not grow while it is iterated.
    for (py::handle key : py::list(kwargs.attr("keys")())) {
        auto alias = func.meta().find(key.cast<std::string>());
        if (alias != func.meta().end()) {
            kwargs[py::str(alias->second)] = kwargs[key];
            // Remembered for the check after the loop, which would otherwise refuse the alias as a
            // name no parameter has.
            aliases.add(key);
        }
    }

    const std::size_t given = args.size();
    std::size_t position = 0;
    std::size_t trailingOpen = 0;
    bool variadic = false;
    py::set used;
    std::vector<krv::ConstantSP> values;
    py::list open;
    for (auto item : parameters) {
        py::handle parameter = item.second;
        const int kind = parameter.attr("kind").cast<int>();
        if (kind == VAR_POSITIONAL) variadic = true;
        if (position < given) {
            // A variadic place takes every remaining positional value.
            do {
                // Raises position for each value taken, so an ordinary parameter takes one and a
                // variadic one runs until position reaches given.
                values.push_back(toEngineValue(args[position++]));
            } while (kind == VAR_POSITIONAL && position < given);
            // A place filled by position is not added to used. Giving f(a) both 1 and a=2
            // therefore leaves the keyword a unclaimed, and the check after the loop refuses it.
            continue;
        }
        switch (kind) {
            // This kind cannot be fixed by name, so kwargs is not asked; a void keeps the place
            // for the call.
            case POSITIONAL_ONLY:
                values.push_back(krv::Expression::void_);
                open.append(parameter);
                break;
            case POSITIONAL_OR_KEYWORD: {
                py::object name = parameter.attr("name");
                if (kwargs.contains(name)) {
                    values.push_back(toEngineValue(kwargs[name]));
                    used.add(name);
                    // A fixed value turns the open places before it into inner ones, whose voids
                    // must stay so that this value keeps its position; only open places after it
                    // can still be cut.
                    trailingOpen = 0;
                } else {
                    // Counts the voids that end the list. For f(a, b, c) with only 1 given, the
                    // list is 1, void, void and the count 2, so the resize after the loop leaves
                    // just 1, while b and c remain in the new signature.
                    ++trailingOpen;
                    values.push_back(krv::Expression::void_);
                    open.append(parameter);
                }
                break;
            }
            case VAR_POSITIONAL:
                // Adds no void, since a variadic parameter has no fixed number of places; it only
                // stays in the new signature.
                open.append(parameter);
                break;
            case KEYWORD_ONLY:
                throw BindNotSupportedException("unsupport keyword_only param.");
            default:
                throw BindNotSupportedException("unsupport create PartialFunctionDef with **kwargs.");
        }
    }
    // Values that bind nothing are refused rather than dropped.
    if (position < given && !variadic) {
        // Each parameter took one value to get here, so position equals the number of places: f(a,
        // b) given three values reports at most 2 arguments, 3 given.
        throw BindProgrammingException("create_partial: " + partialName(*function) + " takes at most " +
                                       std::to_string(position) + " arguments, " + std::to_string(given) +
                                       " given.");
    }
    for (py::handle key : py::list(kwargs.attr("keys")())) {
        // What passes neither test matched no open parameter, such as a misspelt name or one
        // already filled by position.
        if (used.contains(key) || aliases.contains(key)) continue;
        throw BindProgrammingException("create_partial: " + partialName(*function) + " has no parameter '" +
                                       key.cast<std::string>() + "' that a keyword can fix.");
    }
    // The open places after the last keyword-fixed one are left to the call.
    values.resize(values.size() - trailingOpen);

    krv::ConstantSP partial(krv::Util::createPartialFunction(function, values));
    // The open parameters are in their original order, which Signature requires: it rejects kinds
    // that are out of order.
    py::object newSignature = py::module_::import("inspect").attr("Signature")(open);
    return py::cast(new TervaneFunctionDef(partial, TervaneFunctionDef::PARTIAL_FUNCTION, newSignature, false),
                    py::return_value_policy::take_ownership);
}

// Needs no argument names: everything after the function object is collected by the args and
// kwargs parameters.
void registerCreatePartial(py::module_& m) { m.def("create_partial", &createPartial); }

}  // namespace pybind_kalvero
