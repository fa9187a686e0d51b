// Small type utilities of the backtest add-on.
//
//   KalveroFunctions              the engine functions the return summary calls,
//                                 fetched by name from the heap's session
//   JITEmptyFunctionDef           "emptyJIT": a callback that does nothing, in
//                                 interpreted and JIT mode alike
//
// The category names (krvplugin/TypeNames.h) and the JIT value of an engine
// value (krvplugin/JITValue.h) are shared with the add-ons' argument and
// schema readers; the add-on's code reaches them through this header.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "krv/function_def.h"
#include "krv/jit/vortan_value.h"
#include "krvplugin/JITValue.h"
#include "krvplugin/TypeNames.h"

namespace krv {

// Codes of the engine functions the return summary uses.
enum KRVfunc : int {
    FUNC_MAX = 0,
    FUNC_IMAX = 1,
    FUNC_DELTAS = 2,
    FUNC_PREV = 3,
    FUNC_CUMMAX = 4,
    FUNC_SUB = 5,
    FUNC_RATIO = 6,
    FUNC_STD = 7,
    FUNC_SKEW = 8,
    FUNC_KURTOSIS = 9,
    FUNC_COVAR = 10,
};

class KalveroFunctions {
public:
    // Looks every function up on the heap's session, in code order. Throws
    // RuntimeException "[PLUGIN::BACKTEST] Can't get Kalvero function: <name>"
    // for the first name the session does not know.
    explicit KalveroFunctions(Heap* heap);

    // Calls the function stored under `code` (std::out_of_range for a code
    // that is not there) and returns its result.
    ConstantSP call(Heap* heap, KRVfunc code, std::vector<ConstantSP>&& args) const;

    std::unordered_map<int, FunctionDefSP> functions;
};

// A callback that does nothing: every call returns a new void value, and its
// native JIT entry returns at once.
class JITEmptyFunctionDef : public FunctionDef {
public:
    JITEmptyFunctionDef();
    ~JITEmptyFunctionDef() override;

    int serialize(Heap* heap, const SmartPointer<ByteArrayCodeBuffer>& buffer) const override;
    ConstantSP getInstance() const override;
    ConstantSP getValue() const override;
    ConstantSP call(Heap* heap, std::vector<ConstantSP>& args) override;
    ConstantSP call(Heap* heap, const ConstantSP& a, const ConstantSP& b) override;
    ConstantSP call(Heap* heap, std::vector<ObjectSP>& args) override;
    VortanJitEntry getVortanJitFuncPtr() override;

    static void emptyJITFunc(char* result, Heap* heap, char* args, int count);
};

namespace BacktestPlugin {

using krv::constantToJITValue;

}  // namespace BacktestPlugin
}  // namespace krv
