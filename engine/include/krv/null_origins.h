// Nulls that were infinities. The engine holds no infinities: a conversion
// from outside it (numpy and pandas arrays) makes them nulls, as the engine's
// own arithmetic does. Such a conversion may note the rows of the DOUBLE or
// FLOAT vector it made whose nulls were infinities, so that a check that
// refuses a null there can say that the value was infinite. The note lives as
// long as the vector and is not kept up by its later changes: a noted row
// means something only while it still holds a null.
#pragma once

#include <cstddef>

#include "krv/constant.h"
#include "krv/types.h"

namespace krv {

// The flag (in the value's flag word) of a value that carries a note.
constexpr unsigned short FLAG_INFINITE_NULLS = 0x2000;

// Adds rows[0, count) (ascending) to the note of `vector`.
void noteInfiniteNulls(Constant& vector, const INDEX* rows, std::size_t count);

inline bool hasInfiniteNulls(const Constant& vector) { return vector.hasFlag(FLAG_INFINITE_NULLS); }

// Whether row `row` of `vector` is noted.
bool wasInfinite(const Constant& vector, INDEX row);

// Drops the note of a value being destroyed (Constant's destructor).
void forgetInfiniteNulls(const Constant* vector) noexcept;

}  // namespace krv
