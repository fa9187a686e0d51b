#include "krv/output.h"

#include "krv/expression.h"

namespace krv {

DummyOutput::DummyOutput() : lastValue_(Expression::void_) {}

DummyOutput::~DummyOutput() = default;

bool DummyOutput::write(const ConstantSP& value) {
    lastValue_ = value;
    return true;
}

ConstantSP DummyOutput::takeLastValue() {
    ConstantSP value = std::move(lastValue_);
    lastValue_ = Expression::void_;
    return value;
}

}  // namespace krv
