// The registry of built-in functions: name -> function definition.
//
// The library of built-ins registers into it (usually from a static
// initialiser of the file that implements them) and the interpreter and the
// runtime look names up in it; KalveroLib's built-in functions forward here.
// Every member is thread-safe and usable at any time, including static
// initialisation and the destruction of statics at exit.
#pragma once

#include <string>
#include <vector>

#include "krv/function_def.h"

namespace krv {

class BuiltinRegistry {
public:
    // Registers a function under its getScript() text ("module::name" or the
    // name), replacing an earlier one. Throws RuntimeException for an empty one.
    static void add(const FunctionDefSP& function);
    // Registers a native entry as a built-in function (type SYSTEM_FUNC).
    static FunctionDefSP add(const std::string& name, SystemFunctionEntry entry, int minParamCount,
                             int maxParamCount, bool aggregation = false);
    // The built-in function registered under `name`, or empty.
    static FunctionDefSP find(const std::string& name);
    // The 947 names the Python module publishes, in its order. A name is
    // found by find() only when the engine implements it.
    static const std::vector<std::string>& names();
};

}  // namespace krv
