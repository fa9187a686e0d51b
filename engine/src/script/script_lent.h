// The values lent to the calls running on this thread. A function defined
// by script code (interpreted or compiled) holds its arguments without a
// copy: its parameters copy one before their first change in place. The
// caller's side may change such a value meanwhile only through a nested
// assignment that reaches it as an element of a container (ctx.fast[k] = v
// while a call holds ctx.fast); that assignment asks lent() and replaces a
// lent element by a changed copy instead of writing it in place, so that the
// call goes on seeing the value it was given.
#pragma once

#include <cstddef>
#include <vector>

#include "krv/constant.h"

namespace krv {
namespace script {

// Lends the containers among the arguments of one call for as long as it
// lives (scalars and values shared by design are never written in place
// through a container, so they are left out).
class LentArguments {
public:
    LentArguments() noexcept;
    ~LentArguments();
    LentArguments(const LentArguments&) = delete;
    LentArguments& operator=(const LentArguments&) = delete;

    void lend(const Constant* value);
    // Whether `value` is an argument of a call running on this thread.
    static bool lent(const Constant* value) noexcept;

private:
    std::vector<const Constant*>& values_;  // this thread's, looked up once per call
    size_t mark_;
};

}  // namespace script
}  // namespace krv
