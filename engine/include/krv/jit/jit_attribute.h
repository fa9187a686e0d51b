// Attributes of JIT class instances by name, for interpreted code (`x.a`
// and `x.a = v`), and the conversions between engine values and JIT values
// that interpreted and compiled code share.
#pragma once

#include <string>

#include "krv/jit/jit_instance.h"

namespace krv {
namespace Vortan {

// The instance `value` holds, or null when it is not a JIT class instance.
JITKalvInstance* asInstance(const Constant* value);
// The attribute `name` of the instance: an engine value of its type (a typed
// null for a null attribute). Throws RuntimeException when `object` is not a
// class instance or its class has no such attribute.
ConstantSP readAttribute(const ConstantSP& object, const std::string& name);
// Stores `value` into the attribute `name`, converted as
// JITKalvInstance::setAttribute converts.
void writeAttribute(const ConstantSP& object, const std::string& name, const ConstantSP& value);
// Attribute index of `name` in the instance's class; throws RuntimeException
// "Class '<class>' has no attribute '<name>'" when there is none.
int attributeIndexOf(const JITKalvInstance& instance, const std::string& name);

// Copies attribute slot `slot` into `out`. A numeric payload is null exactly
// when it holds its kind's null form, whatever the null mark says: writers may
// store a number straight into the payload of a slot that was null.
void readSlot(const VortanValue& slot, VortanValue& out);

// `value` as a JIT value: a scalar of a numeric or temporal type in its
// native kind (null mark for a null), anything else as an object value.
void toVortanValue(const ConstantSP& value, VortanValue& out);

}  // namespace Vortan
}  // namespace krv
