// The one rule by which the types of two elements or columns combine.
#pragma once

#include "convert/type_request.h"

namespace converter {

// The common type of `a` and `b` in `out` (which may be `a` itself). True when
// usable; false, with `out` ANY and the unset scale, when the two cannot be
// combined. VOID gives way to the other type; ANY absorbs everything; equal
// codes must agree on their scales; two LOGICAL codes give BOOL; integral and
// floating codes give the larger code. Never throws.
bool getCommonType(TypeRequest a, TypeRequest b, TypeRequest& out);

}  // namespace converter
