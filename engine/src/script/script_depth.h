// How deep the interpreter may go on the current thread.
//
// Two bounds hold together: the number of script function calls in progress
// (the same limit across the threads that wait on each other through
// callOnThread), and the thread's stack, which the parser and the evaluator
// check at each level of their recursion, so that any mix of nested
// expressions and calls ends in an error before the stack runs out.
// Private to the engine.
#pragma once

#include <cstdint>

#pragma GCC visibility push(hidden)

namespace krv {
namespace script {

// The lowest stack address the interpreter's recursion may reach on this
// thread: a reserve above the end of the thread's stack is kept for the
// functions and operators called at the deepest level. 0 when the stack of
// the running code is unknown (then nothing is checked).
std::uintptr_t stackFloor();

// True when the caller runs below `floor` (from stackFloor()).
inline bool belowStackFloor(std::uintptr_t floor) {
    return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) < floor;
}

// Script function calls in progress on this thread, counting those of the
// threads waiting for it through callOnThread.
int callDepth();

// Counts one script function call for its lifetime; throws RuntimeException
// when more than MAX_CALL_DEPTH calls would be in progress.
constexpr int MAX_CALL_DEPTH = 256;
class CallDepthGuard {
public:
    CallDepthGuard();
    ~CallDepthGuard();
    CallDepthGuard(const CallDepthGuard&) = delete;
    CallDepthGuard& operator=(const CallDepthGuard&) = delete;
};

// Sets this thread's call depth for its lifetime: a thread that runs a call
// for a waiting thread starts from that thread's depth.
class InheritedCallDepth {
public:
    explicit InheritedCallDepth(int depth);
    ~InheritedCallDepth();
    InheritedCallDepth(const InheritedCallDepth&) = delete;
    InheritedCallDepth& operator=(const InheritedCallDepth&) = delete;

private:
    int saved_;
};

}  // namespace script
}  // namespace krv

#pragma GCC visibility pop
