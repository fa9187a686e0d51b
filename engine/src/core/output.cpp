/*
 * Keeps just the latest value written, under a mutex, until it is taken.
 */
#include "krv/output.h"

#include "krv/expression.h"

namespace krv {

DummyOutput::DummyOutput() : lastValue_(Expression::void_) {}

DummyOutput::~DummyOutput() = default;

bool DummyOutput::write(const ConstantSP& value) {
    ConstantSP replaced;  // released after the lock
    LockGuard<Mutex> guard(&mutex_);
    replaced = std::move(lastValue_);
    lastValue_ = value;
    return true;
}

ConstantSP DummyOutput::takeLastValue() {
    LockGuard<Mutex> guard(&mutex_);
    ConstantSP value = std::move(lastValue_);
    // Reset to void, so a second take with no write in between returns void, not the same value
    // again.
    lastValue_ = Expression::void_;
    return value;
}

}  // namespace krv
