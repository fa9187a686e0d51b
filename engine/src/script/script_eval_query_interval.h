// The bins that a group by on interval(time, duration, fill) leaves out,
// added to the grouped result and filled (script_eval_query_interval.cpp).
#pragma once

#include <functional>

#include "script/script_eval.h"

#pragma GCC visibility push(hidden)

namespace krv {
namespace script {

// When the last group by key is a call of `interval`, adds a row for every
// bin between two rows of one group of the other keys and fills its columns
// by the call's fill argument. `evaluate` evaluates the call's arguments.
void fillIntervalBins(QueryRun& run, const std::function<ConstantSP(const Node&)>& evaluate);

}  // namespace script
}  // namespace krv

#pragma GCC visibility pop
