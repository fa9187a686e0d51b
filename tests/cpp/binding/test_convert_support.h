// Shared pieces of the conversion tests: Python evaluation in a scope with the
// usual modules, engine-value wrappers without the module, and result texts.
#pragma once

#include <string>

#include "core/pybind.h"
#include "krv/constant.h"

namespace converttest {

// The value of a Python expression; numpy as np, pandas as pd, decimal.Decimal
// as Decimal, datetime as dt and math are in scope.
pybind11::object pyEval(const std::string& expression);
// Runs Python statements in the same scope (to define helper classes).
void exec(const std::string& statements);

// A Python value wrapper (a FunctionDef object of a test module) holding
// `value`; an empty value gives a wrapper that holds none.
pybind11::object wrap(const krv::ConstantSP& value);
// The Python class of the wrappers made by wrap().
pybind11::object wrapperClass();

// "<TYPE> <text>" of an engine value, e.g. "INT 5", "DOUBLE " for a null.
std::string describe(const krv::ConstantSP& value);

}  // namespace converttest
