// Bounded stack use for deeply nested values.
#include "value/nesting.h"

#include <utility>

namespace krv {

int& TextDepth::depth() noexcept {
    thread_local int depth = 0;
    return depth;
}

namespace {

// The list of the release being drained on this thread (null when none).
thread_local std::vector<ConstantSP>* DRAINING = nullptr;

// A container that would be freed with its last reference here. The count
// only picks the releases the drain loop takes over (a shared container is
// merely let go where it is): no value is reused or changed on its word, and
// a holder elsewhere dropping its reference meanwhile costs stack at most.
bool ownedContainer(const ConstantSP& e) noexcept { return e && !e->isScalar() && e.count() == 1; }

}  // namespace

void releaseElements(std::vector<ConstantSP>& elements) noexcept {
    if (DRAINING != nullptr) {
        // Inside an outer release: hand the owned containers over to its loop.
        // The handover may allocate; when it cannot, the element is released
        // here, which only costs stack.
        for (ConstantSP& e : elements) {
            if (!ownedContainer(e)) continue;
            try {
                DRAINING->push_back(std::move(e));
            } catch (...) {
            }
        }
        return;
    }
    // The outermost release: its elements are freed as usual (nothing extra
    // for scalars), and the containers among them hand their own owned
    // containers to `pending`, freed one at a time below.
    std::vector<ConstantSP> pending;
    DRAINING = &pending;
    elements.clear();
    while (!pending.empty()) {
        ConstantSP e = std::move(pending.back());
        pending.pop_back();
        e.reset();
    }
    DRAINING = nullptr;
}

}  // namespace krv
