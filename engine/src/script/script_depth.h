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

// Per-thread depth state; zero-initialised (`__thread`: no initialiser runs,
// so reading it costs no call beyond the thread-local access itself).
struct ThreadDepth {
    std::uintptr_t low;    // the thread's stack, once read
    std::uintptr_t high;
    std::uintptr_t floor;  // low plus the reserve; 0 when the stack is unknown
    bool stackRead;
    int calls;             // script function calls in progress
};
extern __thread ThreadDepth threadDepth;

// The stack pointer of the calling code (read without making the caller keep
// a frame pointer).
inline std::uintptr_t stackPointer() {
#if defined(__x86_64__)
    std::uintptr_t sp;
    asm("mov %%rsp, %0" : "=r"(sp));
    return sp;
#elif defined(__aarch64__)
    std::uintptr_t sp;
    asm("mov %0, sp" : "=r"(sp));
    return sp;
#else
    return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
#endif
}

// Reads the bounds of the thread's stack into `depth` (once per thread).
void readThreadStack(ThreadDepth& depth);

// The lowest stack address the interpreter's recursion may reach on the
// thread of `depth`: a reserve above the end of its stack is kept for the
// functions and operators called at the deepest level. 0 when the stack of
// the running code is unknown (then nothing is checked).
inline std::uintptr_t stackFloor(ThreadDepth& depth) {
    if (__builtin_expect(!depth.stackRead, 0)) readThreadStack(depth);
    const std::uintptr_t here = stackPointer();
    // Code running on another stack (a coroutine, a signal stack) is not checked.
    return here > depth.low && here <= depth.high ? depth.floor : 0;
}
inline std::uintptr_t stackFloor() { return stackFloor(threadDepth); }

// True when the caller runs below `floor` (from stackFloor()).
inline bool belowStackFloor(std::uintptr_t floor) { return stackPointer() < floor; }

// Script function calls in progress on this thread, counting those of the
// threads waiting for it through callOnThread.
inline int callDepth() { return threadDepth.calls; }

constexpr int MAX_CALL_DEPTH = 256;

// Counts one script function call for its lifetime; throws RuntimeException
// when more than MAX_CALL_DEPTH calls would be in progress.
class CallDepthGuard {
public:
    CallDepthGuard() : depth_(threadDepth) {
        if (++depth_.calls > MAX_CALL_DEPTH) {
            --depth_.calls;
            throwTooDeep();
        }
    }
    ~CallDepthGuard() { --depth_.calls; }
    CallDepthGuard(const CallDepthGuard&) = delete;
    CallDepthGuard& operator=(const CallDepthGuard&) = delete;

    // stackFloor() of the calling thread.
    std::uintptr_t stackFloor() const { return script::stackFloor(depth_); }

private:
    [[noreturn]] static void throwTooDeep();

    ThreadDepth& depth_;
};

// Sets this thread's call depth for its lifetime: a thread that runs a call
// for a waiting thread starts from that thread's depth.
class InheritedCallDepth {
public:
    explicit InheritedCallDepth(int calls) : saved_(threadDepth.calls) { threadDepth.calls = calls; }
    ~InheritedCallDepth() { threadDepth.calls = saved_; }
    InheritedCallDepth(const InheritedCallDepth&) = delete;
    InheritedCallDepth& operator=(const InheritedCallDepth&) = delete;

private:
    int saved_;
};

}  // namespace script
}  // namespace krv

#pragma GCC visibility pop
