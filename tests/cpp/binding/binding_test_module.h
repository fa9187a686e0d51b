// The module every binding test shares: the value classes and the exception
// classes, registered once per process on first use, whatever test comes
// first. pybind11 keeps one Python class per C++ class per process, so tests
// must not register these classes on modules of their own.
#pragma once

#include "core/pybind.h"

namespace bindingtest {

// The shared module "_krv_binding_test", its classes registered.
pybind11::module_ valueModule();

}  // namespace bindingtest
