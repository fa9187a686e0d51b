/*
 * Holds the attributes of one script class instance as typed values, with numbers stored directly
 * and other values as engine objects. The class gives each slot its form, type and scale, and the
 * constructor fills the slots with nulls of those types. setAttribute converts a value to the
 * declared type through castAssignment or throws, while getAttributeValue boxes a slot for the
 * engine. The index is checked by asking the class for the attribute before the slot vector is
 * touched.
 */
#include "krv/jit/jit_instance.h"

#include <cmath>

#include "krv/decimal.h"
#include "krv/exceptions.h"
#include "krv/util.h"
#include "krv/vector.h"

namespace krv {
namespace Vortan {

namespace {

// Being noreturn, it ends the path where it is called: castAssignment reads through obj right
// after the check that calls it for a null pointer.
[[noreturn]] void throwMismatch(const KalvClass& cls, int index) {
    throw RuntimeException("JIT: Data type does not match when assign value to attribute '" +
                           cls.getAttributeName(index) + "' in class '" + cls.getName() + "'.");
}

// A floating value as an integer, half away from zero; false for NaN and
// values beyond 64 bits.
bool roundToInteger(double v, long long& out) {
    // The upper bound is 2^63, which no longer fits, so it is excluded; -2^63 fits and passes. NaN
    // needs its own test because every comparison with it is false. 2.5 gives 3 and -2.5 gives -3.
    if (std::isnan(v) || v >= 9.2233720368547758e18 || v < -9.2233720368547758e18) return false;
    out = std::llround(v);
    return true;
}

// Reads a scalar engine value into a numeric kind through its own getter.
void readScalarInto(VortanValue& out, int kind, int scale, const Constant& value) {
    // Nulls leave before any getter is called. The kind and a zero are stored first, then the null
    // mark, so the slot keeps its declared type.
    if (value.isNull()) {
        if (kind == DECIMAL64) out.setInteger(kind, 0, scale);
        else if (isFloatingKind(kind)) out.setFloating(kind, 0);
        else out.setInteger(kind, 0);
        out.setNull();
        return;
    }
    switch (kind) {
        case BOOL: out.setInteger(kind, value.getBool()); break;
        case CHAR: out.setInteger(kind, value.getChar()); break;
        case SHORT: out.setInteger(kind, value.getShort()); break;
        case INT:
        case TIME:
        case SECOND:
        case DATE: out.setInteger(kind, value.getInt()); break;
        case LONG:
        case TIMESTAMP: out.setInteger(kind, value.getLong()); break;
        case FLOAT: out.setFloating(kind, value.getFloat()); break;
        case DOUBLE: out.setFloating(kind, value.getDouble()); break;
        // The value is requested at the attribute's scale, so the raw integer and the scale stored
        // beside it agree.
        case DECIMAL64: out.setInteger(kind, value.getDecimal64(scale), scale); break;
        default: break;
    }
}

}  // namespace

JITKalvInstance::JITKalvInstance(const KalvClassSP& cls) : Constant(DT_OBJECT, DF_SCALAR), class_(cls) {
    if (!cls) throw RuntimeException("JIT: an instance needs a class.");
    if (!cls->isReady()) throw RuntimeException("JIT: class '" + cls->getName() + "' is not ready.");
    values_.resize(static_cast<size_t>(cls->getAttributeCount()));
    for (int i = 0; i < cls->getAttributeCount(); ++i) setAttributeNull(values_[static_cast<size_t>(i)], *cls, i);
}

const VortanValue& JITKalvInstance::getAttribute(int index) const {
    class_->getAttribute(index);  // range check
    return values_[static_cast<size_t>(index)];
}

// Writes through this reference bypass castAssignment, so the writer must keep the attribute's
// declared kind and scale.
VortanValue& JITKalvInstance::attributeSlot(int index) {
    class_->getAttribute(index);  // range check
    return values_[static_cast<size_t>(index)];
}

void JITKalvInstance::setAttribute(int index, const VortanValue& value) {
    class_->getAttribute(index);  // range check
    castAssignment(values_[static_cast<size_t>(index)], value, *class_, index);
}

void JITKalvInstance::setNull(int index) {
    class_->getAttribute(index);  // range check
    setAttributeNull(values_[static_cast<size_t>(index)], *class_, index);
}

ConstantSP JITKalvInstance::getAttributeValue(int index) const {
    const VortanValue& slot = getAttribute(index);
    handOver(slot);
    return slot.toConstantSP(false);
}

// The slot is const but the flag belongs to the object it points to, so every holder of that
// object sees it cleared. Numeric slots have no object and are skipped.
void JITKalvInstance::handOver(const VortanValue& slot) {
    if (slot.getKind() != COUNTER) return;
    Constant* value = slot.getObjectPointer();
    if (value != nullptr && value->hasFlag(Constant::FLAG_REUSED)) value->setFlag(Constant::FLAG_REUSED, false);
}

// COUNTER stands for anything held as an object: every non-scalar form, and scalars such as STRING
// whose type has no numeric kind.
int JITKalvInstance::attributeKind(const KalvClass& cls, int index) {
    const KalvClass::Attribute& a = cls.getAttribute(index);
    return a.form == DF_SCALAR ? dataTypeToValueType(a.type) : COUNTER;
}

void JITKalvInstance::setAttributeNull(VortanValue& slot, const KalvClass& cls, int index) {
    const KalvClass::Attribute& a = cls.getAttribute(index);
    int kind = attributeKind(cls, index);
    if (kind != COUNTER) {
        if (isFloatingKind(kind)) slot.setFloating(kind, 0);
        else slot.setInteger(kind, 0, a.scale);
        slot.setNull();
        return;
    }
    // An object attribute's null is still a real object, a null constant or a zero-length vector,
    // so its type survives. The null flag is then added to the flags already present.
    ConstantSP null = a.form == DF_SCALAR ? Util::createNullConstant(a.type, a.scale)
                                          : ConstantSP(Util::createVector(a.type, 0, 0, true, a.scale));
    slot.setObject(null);
    slot.setFlags(slot.getFlags() | VortanValue::FLAG_NULL);
}

// The result is built in a local and stored last, so a mismatch leaves the old attribute value
// intact.
void JITKalvInstance::castAssignment(VortanValue& slot, const VortanValue& value, const KalvClass& cls, int index) {
    const KalvClass::Attribute& a = cls.getAttribute(index);
    const int target = attributeKind(cls, index);
    const int source = value.getKind();
    VortanValue out;

    if (target == COUNTER) {
        if (source != COUNTER) throwMismatch(cls, index);
        Constant* obj = value.getObjectPointer();
        if (!obj) {
            setAttributeNull(slot, cls, index);
            return;
        }
        if (obj->getForm() != a.form) throwMismatch(cls, index);
        if (obj->getType() == a.type) {
            out = value;
        } else if (obj->isScalar() && ((a.type == DT_STRING && obj->getType() == DT_SYMBOL) ||
                                       (a.type == DT_SYMBOL && obj->getType() == DT_STRING))) {
            // SYMBOL and STRING texts stand for each other, as in a table's
            // columns; the attribute keeps a text of its own type.
            out.setObject(ConstantSP(new String(static_cast<DATA_TYPE>(a.type), obj->getString())));
            // The new String is built from the text alone, so the source's null mark is carried
            // over separately.
            if (value.isNull()) out.setFlags(out.getFlags() | VortanValue::FLAG_NULL);
        } else {
            throwMismatch(cls, index);
        }
        slot = out;
        return;
    }

    if (source == COUNTER) {
        Constant* obj = value.getObjectPointer();
        if (!obj || !obj->isScalar()) throwMismatch(cls, index);
        // A getter that cannot convert throws its own error; it is replaced by the mismatch error,
        // which names the attribute and class.
        try {
            readScalarInto(out, target, a.scale, *obj);
        } catch (const std::exception&) {
            throwMismatch(cls, index);
        }
    } else if (target == DECIMAL64 || source == DECIMAL64) {
        // An unboxed decimal pairs only with a decimal.
        if (target != source) throwMismatch(cls, index);
        out.setInteger(target, 0, a.scale);
        if (value.isNull()) {
            out.setNull();
        } else {
            bool overflow = false;
            // Raw 125 at scale 2 (1.25) becomes 12500 at scale 4. The 128-bit result is checked
            // before it is narrowed to 64 bits.
            int128 raw = decimal_util::rescale128(value.getInteger(), value.getScale(), a.scale, overflow);
            if (overflow || !decimal_util::fits(raw, DT_DECIMAL64)) throwMismatch(cls, index);
            out.setInteger(target, static_cast<long long>(raw), a.scale);
        }
    } else if (isIntegerKind(target) && isIntegerKind(source)) {
        out.setInteger(target, value.getInteger());
        if (value.isNull()) out.setNull();
    } else if (isFloatingKind(target) && (isFloatingKind(source) || source <= LONG)) {
        // Null is tested first, since converting the stored number would turn a null into an
        // ordinary value.
        if (value.isNull()) {
            out.setFloating(target, 0);
            out.setNull();
        } else {
            out.setFloating(target, isFloatingKind(source) ? value.getFloating()
                                                           : static_cast<double>(value.getInteger()));
        }
    } else if (target <= LONG && isFloatingKind(source)) {
        // NaN or a number beyond 64 bits becomes a null here, whereas a decimal that does not fit
        // raises the mismatch error.
        long long v = 0;
        if (value.isNull() || !roundToInteger(value.getFloating(), v)) {
            out.setInteger(target, 0);
            out.setNull();
        } else {
            out.setInteger(target, v);
        }
    } else {
        throwMismatch(cls, index);
    }
    slot = out;
}

std::string JITKalvInstance::getString() const { return class_->getName() + " instance"; }

}  // namespace Vortan
}  // namespace krv
