// The matching rows of an equality join on one integral key, found through
// a hash table of the right keys (each key's rows chained in row order) and
// probed a morsel of left rows per task on the query worker pool; the
// morsels' matches are joined in order, so the pairs are the same for any
// number of workers.
#pragma once

#include <vector>

#include "krv/types.h"
#include "krv/vector.h"

namespace krv {
namespace opimpl {

// For each left row in order, its matches (equal keys; the null, read as
// the null LONG, matches the null) in right order, as pairs of INT vectors
// (leftRows[k], rightRows[k]); with `outer` an unmatched left row is kept
// once with right row -1.
void hashJoinRows(const long long* left, INDEX leftCount, const long long* right, INDEX rightCount, bool outer,
                  VectorSP& leftRows, VectorSP& rightRows);

}  // namespace opimpl
}  // namespace krv
