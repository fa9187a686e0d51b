#include "value/ownership.h"

#include "krv/dictionary.h"
#include "krv/vector.h"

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

bool holdsObjects(const Constant& value) {
    if (value.getType() != DT_ANY) return false;
    return value.getForm() == DF_VECTOR || value.getForm() == DF_DICTIONARY;
}

namespace {

// Marks an element the copy now holds as the original does.
void markShared(const ConstantSP& element) {
    if (element && !element->isScalar() && !sharedByDesign(*element) && !element->hasFlag(Constant::FLAG_SHARED))
        element->setFlag(Constant::FLAG_SHARED, true);
}

}  // namespace

ConstantSP ownedCopy(const ConstantSP& value) {
    if (!value || sharedByDesign(*value)) return value;
    ConstantSP copy = value->getValue();
    if (!copy || copy.get() == value.get()) return copy;
    copy->setFlag(Constant::FLAG_REUSED | Constant::FLAG_SHARED, false);
    if (!holdsObjects(*copy)) return copy;
    if (copy->getForm() == DF_DICTIONARY) {
        const auto& d = static_cast<const Dictionary&>(*copy);
        for (INDEX s = 0; s < d.entrySlots(); ++s)
            if (d.entryLive(s)) markShared(d.entryValue(s));
    } else {
        const auto& v = static_cast<const Vector&>(*copy);
        for (INDEX i = 0; i < v.size(); ++i) markShared(v.get(i));
    }
    return copy;
}

}  // namespace krv
