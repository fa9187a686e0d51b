// The one way into pybind11 for the binding. Every file of the binding that
// needs pybind11 includes this header and no pybind11 header directly, so
// every translation unit sees the same conversions: a type converted by
// value through the STL support, numpy arrays, and the binding's own casters.
// A caster missing from one translation unit would silently change how that
// unit converts the type (and break the one-definition rule).
#pragma once

#define KRV_BINDING_PYBIND_UMBRELLA 1

#include <pybind11/pybind11.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "core/casters.h"
