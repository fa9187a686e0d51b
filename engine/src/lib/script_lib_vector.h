// What the files of the vector built-ins share.
#pragma once

#include "krv/constant.h"
#include "krv/types.h"

namespace krv {
namespace lib {

// The type two numeric types meet in: DOUBLE with a floating one, else the wider integral.
DATA_TYPE widerNumeric(DATA_TYPE a, DATA_TYPE b);

// Refuses anything but a vector or a pair, naming `function`.
void requireArray(const ConstantSP& v, const char* function);

}  // namespace lib
}  // namespace krv
