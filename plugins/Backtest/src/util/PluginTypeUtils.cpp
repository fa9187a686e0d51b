#include "util/PluginTypeUtils.h"

#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/util.h"

namespace krv {

namespace {

constexpr const char* CATEGORY_NAMES[] = {"NOTHING", "LOGICAL", "INTEGRAL", "FLOATING", "TEMPORAL", "LITERAL",
                                          "SYSTEM",  "MIXED",   "BINARY",   "COMPLEX",  "ARRAY",    "DENARY"};

constexpr const char* FUNCTION_NAMES[] = {"max", "imax",  "deltas", "prev",     "cummax", "sub",
                                          "ratio", "std", "skew",   "kurtosis", "covar"};

ConstantSP newVoid() { return ConstantSP(new Void(false, false)); }

}  // namespace

std::string getCategoryString(DATA_CATEGORY category) {
    const int code = static_cast<int>(category);
    return code >= 0 && code <= DENARY ? CATEGORY_NAMES[code] : "UNKNOWN";
}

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

namespace BacktestPlugin {

void constantToJITValue(const ConstantSP& value, Vortan::VortanValue& out, bool skipNull) {
    using namespace Vortan;
    out.clear();
    const int kind = value->isScalar() && value->getType() <= DT_DOUBLE ? dataTypeToValueType(value->getType())
                                                                          : static_cast<int>(COUNTER);
    switch (kind) {
        case BOOL: out.setInteger(kind, value->getBool()); break;
        case CHAR: out.setInteger(kind, value->getChar()); break;
        case SHORT: out.setInteger(kind, value->getShort()); break;
        case INT:
        case TIME:
        case SECOND:
        case DATE: out.setInteger(kind, value->getInt()); break;
        case LONG:
        case TIMESTAMP: out.setInteger(kind, value->getLong()); break;
        case FLOAT: out.setFloating(kind, value->getFloat()); break;
        case DOUBLE: out.setFloating(kind, value->getDouble()); break;
        default: out.setObject(value); break;
    }
    if (!skipNull && value->isNull()) out.setNull();
    value->setFlags(static_cast<unsigned short>(value->getFlags() & ~1u));
}

}  // namespace BacktestPlugin
}  // namespace krv
