// What a name holds when it is given a value (krv/ownership.h), and the
// engine's marks of the values it reuses.
#pragma once

#include "krv/constant.h"
#include "krv/ownership.h"

namespace krv {

// A value the engine reuses and rewrites in place from call to call (a
// message's scalar, marked FLAG_REUSED by its owner). A message dictionary
// itself is not one: a strategy that keeps the message sees it change.
inline bool reusedByEngine(const Constant& value) {
    return value.hasFlag(Constant::FLAG_REUSED) && !value.isDictionary();
}

// Whether `value` holds other values as objects: a tuple, or a dictionary
// of ANY values.
bool holdsObjects(const Constant& value);

}  // namespace krv
