// What a where condition says of the partitions of a stored table whose rows
// can satisfy it: the query layer describes the condition (which column each
// part reads, how to evaluate it over given values, and, for a comparison of
// the column or of a non-decreasing function of it, the intervals it keeps),
// and the table finds the partitions no row of which can satisfy it (a read,
// an update and a delete then never read them).
#pragma once

#include <functional>
#include <vector>

#include "krv/constant.h"

namespace krv {
namespace storage {

enum class BoundOp { Lt, Le, Gt, Ge };

struct PartitionCondition {
    // ANY: says nothing of the partitioning columns; AND, OR: of the kids;
    // COLUMN: a condition on the values of `column` alone.
    enum Kind { ANY, AND, OR, COLUMN };
    Kind kind = ANY;
    std::vector<PartitionCondition> kids;
    INDEX column = -1;
    // COLUMN: the condition's verdicts for `values` (a vector of the
    // column's values): a BOOL vector as long, true where a row holding that
    // value satisfies it; null when it cannot be told (every value may).
    std::function<ConstantSP(const ConstantSP& values)> holds;

    // COLUMN, when the condition is key(column) within one of `intervals`
    // (key the column itself, `identity`, or a non-decreasing function of it,
    // never null for a value that is not): `compare(values, op, bound)` gives
    // key(value) op bound for each value, as `holds` gives.
    struct Interval {
        ConstantSP low, high;  // null: no such end
        bool lowOpen = false, highOpen = false;
    };
    bool ranged = false;
    bool identity = false;
    std::vector<Interval> intervals;
    std::function<ConstantSP(const ConstantSP& values, BoundOp op, const ConstantSP& bound)> compare;
    // COLUMN of `column = v` or `column in v`: the values v (a scalar or a
    // vector); null for any other condition.
    ConstantSP equals;
};

}  // namespace storage
}  // namespace krv
