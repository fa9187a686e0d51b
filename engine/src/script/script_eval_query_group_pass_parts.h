// Evaluator of the script language: what the shares of a group by's
// aggregate pass (script_eval_query_group_pass*.cpp) have in common.
#pragma once

#include <algorithm>

#include "krv/constant.h"
#include "krv/types.h"
#include "krv/vector.h"
#include "runtime/worker_pool.h"

namespace krv {
namespace script {
namespace passimpl {

// Rows a pass hands its aggregates at a time.
constexpr INDEX BLOCK = 1024;

// Groups up to this many keep several accumulators each, taken by rows in
// turn, so that a group's next row rarely waits on the sum its last one is
// still writing.
constexpr INDEX SPLIT_GROUPS = 1 << 16;
// Integral sums keep four totals per group only up to this many groups
// (32 KiB of totals, within the first-level cache): past it a group's rows
// seldom follow each other closely, and four times the totals missed that
// cache (bench_query grp_sum_avg_5000's sum(qty) at 30M rows: 61 ms of
// CPU on one worker and 69 ms on eight with the totals split, 50 ms and
// 56 ms without). Double sums in parts of a split pass keep two
// accumulators per group up to as many (see GroupDoubleSums).
constexpr INDEX SPLIT_TOTALS = 1024;

// Calls f(from, to) for ranges of the entries [0, groups) that a join of
// `parts` parts' accumulators goes through, on the worker pool when the
// entries of all parts are many: each entry is joined in part order all
// the same, so the results do not depend on the ranges. (A join of 64
// parts of 5000 entries on one thread was a sixth of grp_sum_avg_5000's
// time with 8 workers.)
template <class F>
void forEntryRanges(INDEX groups, INDEX parts, F&& f) {
    constexpr INDEX RANGE = 1024;
    if (parts < 2 || static_cast<long long>(groups) * parts < (1 << 17) || groups < 2 * RANGE) {
        f(INDEX(0), groups);
        return;
    }
    pool::parallelFor((groups + RANGE - 1) / RANGE,
                      [&](INDEX t) { f(t * RANGE, std::min<INDEX>(groups, (t + 1) * RANGE)); });
}

inline const Vector& vectorOf(const ConstantSP& column) { return *static_cast<const Vector*>(column.get()); }

}  // namespace passimpl
}  // namespace script
}  // namespace krv
