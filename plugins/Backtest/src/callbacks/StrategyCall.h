// Calling a stored strategy callback. A callback the strategy did not give is
// either absent or the empty placeholder (JITEmptyFunctionDef); both are
// skipped.
#pragma once

#include <vector>

#include "util/PluginTypeUtils.h"

namespace krv {
namespace BacktestPlugin {

// Whether a stored strategy callback is absent or the empty placeholder.
inline bool isEmptyCallback(const FunctionDefSP& function) {
    return function.isNull() || dynamic_cast<JITEmptyFunctionDef*>(function.get()) != nullptr;
}

// Calls a strategy callback with `args` unless it is absent or the empty
// placeholder; the result is dropped.
inline void callStrategy(Heap* heap, const FunctionDefSP& function, std::vector<ConstantSP>& args) {
    if (!isEmptyCallback(function)) function->call(heap, args);
}

}  // namespace BacktestPlugin
}  // namespace krv
