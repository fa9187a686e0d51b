// The engine's built-in functions as module attributes: one static FunctionDef
// wrapper per engine built-in, published as "_" + name and bound to the
// engine function of that name by every start of the runtime.
#pragma once

#include <string>
#include <unordered_map>

namespace krv { class Session; }

namespace pybind_kalvero {

class TervaneFunctionDef;

// As many as krv::KalveroLib::builtinFunctionNames() lists, in its order
// (ascending byte order of the engine names, such as "append!").
constexpr int BUILTIN_FUNCTION_COUNT = 947;

// Wrapper k belongs to engine name k; made at load time.
extern TervaneFunctionDef builtinFunctionDefs[BUILTIN_FUNCTION_COUNT];
// Engine name -> the wrapper bound to it; filled by bindBuiltinFunction.
extern std::unordered_map<std::string, TervaneFunctionDef*> builtinFunctions;

// Whether `function` is one of the static built-in wrappers.
bool isBuiltinWrapper(const TervaneFunctionDef& function);

// The attribute name of an engine name: "_" + name, a trailing "!" as "_".
std::string builtinAttributeName(const std::string& engineName);

// Makes `wrapper` hold the engine function `name` of `session` (none when the
// session has no such function), marks it bound and records it.
void bindBuiltinFunction(TervaneFunctionDef& wrapper, const std::string& name, krv::Session* session);
// Binds every wrapper through the calling thread's session; InterfaceError
// when the runtime is not started.
void bindBuiltinFunctions();

}  // namespace pybind_kalvero
