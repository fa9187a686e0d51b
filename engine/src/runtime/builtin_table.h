// A table of native built-in functions, registered together (usually from a
// static initialiser of the file that implements them).
#pragma once

#include <cstddef>

#include "krv/builtin_registry.h"
#include "krv/function_def.h"

namespace krv {
namespace lib {

struct BuiltinEntry {
    const char* name;
    SystemFunctionEntry body;
    int minArgs, maxArgs;
};

// Registers every entry; `aggregation` marks them all as aggregate functions.
template <size_t N>
bool registerBuiltins(const BuiltinEntry (&entries)[N], bool aggregation = false) {
    for (const BuiltinEntry& e : entries) BuiltinRegistry::add(e.name, e.body, e.minArgs, e.maxArgs, aggregation);
    return true;
}

// Built-in bodies that make their results: every vector, pair or matrix
// they return is either one the body made for the call, whose storage
// nothing else holds, or one of the call's arguments itself; never a part
// of an argument, a value the body keeps, or a value reachable another way.
// A caller that finds such a result is none of the arguments it passed owns
// it alone. The file that implements a body declares it; a declaration is
// never withdrawn.
void declareMadeResult(SystemFunctionEntry body);
bool makesResult(SystemFunctionEntry body);

// Built-in bodies whose DOUBLE and FLOAT results hold no NaN or infinity
// by their own kernels (the arithmetic operators store the null for them as
// they compute): their results skip the pass that stores the null in place
// of NaN and the infinities after every other built-in's call
// (SystemFunction::call). A declaration is never withdrawn.
void declareFiniteResult(SystemFunctionEntry body);
bool givesFiniteResults(SystemFunctionEntry body);

template <size_t N>
bool declareMadeResults(const BuiltinEntry (&entries)[N]) {
    for (const BuiltinEntry& e : entries) declareMadeResult(e.body);
    return true;
}

}  // namespace lib
}  // namespace krv
