// Instances of JIT classes.
//
// A JITKalvInstance is an engine value of type OBJECT over a ready KalvClass
// with one VortanValue per attribute, each starting as its attribute's null.
// Writes convert into the attribute's declared type (castAssignment):
//   - integral and temporal kinds carry the raw integer across widths;
//   - integral and floating kinds convert numerically (half away from zero);
//   - a COUNTER scalar is read through its own getter of the attribute's type;
//   - a COUNTER attribute takes a value of its own type and form (a STRING
//     attribute also takes a SYMBOL, stored as a STRING);
// anything else throws RuntimeException "JIT: Data type does not match when
// assign value to attribute '<name>' in class '<class>'.". An instance keeps
// its values until written again, so pools reuse instances.
#pragma once

#include <vector>

#include "krv/jit/kalv_class.h"
#include "krv/jit/vortan_value.h"

namespace krv {
namespace Vortan {

class JITKalvInstance : public Constant {
public:
    // Throws RuntimeException for an empty or not ready class.
    explicit JITKalvInstance(const KalvClassSP& cls);

    const KalvClassSP& getClass() const { return class_; }
    int getAttributeCount() const { return static_cast<int>(values_.size()); }
    // The slot of attribute `index`; throws RuntimeException outside the class.
    const VortanValue& getAttribute(int index) const;
    // The slot itself, for writing a numeric payload of the attribute's kind in place.
    VortanValue& attributeSlot(int index);
    // All slots in attribute order, unchecked: for writers that fill many
    // attributes of one instance in place.
    VortanValue* attributeSlots() { return values_.data(); }
    // Stores `value` into attribute `index`, converted as described above.
    void setAttribute(int index, const VortanValue& value);
    // Sets attribute `index` to its null.
    void setNull(int index);
    // The attribute's value as an engine value (VortanValue::toConstantSP(false)),
    // handed over to the reader (handOver).
    ConstantSP getAttributeValue(int index) const;
    // An object read out of an attribute is the reader's from then on: the
    // writers' reuse mark (Constant::FLAG_REUSED) is cleared, so the next fill
    // of the instance gives the attribute a new value instead of rewriting
    // this one in place. Reads through attributeSlots() hand nothing over.
    static void handOver(const VortanValue& slot);

    // The kind an attribute of `cls` holds: the native kind of a scalar of a
    // numeric or temporal type, COUNTER for everything else.
    static int attributeKind(const KalvClass& cls, int index);
    // Sets `slot` to the null of attribute `index` of `cls`.
    static void setAttributeNull(VortanValue& slot, const KalvClass& cls, int index);
    // Converts `value` into attribute `index` of `cls` and stores it in `slot`.
    // `slot` is unchanged when the conversion is refused.
    static void castAssignment(VortanValue& slot, const VortanValue& value, const KalvClass& cls, int index);

    std::string getString() const override;
    using Constant::getString;
    // An instance is an object, as a table is: the value a copy would give
    // is the instance itself, so an assignment, a returned value or a vector
    // literal shares it, and attribute writes through any name reach it.
    ConstantSP getValue() const override { return ConstantSP(const_cast<JITKalvInstance*>(this)); }
    using Constant::getValue;

private:
    KalvClassSP class_;
    std::vector<VortanValue> values_;
};

using JITKalvInstanceSP = ObjectPtr<JITKalvInstance>;

}  // namespace Vortan
}  // namespace krv
