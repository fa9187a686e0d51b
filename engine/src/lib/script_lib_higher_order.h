// Shared pieces of the higher-order built-ins (script_lib_higher_order*.cpp):
// reading the function argument, walking the elements of a value, and
// turning the results of many calls into one value.
#pragma once

#include <string>
#include <vector>

#include "krv/constant.h"
#include "krv/function_def.h"

namespace krv {
namespace lib {
namespace higher_order {

// The function a higher-order built-in calls; `which` names the argument
// ("first", "second", ...) in the error.
FunctionDefSP functionArgument(const ConstantSP& value, const char* function, const char* which = "first");

// Whether an optional argument was given (not left out, not NULL).
bool given(const std::vector<ConstantSP>& args, size_t index);

// The elements a fold walks: those of a vector or tuple (array vectors row by
// row), the columns of a matrix, or a scalar as its one element.
class Elements {
public:
    Elements(const ConstantSP& value, const char* function, const char* which);
    INDEX size() const { return count_; }
    ConstantSP at(INDEX i) const;
    bool columns() const { return columns_; }

private:
    ConstantSP value_;
    INDEX count_ = 0;
    bool columns_ = false;
    bool scalar_ = false;
};

// The results of many calls as one value: a typed vector when every result is
// a non-void scalar of one type, else a tuple (ANY vector). An empty entry is
// a slot without a call and becomes a null of the others' type (`fallback`
// when no call was made). With `matrixOf` set, results that are vectors of
// one type and one length form a matrix: one column each (`byRows` false) or
// one row each (`byRows` true).
ConstantSP collect(const std::vector<ConstantSP>& results, DATA_TYPE fallback = DT_ANY, bool matrixOf = false,
                   bool byRows = false);

// A tuple (ANY vector) of the results, whatever they are.
ConstantSP tupleOf(const std::vector<ConstantSP>& results);

// accumulate (running) or reduce of the engine's add, sub or mul over an
// INT, LONG or DOUBLE vector (init empty, or a scalar of the vector's type)
// in one pass, with the results of the per-element calls; empty when the
// function or the operands are not of that kind.
ConstantSP foldOperator(const FunctionDefSP& function, const ConstantSP& x, const ConstantSP& init, bool running);

// Calls `function` with `first` and `second`, reusing `scratch` for the argument list.
ConstantSP call2(const FunctionDefSP& function, Heap* heap, std::vector<ConstantSP>& scratch, const ConstantSP& first,
                 const ConstantSP& second);

}  // namespace higher_order
}  // namespace lib
}  // namespace krv
