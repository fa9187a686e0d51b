// The matching rows of an equality join on one integral key. The right
// keys are put in a table (directly indexed by value when they span a range
// of a few times their count, else open-addressed by hash), each key's rows
// chained in row order; the left rows are probed by morsels on the query
// workers twice: once to count each morsel's matches, once to write them
// at their places, so the pairs come in the order one thread finds them
// for any number of workers.
#pragma once

#include "core/block_cache.h"
#include "krv/types.h"

namespace krv {

class Vector;

namespace opimpl {

// The pairs of a join: leftRows[k], rightRows[k] for k < count; `pairs`
// is how many there are, and nothing is written when they pass the
// longest vector.
struct JoinRows {
    Scratch<INDEX> leftRows, rightRows;
    INDEX count = 0;
    long long pairs = 0;
    bool unmatched = false;  // a left row without a match (kept when outer)
    bool oneEach = false;    // every left row with at most one match
};

// For each left row in order, its matches (equal keys read as LONG; the
// null matches the null) in right order; with `outer` an unmatched left
// row is kept once with right row -1. The keys are vectors of an integral
// or temporal type.
void hashJoinRows(const Vector& left, const Vector& right, bool outer, JoinRows& out);

}  // namespace opimpl
}  // namespace krv
