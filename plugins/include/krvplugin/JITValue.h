// An engine value as a JIT value, shared by the add-ons' schema readers and
// strategy callers.
#pragma once

#include "krv/jit/vortan_value.h"

namespace krv {

// Scalars of BOOL..DOUBLE (but MONTH, MINUTE, DATETIME, NANOTIME,
// NANOTIMESTAMP) natively, everything else as a counted reference; null marked
// unless skipped; the value's lowest flag bit (temporary) is cleared.
void constantToJITValue(const ConstantSP& value, Vortan::VortanValue& out, bool skipNull);

}  // namespace krv
