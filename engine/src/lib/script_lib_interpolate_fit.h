// Interpolation models: linearInterpolateFit and kroghInterpolateFit give a
// model dictionary that `predict` evaluates at new points.
#pragma once

#include <string>

#include "krv/constant.h"

namespace krv {
namespace lib {

// True when `kind` names an interpolation model.
bool isInterpolationModel(const std::string& kind);
// The model at every element of x (a scalar gives a scalar; nulls stay null).
ConstantSP predictInterpolation(const std::string& kind, const ConstantSP& model, const ConstantSP& x);

}  // namespace lib
}  // namespace krv
