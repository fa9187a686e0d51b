// Helpers shared by the null-handling, container and set built-ins.
#pragma once

#include <cmath>
#include <string>
#include <type_traits>
#include <vector>

#include "krv/function_def.h"
#include "krv/type_traits.h"
#include "lib/interpolation.h"
#include "lib/script_lib.h"

namespace krv {
namespace lib {

// Whether a stored unit is its type's null (a DOUBLE NaN counts as null).
template <class T>
inline bool unitIsNull(const T& v) {
    if constexpr (std::is_same<T, double>::value) return v == NULL_DOUBLE || std::isnan(v);
    else if constexpr (std::is_same<T, KalvString>::value) return v.empty();
    else return v == nullOf<T>();
}

// One flag per element of a vector (1 where null) written to `out`
// (resized to the vector's size); bulk over fast storage.
void nullFlags(const ConstantSP& x, std::vector<char>& out);

// A BOOL vector from flags.
VectorSP boolVector(const std::vector<char>& flags);

// Calls the engine's built-in `name` (never a user's function of that name).
ConstantSP callBuiltin(Heap* heap, const char* name, std::vector<ConstantSP> args);

// "<function>: the <what> must be ..." errors.
[[noreturn]] void argumentError(const char* function, const std::string& what, const std::string& must);

// An INT positions vector.
VectorSP positionsOf(const std::vector<INDEX>& positions);

// Rows `positions` of a vector, matrix or table.
ConstantSP takeRows(Heap* heap, const ConstantSP& x, const VectorSP& positions);

}  // namespace lib
}  // namespace krv
