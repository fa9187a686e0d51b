// Publishing and binding the built-in function wrappers.
#include "core/builtins.h"

#include <functional>
#include <stdexcept>
#include <vector>

#include "core/context.h"
#include "core/pybind.h"
#include "core/registration.h"
#include "core/runtime.h"
#include "docs/builtin_docs.h"
#include "krv/function_def.h"
#include "krv/kalvero_lib.h"
#include "krv/session.h"
#include "values/function_objects.h"

namespace py = pybind11;

namespace pybind_kalvero {

namespace {

const std::vector<std::string>& builtinNames() {
    const std::vector<std::string>& names = krv::KalveroLib::builtinFunctionNames();
    if (names.size() != static_cast<std::size_t>(BUILTIN_FUNCTION_COUNT))
        throw std::logic_error("the engine lists " + std::to_string(names.size()) + " built-in functions, the module " +
                               std::to_string(BUILTIN_FUNCTION_COUNT));
    return names;
}

}  // namespace

bool isBuiltinWrapper(const TervaneFunctionDef& function) {
    const std::less<const TervaneFunctionDef*> before;
    return !before(&function, builtinFunctionDefs) && before(&function, builtinFunctionDefs + BUILTIN_FUNCTION_COUNT);
}

std::string builtinAttributeName(const std::string& engineName) {
    std::string name = "_" + engineName;
    if (name.back() == '!') name.back() = '_';
    return name;
}

void bindBuiltinFunction(TervaneFunctionDef& wrapper, const std::string& name, krv::Session* session) {
    wrapper.setFunction(session->getFunctionDef(name));
    wrapper.setBound(true);
    builtinFunctions[name] = &wrapper;
}

void bindBuiltinFunctions() {
    checkRuntimeInitialized();
    const std::vector<std::string>& names = builtinNames();
    krv::Session* session = getCurrentSession();
    for (int k = 0; k < BUILTIN_FUNCTION_COUNT; ++k) bindBuiltinFunction(builtinFunctionDefs[k], names[k], session);
}

// The module refers to the static wrappers without owning them, so each
// attribute shows the wrapper's current state (bound or not). Each attribute
// carries the documentation line of its function in its own instance
// dictionary, which help() and editors show; the class itself has no doc.
void registerBuiltinAttributes(py::module_& m) {
    const std::vector<std::string>& names = builtinNames();
    const std::unordered_map<std::string, std::string>& docs = builtinDocTexts();
    for (int k = 0; k < BUILTIN_FUNCTION_COUNT; ++k) {
        py::object wrapper = py::cast(&builtinFunctionDefs[k], py::return_value_policy::reference);
        auto doc = docs.find(names[k]);
        if (doc != docs.end()) wrapper.attr("__doc__") = py::str(doc->second);
        m.add_object(builtinAttributeName(names[k]).c_str(), wrapper);
    }
}

}  // namespace pybind_kalvero
