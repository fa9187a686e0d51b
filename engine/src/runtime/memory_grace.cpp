// The grace scopes of a thread's memory budget (krv/memory_budget.h).
#include "krv/memory_budget.h"

namespace krv {
namespace detail {
thread_local int graceDepth = 0;
}  // namespace detail
}  // namespace krv
