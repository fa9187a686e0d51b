// Element-wise operators that may write their result into an operand the
// caller hands over (private to engine/src).
//
// A caller hands an operand over when it made the value itself for this one
// call and drops it after the call: the fresh result of an earlier
// element-wise operator of the same expression. Only the caller knows that,
// so it says so with each call; a value that anything else can reach (a
// variable's, a literal, a column, a captured value, a function's result)
// is never handed over. The operator writes into a handed-over vector when
// the result has its type, length and form, instead of into a new vector;
// either way the result is a value nothing else holds.
#pragma once

#include <vector>

#include "krv/types.h"

namespace krv {
namespace opimpl {

// Which operands of a binary call are handed over.
struct Handed {
    bool first = false;
    bool second = false;
};

// The binary operators of OperatorImp under the same names, taking handed
// operands; each returns a new value or one of the handed-over vectors,
// never a value the caller did not hand over.
using HandingOperator = ConstantSP (*)(std::vector<ConstantSP>& args, Handed handed);

ConstantSP add(std::vector<ConstantSP>& args, Handed handed);
ConstantSP sub(std::vector<ConstantSP>& args, Handed handed);
ConstantSP multiply(std::vector<ConstantSP>& args, Handed handed);
ConstantSP ratio(std::vector<ConstantSP>& args, Handed handed);
ConstantSP divide(std::vector<ConstantSP>& args, Handed handed);
ConstantSP mod(std::vector<ConstantSP>& args, Handed handed);
ConstantSP bitAnd(std::vector<ConstantSP>& args, Handed handed);
ConstantSP bitOr(std::vector<ConstantSP>& args, Handed handed);
ConstantSP bitXor(std::vector<ConstantSP>& args, Handed handed);
ConstantSP equal(std::vector<ConstantSP>& args, Handed handed);
ConstantSP ne(std::vector<ConstantSP>& args, Handed handed);
ConstantSP lt(std::vector<ConstantSP>& args, Handed handed);
ConstantSP le(std::vector<ConstantSP>& args, Handed handed);
ConstantSP gt(std::vector<ConstantSP>& args, Handed handed);
ConstantSP ge(std::vector<ConstantSP>& args, Handed handed);

}  // namespace opimpl
}  // namespace krv
