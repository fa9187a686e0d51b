// The engine's bound on nested calls, for functions of the embedding program.
//
// Engine code may call a function of the embedding program (a callback into
// the host language), which may run engine code again, and so on. Each such
// call counts as one function call of the engine's script language, so that
// calls that go back and forth end in the engine's call-depth error long
// before the thread's stack runs out, on any thread and with any stack size.
#pragma once

namespace krv {

// Counts one call of a function of the embedding program for its lifetime.
// Throws RuntimeException, and counts nothing, when more function calls than
// the engine allows would be in progress on this thread ("Function calls are
// nested too deeply ..."), or when the thread's stack is already as deep as
// the interpreter may go ("The nesting of expressions and calls is too deep
// for the thread's stack.").
class HostCallDepth {
public:
    HostCallDepth();
    ~HostCallDepth();
    HostCallDepth(const HostCallDepth&) = delete;
    HostCallDepth& operator=(const HostCallDepth&) = delete;
};

}  // namespace krv
