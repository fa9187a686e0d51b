/*
 * Bridges boxed engine values (ConstantSP) and the unboxed VortanValue slots of class instances,
 * with attributes looked up by name. A read tries a text-keyed dictionary first, then finds the
 * instance's slot, copies it through readSlot and boxes the copy. A write makes the same choice,
 * unboxes the value through toVortanValue and leaves the store to setAttribute. A name or object
 * that cannot be resolved throws rather than giving a null.
 */
#include "krv/jit/jit_attribute.h"

#include <cfloat>
#include <climits>
#include <typeinfo>

#include "krv/dictionary.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"

namespace krv {
namespace Vortan {

JITKalvInstance* asInstance(const Constant* value) {
    if (!value || value->getType() != DT_OBJECT) return nullptr;
    // Instances are JITKalvInstance itself (no subclasses): a type compare
    // is enough and cheaper than a cast through the hierarchy.
    if (typeid(*value) == typeid(JITKalvInstance)) return static_cast<JITKalvInstance*>(const_cast<Constant*>(value));
    // Reached by any other DT_OBJECT value: null unless its class derives from JITKalvInstance.
    return const_cast<JITKalvInstance*>(dynamic_cast<const JITKalvInstance*>(value));
}

int attributeIndexOf(const JITKalvInstance& instance, const std::string& name) {
    int index = instance.getClass()->getAttributeIndex(name);
    // Throwing here means callers can use the result as a slot index without testing for a
    // negative.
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

// A dictionary with string keys reads and writes its entries as attributes,
// so one strategy text serves a context dictionary and a context instance.
bool isTextKeyed(const ConstantSP& object) {
    if (!object || !object->isDictionary()) return false;
    DATA_TYPE key = static_cast<Dictionary*>(object.get())->getKeyType();
    return key == DT_STRING || key == DT_SYMBOL;
}

}  // namespace

ConstantSP readAttribute(const ConstantSP& object, const std::string& name) {
    if (isTextKeyed(object)) {
        // A null pointer means the key is absent, which is an error just as an unknown attribute
        // of a class is.
        ConstantSP value = static_cast<Dictionary*>(object.get())->getMember(new String(name));
        if (!value) throw RuntimeException("The dictionary has no key '" + name + "'");
        return value;
    }
    JITKalvInstance& instance = instanceOf(object, name);
    VortanValue v;
    readSlot(instance.getAttribute(attributeIndexOf(instance, name)), v);
    return v.toConstantSP(false);
}

// For kinds other than COUNTER, the stored number decides nullness and the slot's own flag is
// overridden: an INT slot holding INT_MIN comes out with FLAG_NULL set, one holding 5 comes out
// with it cleared.
void readSlot(const VortanValue& slot, VortanValue& out) {
    out = slot;
    const int kind = slot.getKind();
    // Objects have no reserved null number, so their flags stay as copied; handOver is given the
    // slot itself, not the copy.
    if (kind == COUNTER) {
        JITKalvInstance::handOver(slot);
        return;
    }
    bool null;
    switch (kind) {
        case BOOL:
        case CHAR: null = slot.getInteger() == CHAR_MIN; break;
        case SHORT: null = slot.getInteger() == SHRT_MIN; break;
        case INT:
        case TIME:
        case SECOND:
        case DATE: null = slot.getInteger() == INT_MIN; break;
        // Narrowed first, so the comparison with -FLT_MAX is made in FLOAT's own precision.
        case FLOAT: null = static_cast<float>(slot.getFloating()) == -FLT_MAX; break;
        case DOUBLE: null = slot.getFloating() == -DBL_MAX; break;
        default: null = slot.getInteger() == LLONG_MIN; break;
    }
    out.setFlags(null ? (slot.getFlags() | VortanValue::FLAG_NULL) : (slot.getFlags() & ~VortanValue::FLAG_NULL));
}

void writeAttribute(const ConstantSP& object, const std::string& name, const ConstantSP& value) {
    if (isTextKeyed(object)) {
        // Unlike a read, a write does not require the key to be present.
        static_cast<Dictionary*>(object.get())->set(new String(name), value);
        return;
    }
    JITKalvInstance& instance = instanceOf(object, name);
    // Resolved before the value is converted, so an unknown name throws with the instance
    // unchanged.
    int index = attributeIndexOf(instance, name);
    VortanValue v;
    toVortanValue(value, v);
    instance.setAttribute(index, v);
}

// Scalars with a native kind are unboxed; everything else, a null pointer included, is held as an
// object.
void toVortanValue(const ConstantSP& value, VortanValue& out) {
    if (!value) {
        out.setObject(value);
        return;
    }
    if (value->isScalar()) {
        int kind = dataTypeToValueType(value->getType());
        if (kind != COUNTER) {
            if (value->isNull()) {
                // A null carries 0 plus the null flag, not the type's reserved number; a DECIMAL64
                // null also keeps its scale.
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
    // Only scalars are asked for isNull, so a vector or dictionary gets no null flag here.
    if (value->isScalar() && value->isNull()) out.setFlags(out.getFlags() | VortanValue::FLAG_NULL);
}

}  // namespace Vortan
}  // namespace krv
