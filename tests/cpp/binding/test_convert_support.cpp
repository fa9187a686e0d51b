// Shared pieces of the conversion tests.
#include "test_convert_support.h"

#include <pybind11/embed.h>

#include "binding_test_module.h"
#include "krv/util.h"
#include "values/function_objects.h"

namespace py = pybind11;
using pybind_kalvero::TervaneFunctionDef;

namespace converttest {

namespace {

// Builds one dictionary on the first call and hands the same one out afterwards, so a class
// defined through exec() stays visible to later pyEval() calls, also in other tests. It is held by
// a plain pointer and not deleted, so no Python object is released during static destruction.
py::dict& scope() {
    static py::dict* s = [] {
        auto* d = new py::dict();
        py::exec(
            "import math\n"
            "import datetime as dt\n"
            "import numpy as np\n"
            "import pandas as pd\n"
            "from decimal import Decimal\n",
            *d);
        return d;
    }();
    return *s;
}

// The value classes, registered on the module the binding tests share.
void valueModule() { bindingtest::valueModule(); }

}  // namespace

py::object pyEval(const std::string& expression) { return py::eval(expression, scope()); }

void exec(const std::string& statements) { py::exec(statements, scope()); }

py::object wrap(const krv::ConstantSP& value) {
    // py::cast can only wrap a class that is already registered, so this comes first.
    valueModule();
    return py::cast(new TervaneFunctionDef(value, TervaneFunctionDef::ENGINE_FUNCTION, py::none(), false),
                    py::return_value_policy::take_ownership);
}

py::object wrapperClass() {
    valueModule();
    return py::type::of<TervaneFunctionDef>();
}

std::string describe(const krv::ConstantSP& value) {
    // An empty pointer has no type to ask for; a null engine value does, and gives e.g. "INT ".
    if (!value) return "<empty>";
    return krv::Util::getDataTypeString(value->getType()) + " " + value->getString();
}

}  // namespace converttest
