// Operators called as the interpreter calls them (a unary one with the void
// value as its second argument), and the scalars the operator tests give them.
#pragma once

#include <vector>

#include "krv/expression.h"
#include "krv/scalar.h"

namespace optest {

using Op = krv::ConstantSP (*)(krv::Heap*, std::vector<krv::ConstantSP>&);

inline krv::ConstantSP call(Op op, const krv::ConstantSP& a, const krv::ConstantSP& b = krv::Expression::void_) {
    std::vector<krv::ConstantSP> args{a, b};
    return op(nullptr, args);
}

inline krv::ConstantSP I(int v) { return new krv::Int(v); }
inline krv::ConstantSP L(long long v) { return new krv::Long(v); }

}  // namespace optest
