// Evaluation that lets element-wise operators reuse its temporaries.
#pragma once

namespace krv {
namespace opimpl {

// While one lives on this thread, an element-wise operator may write its
// result into an operand vector that nothing but the argument list holds
// (reference count 1: a temporary of the caller's evaluation, dropped after
// the call) when the result has its type and length, instead of into a new
// vector. Callers that read their arguments after the call do not open one.
class TemporaryOperands {
public:
    TemporaryOperands() : saved_(active_) { active_ = true; }
    ~TemporaryOperands() { active_ = saved_; }
    TemporaryOperands(const TemporaryOperands&) = delete;
    TemporaryOperands& operator=(const TemporaryOperands&) = delete;
    static bool active() { return active_; }

private:
    static thread_local bool active_;
    bool saved_;
};

}  // namespace opimpl
}  // namespace krv
