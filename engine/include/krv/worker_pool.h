// The engine's pool of query workers as code outside the engine uses it: its
// size and its parallel loop. runtime/worker_pool.h describes the pool and
// adds the helpers the engine's kernels split their work with.
#pragma once

#include <functional>

#include "krv/types.h"

namespace krv {
namespace pool {

// The pool's size: the threads a query may use, the caller's included (>= 1).
int workerCount();

// Whether n elements of whole-column work are worth splitting across the
// pool: the rule the engine's own kernels follow (enough elements, more
// than one worker).
bool worthSplitting(INDEX n);

// Runs body(i) for every i in [0, tasks) on the pool and the calling
// thread, and returns when all have run. The first exception a body throws
// is thrown here after every started body has returned; bodies not yet
// started then do not run.
void parallelFor(INDEX tasks, const std::function<void(INDEX)>& body);

}  // namespace pool
}  // namespace krv
