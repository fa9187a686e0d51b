// Compiling script functions to native JIT entries, and the services their
// callers use around those entries.
#pragma once

#include <string>
#include <vector>

#include "krv/function_def.h"
#include "krv/jit/kalv_class.h"

namespace krv {
namespace jit {

// Switch for compiling script functions. On by default. While it is off, a
// script function gives no native entry (FunctionDef::getVortanJitFuncPtr
// answers null) unless one was registered for it; entries already made stay
// valid. Set by the built-in setGlobalTJCompilable(flag).
void setGlobalCompilable(bool on);
bool isGlobalCompilable();

// Checks a script function's body against the instances its caller will
// pass: where parameterClasses[i] is a class and the body never assigns
// parameter i, every attribute the body reads or writes on that parameter
// must be one of the class's, and a literal written to an attribute must be
// one the attribute's type takes. Throws RuntimeException with the first
// fault, in the text a run would give for it ("Class 'C' has no attribute
// 'a' at line L, column C."). Functions that are not script functions pass.
void checkParameterClasses(const FunctionDefSP& function, const std::vector<KalvClassSP>& parameterClasses);

// Runs a native entry on behalf of `caller`, the name its errors should
// carry (such as a strategy callback's). A runtime error the entry raises is
// thrown on with its text after caller + ": ", unless a nested call already
// named its own caller; errors of the embedding program pass unchanged.
void callNamed(const std::string& caller, VortanJitEntry entry, char* result, Heap* heap, char* args, int count);

}  // namespace jit
}  // namespace krv
