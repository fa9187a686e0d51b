// Bounds of the interpreter's depth: the thread's stack and the call depth.
#include "script/script_depth.h"

#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <string>

#include "krv/call_depth.h"
#include "krv/exceptions.h"

namespace krv {
namespace script {
namespace {

// The reserve kept below the interpreter's deepest frame: a quarter of the
// thread's stack, at least 128 KiB and at most 1 MiB (never more than half).
constexpr std::size_t MIN_STACK_RESERVE = 128 * 1024;
constexpr std::size_t MAX_STACK_RESERVE = 1024 * 1024;

}  // namespace

__thread ThreadDepth threadDepth;

void readThreadStack(ThreadDepth& depth) {
    depth.stackRead = true;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void* address = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attr, &address, &size) == 0 && address && size > 0) {
        depth.low = reinterpret_cast<std::uintptr_t>(address);
        depth.high = depth.low + size;
        const std::size_t reserve = std::min({std::max(size / 4, MIN_STACK_RESERVE), MAX_STACK_RESERVE, size / 2});
        depth.floor = depth.low + reserve;
    }
    pthread_attr_destroy(&attr);
}

namespace {

[[noreturn]] void throwCallsTooDeep() {
    throw RuntimeException("Function calls are nested too deeply (more than " + std::to_string(MAX_CALL_DEPTH) +
                           " levels).");
}

}  // namespace

void CallDepthGuard::throwTooDeep() { throwCallsTooDeep(); }

}  // namespace script

// The stack is checked here as well as counted: the host's own frames
// between two engine levels are not checked by the interpreter, and a thread
// with a small stack reaches its end long before the count's limit.
HostCallDepth::HostCallDepth() {
    script::ThreadDepth& depth = script::threadDepth;
    if (script::belowStackFloor(script::stackFloor(depth)))
        throw RuntimeException("The nesting of expressions and calls is too deep for the thread's stack.");
    if (++depth.calls > script::MAX_CALL_DEPTH) {
        --depth.calls;
        script::throwCallsTooDeep();
    }
}

HostCallDepth::~HostCallDepth() { --script::threadDepth.calls; }

}  // namespace krv
