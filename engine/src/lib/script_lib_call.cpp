// Built-ins that apply a function over the elements of vectors (each); the
// joins are in script_lib_joins*.cpp.
#include <string>
#include <vector>

#include "krv/exceptions.h"
#include "krv/function_def.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "lib/script_lib_higher_order.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace {

FunctionDefSP functionOf(const ConstantSP& value, const char* function) {
    auto* def = value && value->getType() == DT_FUNCTIONDEF && value->isScalar()
                    ? dynamic_cast<FunctionDef*>(value.get())
                    : nullptr;
    if (!def) throw RuntimeException(std::string(function) + ": the first argument must be a function.");
    return FunctionDefSP(def);
}

// each(func, args...): one call of func per element of the vector arguments
// (all of one length); a scalar or other non-vector argument goes whole to
// every call. Without vector arguments func is called once.
ConstantSP eachBody(Heap* heap, std::vector<ConstantSP>& args) {
    FunctionDefSP function = functionOf(args[0], "each");
    std::vector<ConstantSP> rest(args.begin() + 1, args.end());
    std::vector<bool> perElement(rest.size(), false);
    INDEX count = -1;
    for (size_t k = 0; k < rest.size(); ++k) {
        if (!rest[k]) throw RuntimeException("each: argument " + std::to_string(k + 2) + " is empty.");
        if (!rest[k]->isVector()) continue;
        perElement[k] = true;
        if (count >= 0 && rest[k]->size() != count)
            throw RuntimeException("each: the vector arguments must have the same length.");
        count = rest[k]->size();
    }
    if (count < 0) return function->call(heap, rest);
    std::vector<ConstantSP> results;
    results.reserve(static_cast<size_t>(count));
    function->callEach(heap, rest, perElement, count, results);
    // A typed vector when every result is a scalar of one type (decimals of
    // several meet exactly), else an ANY vector of the results.
    return higher_order::collect(results);
}

const bool registeredCall = [] {
    const BuiltinEntry entries[] = {
        {"each", &eachBody, 1, 128},
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace lib
}  // namespace krv
