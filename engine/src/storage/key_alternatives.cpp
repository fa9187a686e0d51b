/*
 * Turns the value side of a key condition into a null-free vector for lookup, or an empty pointer
 * when it cannot serve as one. keyAlternatives asks keyComparable first and then checks shape and
 * nulls; mayCompareElementwise is a separate test on length alone.
 */
#include "storage/key_alternatives.h"

#include "krv/type_traits.h"
#include "krv/util.h"

namespace krv {
namespace storage {

bool keyComparable(DATA_TYPE column, const Constant& value) {
    if (value.getType() >= ARRAY_TYPE_BASE || column >= ARRAY_TYPE_BASE) return false;
    const DATA_CATEGORY c = typeCategory(column);
    switch (c) {
        case LOGICAL:
        case INTEGRAL:
        case LITERAL: return value.getCategory() == c;
        // Sharing the category is not enough for temporal values: the two types must be identical.
        case TEMPORAL: return value.getType() == column;
        default: return false;
    }
}

VectorSP keyAlternatives(DATA_TYPE column, const ConstantSP& value) {
    if (!value || !keyComparable(column, *value)) return VectorSP();
    if (value->isScalar()) {
        if (value->isNull()) return VectorSP();
        VectorSP one = Util::createVector(value->getType(), 1, 1, true, value->getExtraParamForType());
        if (!one || !one->set(0, value)) return VectorSP();
        return one;
    }
    if (!value->isVector() || value->getForm() != DF_VECTOR) return VectorSP();
    // The vector passed in is handed back itself, keeping its own type rather than the column's.
    VectorSP vec(static_cast<Vector*>(value.get()));
    if (vec->hasNull()) return VectorSP();
    return vec;
}

bool mayCompareElementwise(const ConstantSP& value, INDEX rows) {
    return value && value->isVector() && rows > 1 && value->size() == rows;
}

}  // namespace storage
}  // namespace krv
