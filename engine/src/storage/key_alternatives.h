// The values a query's `where` of `=` and `in` compares a stored column with,
// as the stores' key lookups and partition pruning take them.
#pragma once

#include "krv/constant.h"
#include "krv/vector.h"

namespace krv {
namespace storage {

// Whether the `=` of a cell of a column of type `column` and a value of
// `value`'s kind is equality of their integers or of their texts (as the
// engine's comparison gives); floating values (0.0 and -0.0, NaN), decimals
// of other scales, binary and array values are left to the scan of every row.
bool keyComparable(DATA_TYPE column, const Constant& value);

// The alternatives of one condition (a scalar, or the plain vector after
// `in`) as a vector without nulls, or empty when they cannot be compared so.
VectorSP keyAlternatives(DATA_TYPE column, const ConstantSP& value);

// Whether `value` is a vector as long as the table's `rows` (more than one):
// `=` then compares element by element, so the condition is evaluated as
// written, never looked up.
bool mayCompareElementwise(const ConstantSP& value, INDEX rows);

}  // namespace storage
}  // namespace krv
