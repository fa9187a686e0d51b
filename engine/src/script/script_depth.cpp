// Bounds of the interpreter's depth: the thread's stack and the call depth.
#include "script/script_depth.h"

#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <string>

#include "krv/exceptions.h"

namespace krv {
namespace script {
namespace {

// The reserve kept below the interpreter's deepest frame: a quarter of the
// thread's stack, at least 128 KiB and at most 1 MiB (never more than half).
constexpr std::size_t MIN_STACK_RESERVE = 128 * 1024;
constexpr std::size_t MAX_STACK_RESERVE = 1024 * 1024;

struct ThreadStack {
    std::uintptr_t low;
    std::uintptr_t high;
    std::uintptr_t floor;
    bool read;
};
thread_local ThreadStack threadStack;  // zero-initialised: not read yet

// Reads the bounds of the running thread's stack once per thread.
void readThreadStack(ThreadStack& stack) {
    stack.read = true;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void* address = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attr, &address, &size) == 0 && address && size > 0) {
        stack.low = reinterpret_cast<std::uintptr_t>(address);
        stack.high = stack.low + size;
        const std::size_t reserve = std::min({std::max(size / 4, MIN_STACK_RESERVE), MAX_STACK_RESERVE, size / 2});
        stack.floor = stack.low + reserve;
    }
    pthread_attr_destroy(&attr);
}

thread_local int currentCallDepth = 0;

}  // namespace

std::uintptr_t stackFloor() {
    ThreadStack& stack = threadStack;
    if (!stack.read) readThreadStack(stack);
    const std::uintptr_t here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    // Code running on another stack (a coroutine, a signal stack) is not checked.
    return here > stack.low && here <= stack.high ? stack.floor : 0;
}

int callDepth() { return currentCallDepth; }

CallDepthGuard::CallDepthGuard() {
    if (++currentCallDepth > MAX_CALL_DEPTH) {
        --currentCallDepth;
        throw RuntimeException("Function calls are nested too deeply (more than " + std::to_string(MAX_CALL_DEPTH) +
                               " levels).");
    }
}

CallDepthGuard::~CallDepthGuard() { --currentCallDepth; }

InheritedCallDepth::InheritedCallDepth(int depth) : saved_(currentCallDepth) { currentCallDepth = depth; }

InheritedCallDepth::~InheritedCallDepth() { currentCallDepth = saved_; }

}  // namespace script
}  // namespace krv
