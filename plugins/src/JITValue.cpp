#include "krvplugin/JITValue.h"

namespace krv {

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

}  // namespace krv
