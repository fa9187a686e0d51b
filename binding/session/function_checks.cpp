// Module functions that ask about engine functions and values.
#include "core/exceptions.h"
#include "core/pybind.h"
#include "core/registration.h"
#include "core/runtime.h"
#include "krv/function_def.h"
#include "krv/kalvero_lib.h"
#include "krv/session.h"
#include "values/function_objects.h"
#include "values/value_root.h"

namespace py = pybind11;

namespace pybind_kalvero {

namespace {

// Answers questions from Python about engine functions and values. A function object is unwrapped
// in two stages, first to its TervaneFunctionDef and then to the engine's function, and a check
// uses whichever stage it needs. An argument of the wrong Python type is refused with
// BindProgrammingException before its value is read. The lookup by name takes no object and asks a
// newly created session instead.
TervaneFunctionDef& functionDefOf(const py::object& func) {
    if (!py::isinstance<TervaneFunctionDef>(func)) throw BindProgrammingException("Except FunctionDef.");
    return func.cast<TervaneFunctionDef&>();
}

// The static_cast tests nothing at run time; it rests on the type test in functionDefOf.
const krv::FunctionDef& engineFunctionOf(const py::object& func) {
    const krv::ConstantSP& held = checkValidReference(functionDefOf(func).value());
    return static_cast<const krv::FunctionDef&>(*held);
}

bool checkAggregateFunction(const py::object& func, int argNums) {
    const krv::FunctionDef& function = engineFunctionOf(func);
    // The default of -1 asks only whether the function aggregates, whatever its argument count.
    if (argNums == -1) return function.isAggregation();
    if (!function.isAggregation()) return false;
    const int count = function.getAggregationCount();
    // A count of 0 accepts every arg_nums. Otherwise the two must agree: with a count of 2,
    // arg_nums 2 gives true and 1 gives false.
    return count == 0 || argNums == count;
}

bool checkIsNothing(const py::object& obj) {
    if (!py::isinstance<TervaneConstant>(obj)) throw BindProgrammingException("Except Constant.");
    return checkValidReference(obj.cast<const TervaneConstant&>().value())->isNothing();
}

// What a new session finds under the name; the caller's own session is not asked.
py::object getFunctionInfo(const std::string& name) {
    checkRuntimeInitialized();
    krv::SmartPointer<krv::Session> session = krv::KalveroLib::createSession();
    krv::FunctionDefSP function = session->getFunctionDef(name);
    // An unknown name is an answer, not an error: Python gets None instead of the dict.
    if (!function) return py::none();
    py::dict info;
    info["is_agg"] = function->isAggregation();
    info["is_seq"] = function->isSequential();
    info["min_param"] = function->getMinParamCount();
    info["max_param"] = function->getMaxParamCount();
    info["agg_count"] = static_cast<int>(function->getAggregationCount());
    return std::move(info);
}

}  // namespace

void registerFunctionDefChecks(py::module_& m) {
    m.def("check_aggregate_function", &checkAggregateFunction, py::arg("func"), py::arg("arg_nums") = -1);
    m.def("check_builtin_function", [](const py::object& func) { return functionDefOf(func).isBound(); },
          py::arg("func"));
    m.def("check_is_nothing", &checkIsNothing, py::arg("obj"));
    m.def("get_function_info", &getFunctionInfo, py::arg("name"));
}

}  // namespace pybind_kalvero
