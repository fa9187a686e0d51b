// What a holder keeps of a value it is given: a value of its own, never an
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

// A copy for a holder to own: a scalar or a container copied, a value
// shared by design returned as it is. The copy carries none of the
// engine's reuse marks. A tuple's or a dictionary's elements are taken as
// they are and marked FLAG_SHARED, in the copy and the original alike: a
// nested assignment writes an unmarked element in place (it is its
// container's alone) and replaces a marked one by a changed copy of its own.
ConstantSP ownedCopy(const ConstantSP& value);

}  // namespace krv
