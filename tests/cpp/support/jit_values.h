// An engine value as compiled code is handed it: a scalar of a number kind
// unboxed (with the null mark for a null), anything else as an object.
#pragma once

#include "krv/constant.h"
#include "krv/jit/vortan_value.h"

namespace jittest {

inline krv::Vortan::VortanValue jitValue(const krv::ConstantSP& v) {
    krv::Vortan::VortanValue out;
    const int kind = krv::Vortan::dataTypeToValueType(v->getType());
    if (v->isScalar() && kind != krv::Vortan::COUNTER) {
        if (krv::Vortan::isFloatingKind(kind)) out.setFloating(kind, v->getDouble());
        else out.setInteger(kind, v->getLong());
        if (v->isNull()) out.setNull();
    } else {
        out.setObject(v);
    }
    return out;
}

}  // namespace jittest
