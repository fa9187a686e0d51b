// Nulls that were infinities. The engine holds no infinities: a conversion
// from outside it (numpy arrays, Python sequences, pandas and Arrow columns)
// makes them nulls, as the engine's own arithmetic and every DOUBLE and FLOAT
// vector does. Such a conversion notes the rows of the DOUBLE or FLOAT vector
// it made whose nulls were infinities, so that a check that refuses a null
// there can say that the value was infinite. The note lives as long as the
// vector. The copies of rows that queries and the vectors' own copies, slices,
// gathers and appends make carry it over to the rows they fill; other changes
// do not keep it up: a noted row means something only while it still holds a
// null.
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

// Carries the note of `from` over to rows copied from it: row at + i of `to`
// holds row rows[i] of `from` for i in [0, n) (a position outside `from`
// holds none). Nothing is done unless `from` has a note, so copies call these
// whatever they copy.
void carryNotedRows(const Constant& from, Constant& to, const INDEX* rows, INDEX n, INDEX at);
void carryNotedRows(const Constant& from, Constant& to, const long long* rows, INDEX n, INDEX at);
// The same for a run: rows [at, at + n) of `to` hold rows [start, start + n)
// of `from`.
void carryNotedRun(const Constant& from, Constant& to, INDEX start, INDEX n, INDEX at);

inline void carryInfiniteNulls(const Constant& from, Constant& to, const INDEX* rows, INDEX n, INDEX at = 0) {
    if (hasInfiniteNulls(from)) carryNotedRows(from, to, rows, n, at);
}
inline void carryInfiniteNulls(const Constant& from, Constant& to, const long long* rows, INDEX n, INDEX at = 0) {
    if (hasInfiniteNulls(from)) carryNotedRows(from, to, rows, n, at);
}
inline void carryInfiniteNullRun(const Constant& from, Constant& to, INDEX start, INDEX n, INDEX at) {
    if (hasInfiniteNulls(from)) carryNotedRun(from, to, start, n, at);
}

// Drops the noted rows from `row` on, for a vector cut to `row` rows (0: all
// of them, for one cleared or rewritten whole).
void dropNotedRows(Constant& vector, INDEX row);
inline void dropInfiniteNulls(Constant& vector, INDEX row = 0) {
    if (hasInfiniteNulls(vector)) dropNotedRows(vector, row);
}

// Drops the note of a value being destroyed (Constant's destructor).
void forgetInfiniteNulls(const Constant* vector) noexcept;

}  // namespace krv
