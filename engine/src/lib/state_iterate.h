// Recursions over a series' own outputs (genericStateIterate,
// genericTStateIterate, conditionalIterate): the arguments fixed for a call
// are checked once, then rows are fed in runs, each row continuing the state
// of its key. The batch built-ins feed all rows as one key; the reactive
// state engine feeds each append with its keys, so both give the same values.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "krv/constant.h"

namespace krv {
namespace lib {
namespace state_iterate {

class Recursion {
public:
    virtual ~Recursion() = default;
    // Values for n rows. `rows` holds the per-row arguments in the order
    // rowArguments() gives them: vectors of n rows, or for X a tuple of them.
    // keys[r] < keyCount is row r's key; a key seen for the first time starts
    // from the initial state.
    virtual ConstantSP apply(Heap* heap, const std::vector<ConstantSP>& rows, const int* keys, INDEX n,
                             int keyCount) = 0;
    // Takes back what the last apply changed (all of it, or what it changed
    // before it threw): its keys' states are again those before it. Called,
    // if at all, before the next apply.
    virtual void undo() = 0;
    // After an undo, forgets the keys from id keyCount on (those only a
    // refused batch brought): their storage goes, and the per-key arrays are
    // again as they were for keyCount keys.
    virtual void dropKeys(int keyCount) = 0;
    virtual size_t memoryBytes() const = 0;
};

// The positions of the per-row arguments of the recursion built-in `name`
// (the others are fixed for the call), with the argument counts it takes;
// null when `name` is no such built-in.
struct Shape {
    std::vector<size_t> rowArguments;
    size_t tupleArgument;  // the argument that may be a tuple of vectors (X)
    size_t minArgs, maxArgs;
};
const Shape* shapeOf(const std::string& name);

// The recursion of one call of `name` over its arguments (as many as the
// call gives); the per-row arguments are not read here and may be empty.
// Throws RuntimeException for a fixed argument it refuses.
std::unique_ptr<Recursion> makeRecursion(const std::string& name, const std::vector<ConstantSP>& args);
// iterate's linear recursion (script_lib_higher_order_iterate.cpp).
std::unique_ptr<Recursion> makeLinearRecursion(const std::vector<ConstantSP>& args);

}  // namespace state_iterate
}  // namespace lib
}  // namespace krv
