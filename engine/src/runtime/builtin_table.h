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

}  // namespace lib
}  // namespace krv
