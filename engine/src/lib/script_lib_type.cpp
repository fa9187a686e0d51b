// The type built-ins: casts by type name or code, the casts named after a
// type (int, double, ...), and the type and form codes of a value.
#include "krv/operator_imp.h"
#include "lib/script_lib.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace {

// The type a cast target names: a type name ("INT", "DOUBLE[]") or an encoded INT.
int castTarget(const ConstantSP& target) {
    if (target && target->isScalar() && target->getCategory() == LITERAL) {
        std::string name = Util::upper(target->getString());
        DATA_TYPE type = Util::getDataType(name);
        if (type == DT_VOID && name != "VOID") throw RuntimeException("cast: unknown type " + target->getString() + ".");
        return Util::encodeType(type, 0);
    }
    if (!target || !target->isScalar() || target->getCategory() != INTEGRAL || target->isNull()) {
        throw RuntimeException("cast: the type must be a type name or a type code.");
    }
    return target->getInt();
}

ConstantSP castBody(Heap* heap, std::vector<ConstantSP>& args) {
    std::vector<ConstantSP> a{args[0], new Int(castTarget(args[1]))};
    return OperatorImp::cast(heap, a);
}

template <DATA_TYPE T>
ConstantSP castTo(Heap* heap, std::vector<ConstantSP>& args) {
    if (args.empty() || !args[0] || args[0]->isNothing()) return Util::createNullConstant(T);
    std::vector<ConstantSP> a{args[0], new Int(Util::encodeType(T, 0))};
    return OperatorImp::cast(heap, a);
}

ConstantSP typeBody(Heap*, std::vector<ConstantSP>& args) { return new Int(args[0]->getType()); }
ConstantSP formBody(Heap*, std::vector<ConstantSP>& args) { return new Int(args[0]->getForm()); }
ConstantSP isNothingBody(Heap*, std::vector<ConstantSP>& args) { return new Bool(args[0]->isNothing() ? 1 : 0); }
ConstantSP isVoidBody(Heap*, std::vector<ConstantSP>& args) {
    return new Bool(args[0]->getType() == DT_VOID && args[0]->isScalar() ? 1 : 0);
}

const bool registeredType = [] {
    const BuiltinEntry entries[] = {
        {"cast", &castBody, 2, 2},
        {"bool", &castTo<DT_BOOL>, 0, 1},
        {"char", &castTo<DT_CHAR>, 0, 1},
        {"short", &castTo<DT_SHORT>, 0, 1},
        {"int", &castTo<DT_INT>, 0, 1},
        {"long", &castTo<DT_LONG>, 0, 1},
        {"float", &castTo<DT_FLOAT>, 0, 1},
        {"double", &castTo<DT_DOUBLE>, 0, 1},
        {"symbol", &castTo<DT_SYMBOL>, 0, 1},
        {"string", &castTo<DT_STRING>, 0, 1},
        {"blob", &castTo<DT_BLOB>, 0, 1},
        {"uuid", &castTo<DT_UUID>, 0, 1},
        {"ipaddr", &castTo<DT_IPADDR>, 0, 1},
        {"int128", &castTo<DT_INT128>, 0, 1},
        {"type", &typeBody, 1, 1},
        {"form", &formBody, 1, 1},
        {"isNothing", &isNothingBody, 1, 1},
        {"isVoid", &isVoidBody, 1, 1},
    };
    // Every one gives a value of its own: a cast a copy when the type is already the target's.
    return declareMadeResults(entries) && registerBuiltins(entries);
}();

}  // namespace
}  // namespace lib
}  // namespace krv
