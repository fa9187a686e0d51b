// Vectors whose storage the caller fills completely: the storage is not
// initialised first (no fill pass, no zeroing beyond the kernel's own).
#pragma once

#include "krv/vector.h"

namespace krv {
namespace vecimpl {

// A vector like `like` (type, scale, symbol base) holding `size` unwritten
// contiguous units, and those units in `data`; empty when vectors of that
// type do not keep contiguous units.
VectorSP unfilledLike(const Vector& like, INDEX size, void*& data);

// A vector of `type` (a type of contiguous fixed-width units) holding
// `size` unwritten units, and those units in `data`; empty for other types.
VectorSP unfilledOf(DATA_TYPE type, INDEX size, void*& data);

// A new vector of `type` (one whose vectors keep contiguous units: the
// logical, integral, temporal and floating types) holding `size` unwritten
// units, and those units in `data`. The caller writes all of them, then
// sets the null flag. Throws RuntimeException for another type.
VectorSP unfilledVector(DATA_TYPE type, INDEX size, void*& data);

}  // namespace vecimpl
}  // namespace krv
