#include "krv/jit/jit_attribute.h"

#include <typeinfo>

#include "krv/exceptions.h"

namespace krv {
namespace Vortan {

JITKalvInstance* asInstance(const Constant* value) {
    if (!value || value->getType() != DT_OBJECT) return nullptr;
    return const_cast<JITKalvInstance*>(dynamic_cast<const JITKalvInstance*>(value));
}

int attributeIndexOf(const JITKalvInstance& instance, const std::string& name) {
    int index = instance.getClass()->getAttributeIndex(name);
    if (index < 0)
        throw RuntimeException("Class '" + instance.getClass()->getName() + "' has no attribute '" + name + "'");
    return index;
}

namespace {

JITKalvInstance& instanceOf(const ConstantSP& object, const std::string& name) {
    JITKalvInstance* instance = asInstance(object.get());
    if (!instance) throw RuntimeException("Attribute '" + name + "' is read from a value that is not a class instance");
    return *instance;
}

}  // namespace

ConstantSP readAttribute(const ConstantSP& object, const std::string& name) {
    JITKalvInstance& instance = instanceOf(object, name);
    return instance.getAttributeValue(attributeIndexOf(instance, name));
}

void writeAttribute(const ConstantSP& object, const std::string& name, const ConstantSP& value) {
    JITKalvInstance& instance = instanceOf(object, name);
    int index = attributeIndexOf(instance, name);
    VortanValue v;
    toVortanValue(value, v);
    instance.setAttribute(index, v);
}

void toVortanValue(const ConstantSP& value, VortanValue& out) {
    if (!value) {
        out.setObject(value);
        return;
    }
    if (value->isScalar()) {
        int kind = dataTypeToValueType(value->getType());
        if (kind != COUNTER) {
            if (value->isNull()) {
                if (isFloatingKind(kind)) out.setFloating(kind, 0);
                else out.setInteger(kind, 0, kind == DECIMAL64 ? value->getExtraParamForType() : 0);
                out.setNull();
                return;
            }
            switch (kind) {
                case FLOAT: out.setFloating(kind, value->getFloat()); return;
                case DOUBLE: out.setFloating(kind, value->getDouble()); return;
                case DECIMAL64: {
                    int scale = value->getExtraParamForType();
                    out.setInteger(kind, value->getDecimal64(scale), scale);
                    return;
                }
                case LONG:
                case TIMESTAMP: out.setInteger(kind, value->getLong()); return;
                default: out.setInteger(kind, value->getInt()); return;
            }
        }
    }
    out.setObject(value);
    if (value->isScalar() && value->isNull()) out.setFlags(out.getFlags() | VortanValue::FLAG_NULL);
}

}  // namespace Vortan
}  // namespace krv
