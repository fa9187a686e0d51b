// What a name holds when it is given a value: a value of its own, never an
// object that a container, a column, a message or another name holds, so
// that no later write to one side shows through the other. Tables,
// functions, class instances, handles and code stay shared objects.
#pragma once

#include "krv/constant.h"

namespace krv {

// Values shared by design: tables, functions, class instances, handles,
// resources, data sources, code, and the message dictionaries the engine
// reuses (marked FLAG_REUSED).
bool sharedByDesign(const Constant& value);

// A value the engine reuses and rewrites in place from call to call (a
// message's scalar, marked FLAG_REUSED by its owner). A message dictionary
// itself is not one: a strategy that keeps the message sees it change.
inline bool reusedByEngine(const Constant& value) {
    return value.hasFlag(Constant::FLAG_REUSED) && !value.isDictionary();
}

// A copy for a name to own: a scalar or a container copied (a tuple's or a
// dictionary's elements are taken as they are: a script never writes an
// element in place, a nested write replaces the element it changes by a
// changed copy), a value shared by design returned as it is. The copy
// carries none of the engine's reuse marks.
ConstantSP ownedCopy(const ConstantSP& value);

}  // namespace krv
