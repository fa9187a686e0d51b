#include "value/ownership.h"

namespace krv {

bool sharedByDesign(const Constant& value) {
    // A table, or a message dictionary the engine reuses from call to call
    // (a strategy that keeps the message sees it change).
    if (value.isTable() || (value.isDictionary() && value.hasFlag(Constant::FLAG_REUSED))) return true;
    switch (value.getType()) {
        case DT_FUNCTIONDEF:
        case DT_HANDLE:
        case DT_CODE:
        case DT_DATASOURCE:
        case DT_RESOURCE:
        case DT_OBJECT: return value.isScalar();
        default: return false;
    }
}

ConstantSP ownedCopy(const ConstantSP& value) {
    if (!value || sharedByDesign(*value)) return value;
    ConstantSP copy = value->getValue();
    if (copy && copy.get() != value.get() && copy->hasFlag(Constant::FLAG_REUSED))
        copy->setFlag(Constant::FLAG_REUSED, false);
    return copy;
}

}  // namespace krv
