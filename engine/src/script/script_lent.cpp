/*
 * Keeps a per-thread stack of raw pointers to lent containers; each LentArguments object remembers
 * the stack's height at its construction, so objects must be destroyed in reverse order.
 */
#include "script/script_lent.h"

#include <algorithm>
#include <vector>

#include "value/ownership.h"

namespace krv {
namespace script {
namespace {

// Few entries: the containers passed to the calls on the stack.
std::vector<const Constant*>& lentValues() noexcept {
    thread_local std::vector<const Constant*> values;
    return values;
}

}  // namespace

LentArguments::LentArguments() noexcept : values_(lentValues()), mark_(values_.size()) {}

LentArguments::~LentArguments() {
    // With mark 2 and three values lent, the size 5 drops back to 2.
    if (values_.size() != mark_) values_.resize(mark_);
}

void LentArguments::lend(const Constant* value) {
    if (!value || value->isScalar() || sharedByDesign(*value)) return;
    values_.push_back(value);
}

bool LentArguments::lent(const Constant* value) noexcept {
    const std::vector<const Constant*>& values = lentValues();
    return std::find(values.rbegin(), values.rend(), value) != values.rend();
}

}  // namespace script
}  // namespace krv
