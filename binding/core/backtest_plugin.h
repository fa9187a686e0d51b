// The backtest add-on's functions as Python function objects: made when the
// module is loaded, published on the module at import.
#pragma once

#include <vector>

#include "core/pybind.h"
#include "values/function_objects.h"

namespace pybind_kalvero {

// The 39 published engine functions of the backtest add-on, in publication
// order: kind 3 (plugin system function), no signature, bound from the start.
// Not entered in builtinFunctions: tv_init and tv_uninit do not touch them.
extern std::vector<TervaneFunctionDef> backtestFunctionDefs;

// The shutdown callback: drops every engine the add-on still lists, on the
// heap of the current context; the first failing drop ends it.
void dropAllBacktestEngines();

}  // namespace pybind_kalvero
