#include "util/PluginTypeUtils.h"

#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/util.h"

namespace krv {

namespace {

constexpr const char* FUNCTION_NAMES[] = {"max", "imax",  "deltas", "prev",     "cummax", "sub",
                                          "ratio", "std", "skew",   "kurtosis", "covar"};

ConstantSP newVoid() { return ConstantSP(new Void(false, false)); }

}  // namespace

KalveroFunctions::KalveroFunctions(Heap* heap) {
    for (int code = FUNC_MAX; code <= FUNC_COVAR; ++code) {
        FunctionDefSP def = Util::getFuncDefFromHeap(heap, FUNCTION_NAMES[code]);
        functions[code] = def;
        if (!def) throw RuntimeException(std::string("[PLUGIN::BACKTEST] Can't get Kalvero function: ") +
                                         FUNCTION_NAMES[code]);
    }
}

ConstantSP KalveroFunctions::call(Heap* heap, KRVfunc code, std::vector<ConstantSP>&& args) const {
    return functions.at(code)->call(heap, args);
}

JITEmptyFunctionDef::JITEmptyFunctionDef() : FunctionDef(0, "emptyJIT", 0, 0, false, false, false, false) {}
JITEmptyFunctionDef::~JITEmptyFunctionDef() = default;

int JITEmptyFunctionDef::serialize(Heap*, const SmartPointer<ByteArrayCodeBuffer>&) const { return 0; }
ConstantSP JITEmptyFunctionDef::getInstance() const { return newVoid(); }
ConstantSP JITEmptyFunctionDef::getValue() const { return newVoid(); }
ConstantSP JITEmptyFunctionDef::call(Heap*, std::vector<ConstantSP>&) { return newVoid(); }
ConstantSP JITEmptyFunctionDef::call(Heap*, const ConstantSP&, const ConstantSP&) { return newVoid(); }
ConstantSP JITEmptyFunctionDef::call(Heap*, std::vector<ObjectSP>&) { return newVoid(); }
VortanJitEntry JITEmptyFunctionDef::getVortanJitFuncPtr() { return &JITEmptyFunctionDef::emptyJITFunc; }
void JITEmptyFunctionDef::emptyJITFunc(char*, Heap*, char*, int) {}

}  // namespace krv
